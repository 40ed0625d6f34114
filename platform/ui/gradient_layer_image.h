#pragma once

#include "platform/graphics/image.h"
#include "platform/ui/layer.h"

namespace ui {

// The gradient layer drawn into a bitmap of its frame's size at `scale`
// pixels per point (linear between its colours, at its locations, from its
// start to its end point; unit points with y down). Main thread only.
graphics::Image RenderGradientLayer(const GradientLayer& layer, double scale);

}  // namespace ui
