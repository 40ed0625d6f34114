/*
 * Draws a gradient layer into a bitmap sized from its frame at the given pixels-per-point scale.
 */
#include "platform/ui/gradient_layer_image.h"

#include <cmath>

#include "platform/image/operations.h"
#include "platform/ui/main_thread.h"

namespace ui {

graphics::Image RenderGradientLayer(const GradientLayer& layer, double scale) {
  UI_CHECK_MAIN_THREAD();
  // Zero, negative, NaN or infinite scales fall back to 1.
  if (!(scale > 0) || !std::isfinite(scale))
    scale = 1;
  const graphics::Size size = layer.frame().size;
  auto pixels = [&](double points) {
    const double v = std::round(points * scale);
    return std::isfinite(v) && v > 0 ? static_cast<int>(v) : 0;
  };
  const int width = pixels(size.width), height = pixels(size.height);
  // Unit start and end points are scaled to pixels: a 100×50 frame at scale 2 gives 200×100
  // pixels, and a start of (0.5, 0) becomes (100, 0).
  const graphics::Point start = layer.startPoint(), end = layer.endPoint();
  return image::LinearGradientImage(
      width, height, scale, {start.x * width, start.y * height},
      {end.x * width, end.y * height},
      image::MakeStops(layer.colors(), layer.locations()));
}

}  // namespace ui
