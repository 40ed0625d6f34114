#pragma once

#include "platform/graphics/color.h"
#include "platform/graphics/image.h"

// `CIImage(Gradient)`: a two-colour gradient composited over a picture
// (source-over, the gradient on top), at the picture's own size and scale.
// Positions are fractions of the picture measured the way Core Image does,
// from its bottom-left corner; lengths are pixels. Pure; any thread.
namespace cvn {

// A smoothstep gradient along x from width × startPos to width × endPos,
// the end colours kept beyond the two points.
graphics::Image imageWithHorizontalGradientStartPos(const graphics::Image& image, double startPos, double endPos,
                                                    graphics::Color startColor, graphics::Color endColor);
// The same along y, from height × startPos to height × endPos (1.0 is the
// top edge).
graphics::Image imageWithVerticalGradientStartPos(const graphics::Image& image, double startPos, double endPos,
                                                  graphics::Color startColor, graphics::Color endColor);

// The radial filter's inner radius, which the operation leaves at its
// default: the start colour up to here.
inline constexpr double kRadialGradientInnerRadius = 5;

// Around (width / 2, height × startPos): the start colour up to
// kRadialGradientInnerRadius, the end colour from height × radius on,
// linear between (an outer radius below the inner one runs the other way).
graphics::Image imageWithRadialGradientStartPos(const graphics::Image& image, double startPos, double radius,
                                                graphics::Color startColor, graphics::Color endColor);

}  // namespace cvn
