#pragma once

#include <cstdint>
#include <memory>

#include "platform/text/text_measurer.h"

namespace ui {

// The measurer every label lays its text out with, process-wide: Pango over
// the faces of "fonts.json" unless one is set (unit tests set the
// fixed-metric one). If the faces cannot be loaded, the error is logged and
// fixed metrics stand in. Main thread only (checked).
text::TextMeasurer& TextMeasurerInUse();
// Null: back to the default.
void SetTextMeasurer(std::shared_ptr<text::TextMeasurer> measurer);
// Changes with every SetTextMeasurer, so views drop layouts measured by
// another measurer.
uint64_t TextMeasurerGeneration();

}  // namespace ui
