#include "platform/ui/render/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/ui/render/cairo_image.h"

namespace ui {
namespace {

bool Finite(const graphics::Rect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

}  // namespace

void Canvas::setColor(const graphics::Color& color) {
  cairo_set_source_rgba(cairo_, color.red, color.green, color.blue, color.alpha);
}

void Canvas::addRectPath(const graphics::Rect& rect, double cornerRadius) {
  const double x = rect.minX(), y = rect.minY(), w = std::abs(rect.width()),
               h = std::abs(rect.height());
  double r = std::isfinite(cornerRadius) ? std::clamp(cornerRadius, 0.0, std::min(w, h) / 2) : 0;
  if (r <= 0) {
    cairo_rectangle(cairo_, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cairo_);
  cairo_arc(cairo_, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cairo_, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cairo_, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cairo_, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cairo_);
}

void Canvas::fillRect(const graphics::Rect& rect, const graphics::Color& color,
                      double cornerRadius) {
  if (!Finite(rect) || rect.isEmpty()) return;
  cairo_new_path(cairo_);
  addRectPath(rect, cornerRadius);
  setColor(color);
  cairo_fill(cairo_);
}

void Canvas::strokeRect(const graphics::Rect& rect, const graphics::Color& color,
                        double lineWidth, double cornerRadius) {
  if (!Finite(rect) || rect.isEmpty() || !(lineWidth > 0) || !std::isfinite(lineWidth)) return;
  cairo_new_path(cairo_);
  addRectPath(rect, cornerRadius);
  setColor(color);
  cairo_set_line_width(cairo_, lineWidth);
  cairo_stroke(cairo_);
}

void Canvas::fillOval(const graphics::Rect& rect, const graphics::Color& color) {
  if (!Finite(rect) || rect.isEmpty()) return;
  cairo_new_path(cairo_);
  cairo_save(cairo_);
  cairo_translate(cairo_, rect.midX(), rect.midY());
  cairo_scale(cairo_, std::abs(rect.width()) / 2, std::abs(rect.height()) / 2);
  cairo_arc(cairo_, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cairo_);
  setColor(color);
  cairo_fill(cairo_);
}

void Canvas::drawImage(const graphics::Image& image, const graphics::Rect& destination) {
  if (image.isEmpty() || !Finite(destination) || destination.isEmpty()) return;
  CairoSurface surface = SurfaceFromImage(image);
  if (!surface) return;
  cairo_save(cairo_);
  cairo_new_path(cairo_);
  cairo_rectangle(cairo_, destination.minX(), destination.minY(), std::abs(destination.width()),
                  std::abs(destination.height()));
  cairo_clip(cairo_);
  cairo_translate(cairo_, destination.minX(), destination.minY());
  cairo_scale(cairo_, std::abs(destination.width()) / image.pixelWidth(),
              std::abs(destination.height()) / image.pixelHeight());
  cairo_set_source_surface(cairo_, surface.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cairo_), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cairo_), CAIRO_EXTEND_PAD);
  cairo_paint(cairo_);
  cairo_restore(cairo_);
}

}  // namespace ui
