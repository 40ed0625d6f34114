#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/graphics/image.h"
#include "platform/text/face_table.h"
#include "platform/text/pango_measurer.h"
#include "platform/text/text_measurer.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/text_measurement.h"
#include "platform/ui/touch.h"
#include "platform/ui/touch_injector.h"
#include "platform/ui/view.h"
#include "platform/ui/view_animation.h"
#include "platform/ui/window.h"

namespace ui {

// A key window on the default screen, a fake clock, a touch injector and
// fixed text metrics; process-wide settings go back to their defaults
// afterwards.
class UiFixture : public ::testing::Test {
 protected:
  UiFixture() {
    SetTextMeasurer(std::make_shared<text::FixedMetricMeasurer>());
    window_->makeKeyAndVisible();
  }
  ~UiFixture() override {
    foundation::RunLoop::Main()->runPending();
    SetTextMeasurer(nullptr);
    SetAnimationsEnabled(true);
    ClearRecordedViewAnimations();
    KeyboardSimulator::Shared().reset();
    Screen::Main().reset();
  }

  template <class T = View>
  std::shared_ptr<T> AddView(const std::shared_ptr<View>& parent, graphics::Rect frame) {
    auto view = Make<T>();
    view->setFrame(frame);
    parent->addSubview(view);
    return view;
  }

  void RunPending() { foundation::RunLoop::Main()->runPending(); }

  // Text measured and drawn by Pango over the default faces.
  void UsePango() {
    std::string error;
    std::optional<text::FaceTable> faces = text::FaceTable::LoadDefault(&error);
    ASSERT_TRUE(faces) << error;
    std::shared_ptr<text::PangoMeasurer> pango = text::PangoMeasurer::Create(*faces, &error);
    ASSERT_TRUE(pango) << error;
    SetTextMeasurer(pango);
  }

  foundation::ScopedFakeClock clock_;
  std::shared_ptr<Window> window_ = Make<Window>();
  TouchInjector touches_{window_, clock_.clock()};
};

// Emoji of several characters: a variation selector, a flag's two regional
// indicators, a skin tone, joiners, a keycap, a flag with a joiner; and
// whether the emoji face draws them in colour (its family is grey).
inline const std::pair<const char*, bool> kEmojiSequences[] = {
    {"\xE2\x9D\xA4\xEF\xB8\x8F", true},
    {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", true},
    {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", true},
    {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", false},
    {"#\xEF\xB8\x8F\xE2\x83\xA3", true},
    {"\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88", true},
};

// Pixels of `image` inside `rect` (points) whose channels differ by more
// than a grey's would: a colour glyph of a line's size has hundreds.
inline int ColouredPixels(const graphics::Image& image, const graphics::Rect& rect) {
  int coloured = 0;
  const double scale = image.scale();
  for (int y = static_cast<int>(rect.minY() * scale); y < static_cast<int>(rect.maxY() * scale); ++y) {
    for (int x = static_cast<int>(rect.minX() * scale); x < static_cast<int>(rect.maxX() * scale); ++x) {
      if (x < 0 || y < 0 || x >= image.pixelWidth() || y >= image.pixelHeight()) continue;
      const graphics::Rgba8 p = image.pixel(x, y);
      coloured += std::abs(p.r - p.g) > 40 || std::abs(p.g - p.b) > 40;
    }
  }
  return coloured;
}

// A view that records its own touch handling as "began", "moved", "ended",
// "cancelled" into a shared log, prefixed by its name.
class TouchLogView : public View {
 public:
  TouchLogView() = default;
  void setLog(std::shared_ptr<std::vector<std::string>> log, std::string name) {
    log_ = std::move(log);
    name_ = std::move(name);
  }
  void touchesBegan(const Touch&) override { note("began"); }
  void touchesMoved(const Touch&) override { note("moved"); }
  void touchesEnded(const Touch&) override { note("ended"); }
  void touchesCancelled(const Touch&) override { note("cancelled"); }

 private:
  void note(const char* what) {
    if (log_) log_->push_back(name_ + ":" + what);
  }
  std::shared_ptr<std::vector<std::string>> log_;
  std::string name_;
};

}  // namespace ui
