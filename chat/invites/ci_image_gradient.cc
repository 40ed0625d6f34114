#include "chat/invites/ci_image_gradient.h"

#include <functional>

#include "platform/image/operations.h"

namespace cvn {
namespace {

// Core Image measures y upwards from the bottom edge; bitmaps downwards.
double RowFromBottomUp(const graphics::Image& image, double position) {
  return image.pixelHeight() * (1 - position);
}

// Draws the gradient at the picture's size into the thread's kept bitmap
// (or a temporary one for a large picture) and composites it over.
graphics::Image CompositeGradient(graphics::Image image, const std::function<void(graphics::Image&)>& draw) {
  thread_local graphics::Image kept;
  const size_t bytes = static_cast<size_t>(image.pixelWidth()) * image.pixelHeight() * 4;
  graphics::Image temporary;
  graphics::Image* gradient = &kept;
  if (bytes > kKeptGradientBytes) {
    gradient = &temporary;
  }
  if (gradient->pixelWidth() != image.pixelWidth() || gradient->pixelHeight() != image.pixelHeight()) {
    *gradient = graphics::Image(image.pixelWidth(), image.pixelHeight());
  }
  gradient->setScale(image.scale());
  draw(*gradient);
  image::CompositeSourceOverInPlace(*gradient, image);
  return image;
}

graphics::Image SmoothLinearOver(graphics::Image image, graphics::Point start, graphics::Point end,
                                 graphics::Color startColor, graphics::Color endColor) {
  return CompositeGradient(std::move(image), [&](graphics::Image& gradient) {
    image::DrawLinearGradient(gradient, start, end, {{0, startColor}, {1, endColor}},
                              image::GradientInterpolation::kSmooth);
  });
}

}  // namespace

graphics::Image imageWithHorizontalGradientStartPos(graphics::Image image, double startPos, double endPos,
                                                    graphics::Color startColor, graphics::Color endColor) {
  const double w = image.pixelWidth();
  return SmoothLinearOver(std::move(image), {w * startPos, 0}, {w * endPos, 0}, startColor, endColor);
}

graphics::Image imageWithVerticalGradientStartPos(graphics::Image image, double startPos, double endPos,
                                                  graphics::Color startColor, graphics::Color endColor) {
  const graphics::Point start{0, RowFromBottomUp(image, startPos)};
  const graphics::Point end{0, RowFromBottomUp(image, endPos)};
  return SmoothLinearOver(std::move(image), start, end, startColor, endColor);
}

graphics::Image imageWithRadialGradientStartPos(graphics::Image image, double startPos, double radius,
                                                graphics::Color startColor, graphics::Color endColor) {
  const graphics::Point center{image.pixelWidth() * 0.5, RowFromBottomUp(image, startPos)};
  // The filter takes the radius as a float.
  const double outer = static_cast<float>(image.pixelHeight() * radius);
  const double inner = kRadialGradientInnerRadius;
  return CompositeGradient(std::move(image), [&](graphics::Image& gradient) {
    // The filter interpolates from the inner circle to the outer one
    // whichever is larger; the bitmap operation wants inner below outer, so
    // a small picture (outer radius under 5 pixels) swaps both ends.
    if (outer >= inner) {
      image::DrawRadialGradient(gradient, center, inner, outer, startColor, endColor);
    } else {
      image::DrawRadialGradient(gradient, center, outer, inner, endColor, startColor);
    }
  });
}

}  // namespace cvn
