#pragma once

#include "platform/graphics/color.h"
#include "platform/graphics/image.h"

// `CIImage(Gradient)`: a two-colour gradient composited over a picture
// (source-over, the gradient on top), at the picture's own size and scale.
// Positions are fractions of the picture measured the way Core Image does,
// from its bottom-left corner; lengths are pixels. Each takes the picture by
// value and composites into it, so a chain of operations that moves its
// picture along copies nothing. The gradient is drawn into a bitmap of the
// calling thread, kept for the next picture (the processing context). Any
// thread.
namespace cvn {

// A smoothstep gradient along x from width × startPos to width × endPos,
// the end colours kept beyond the two points.
graphics::Image imageWithHorizontalGradientStartPos(graphics::Image image, double startPos, double endPos,
                                                    graphics::Color startColor, graphics::Color endColor);
// The same along y, from height × startPos to height × endPos (1.0 is the
// top edge).
graphics::Image imageWithVerticalGradientStartPos(graphics::Image image, double startPos, double endPos,
                                                  graphics::Color startColor, graphics::Color endColor);

// The radial filter's inner radius, which the operation leaves at its
// default: the start colour up to here.
inline constexpr double kRadialGradientInnerRadius = 5;

// Around (width / 2, height × startPos): the start colour up to
// kRadialGradientInnerRadius, the end colour from height × radius on,
// linear between (an outer radius below the inner one runs the other way).
graphics::Image imageWithRadialGradientStartPos(graphics::Image image, double startPos, double radius,
                                                graphics::Color startColor, graphics::Color endColor);

// The largest gradient bitmap a thread keeps between pictures (4 MiB);
// larger pictures draw into one of their own.
inline constexpr size_t kKeptGradientBytes = 4u << 20;

}  // namespace cvn
