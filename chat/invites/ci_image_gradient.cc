#include "chat/invites/ci_image_gradient.h"

#include "platform/image/operations.h"

namespace cvn {
namespace {

// Core Image measures y upwards from the bottom edge; bitmaps downwards.
double RowFromBottomUp(const graphics::Image& image, double position) {
  return image.pixelHeight() * (1 - position);
}

graphics::Image SmoothLinearOver(const graphics::Image& image, graphics::Point start, graphics::Point end,
                                 graphics::Color startColor, graphics::Color endColor) {
  graphics::Image gradient = image::LinearGradientImage(image.pixelWidth(), image.pixelHeight(), image.scale(), start,
                                                        end, {{0, startColor}, {1, endColor}},
                                                        image::GradientInterpolation::kSmooth);
  return image::CompositeSourceOver(gradient, image);
}

}  // namespace

graphics::Image imageWithHorizontalGradientStartPos(const graphics::Image& image, double startPos, double endPos,
                                                    graphics::Color startColor, graphics::Color endColor) {
  const double w = image.pixelWidth();
  return SmoothLinearOver(image, {w * startPos, 0}, {w * endPos, 0}, startColor, endColor);
}

graphics::Image imageWithVerticalGradientStartPos(const graphics::Image& image, double startPos, double endPos,
                                                  graphics::Color startColor, graphics::Color endColor) {
  return SmoothLinearOver(image, {0, RowFromBottomUp(image, startPos)}, {0, RowFromBottomUp(image, endPos)},
                          startColor, endColor);
}

graphics::Image imageWithRadialGradientStartPos(const graphics::Image& image, double startPos, double radius,
                                                graphics::Color startColor, graphics::Color endColor) {
  const graphics::Point center{image.pixelWidth() * 0.5, RowFromBottomUp(image, startPos)};
  // The filter takes the radius as a float.
  const double outer = static_cast<float>(image.pixelHeight() * radius);
  const double inner = kRadialGradientInnerRadius;
  // The filter interpolates from the inner circle to the outer one whichever
  // is larger; the bitmap operation wants inner below outer, so a small
  // picture (outer radius under 5 pixels) swaps both ends.
  graphics::Image gradient =
      outer >= inner ? image::RadialGradientImage(image.pixelWidth(), image.pixelHeight(), image.scale(), center,
                                                  inner, outer, startColor, endColor)
                     : image::RadialGradientImage(image.pixelWidth(), image.pixelHeight(), image.scale(), center,
                                                  outer, inner, endColor, startColor);
  return image::CompositeSourceOver(gradient, image);
}

}  // namespace cvn
