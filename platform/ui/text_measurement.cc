/*
 * Holds the process-wide text measurer behind three main-thread calls. The default is built on
 * first use from the default face table with Pango, or falls back to fixed metrics after logging
 * the error. Setting a measurer replaces it and bumps a generation counter that views compare to
 * drop stale layouts.
 */
#include "platform/ui/text_measurement.h"

#include <string>

#include "platform/foundation/log.h"
#include "platform/text/face_table.h"
#include "platform/text/pango_measurer.h"
#include "platform/ui/main_thread.h"

namespace ui {
namespace {

struct Setting {
  std::shared_ptr<text::TextMeasurer> measurer;
  uint64_t generation = 0;
};

Setting& TheSetting() {
  // Never freed, so the setting is not destroyed at program exit.
  static Setting* setting = new Setting();
  return *setting;
}

std::shared_ptr<text::TextMeasurer> MakeDefault() {
  std::string error;
  if (std::optional<text::FaceTable> table = text::FaceTable::LoadDefault(&error)) {
    if (std::shared_ptr<text::TextMeasurer> pango = text::PangoMeasurer::Create(*table, &error)) {
      return pango;
    }
  }
  foundation::Log(foundation::LogLevel::kError,
                  "text measurement: " + error + "; using fixed metrics");
  return std::make_shared<text::FixedMetricMeasurer>();
}

}  // namespace

text::TextMeasurer& TextMeasurerInUse() {
  UI_CHECK_MAIN_THREAD();
  Setting& s = TheSetting();
  // A null measurer, at start or after SetTextMeasurer(nullptr), rebuilds the default here.
  if (!s.measurer) s.measurer = MakeDefault();
  return *s.measurer;
}

void SetTextMeasurer(std::shared_ptr<text::TextMeasurer> measurer) {
  UI_CHECK_MAIN_THREAD();
  Setting& s = TheSetting();
  s.measurer = std::move(measurer);
  ++s.generation;
}

uint64_t TextMeasurerGeneration() {
  UI_CHECK_MAIN_THREAD();
  return TheSetting().generation;
}

}  // namespace ui
