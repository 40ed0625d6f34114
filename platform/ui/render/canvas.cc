/*
 * Implements Canvas's drawing helpers on a cairo_t. The shape helpers reject non-finite or empty
 * rectangles, build a path with addRectPath or an arc, set the colour, and then fill or stroke.
 * drawImage converts the image to a Cairo surface and paints it scaled into the destination.
 * blurRect reads back pixels already drawn: it maps the rectangle to pixels of the target surface,
 * copies that block, blurs it with three horizontal and three vertical box passes, and paints the
 * copy back through a clip of the rounded rectangle with the SOURCE operator.
 */
#include "platform/ui/render/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/ui/render/cairo_image.h"

namespace ui {
namespace {

bool FiniteRect(const graphics::Rect& r) {
  return std::isfinite(r.origin.x) && std::isfinite(r.origin.y) && std::isfinite(r.size.width) &&
         std::isfinite(r.size.height);
}

// One box pass of half-width `r` along `n` pixels `step` apart, edges
// clamped. Premultiplied channels average independently.
void BoxPass(uint32_t* first, int n, int step, int r, std::vector<uint32_t>& line) {
  // The strided line is first copied into a contiguous buffer, because results are written back in
  // place while the window still needs the original neighbours.
  line.resize(n);
  for (int i = 0; i < n; ++i) line[i] = first[i * step];
  // Indices past either end repeat the edge pixel, so the edges do not fade towards transparent.
  auto at = [&](int i) { return line[std::clamp(i, 0, n - 1)]; };
  const int width = 2 * r + 1;
  int sum[4] = {0, 0, 0, 0};
  auto add = [&](uint32_t px, int sign) {
    // Each byte lane of the packed pixel is summed separately, with c = 0 as the lowest byte.
    for (int c = 0; c < 4; ++c) sum[c] += sign * static_cast<int>((px >> (8 * c)) & 0xff);
  };
  // Primes the window for pixel 0 over offsets -r..r. With r = 2, offsets -2, -1 and 0 all clamp
  // to pixel 0, so it counts three times.
  for (int k = -r; k <= r; ++k) add(at(k), 1);
  for (int i = 0; i < n; ++i) {
    uint32_t px = 0;
    // A rounded average: width / 2 is added before the division, so a sum of 8 over a width of 5
    // gives 2 instead of 1.
    for (int c = 0; c < 4; ++c) px |= static_cast<uint32_t>((sum[c] + width / 2) / width) << (8 * c);
    first[i * step] = px;
    // Slides the window one step: the sample at i + r + 1 enters and the one at i - r leaves.
    add(at(i + r + 1), 1);
    add(at(i - r), -1);
  }
}

void BoxBlur(unsigned char* data, int width, int height, int stride, int r) {
  std::vector<uint32_t> line;
  // Three box passes in a row approximate a Gaussian; all the rows are blurred first, then all the
  // columns.
  for (int pass = 0; pass < 3; ++pass) {
    for (int y = 0; y < height; ++y) {
      BoxPass(reinterpret_cast<uint32_t*>(data + y * stride), width, 1, r, line);
    }
  }
  for (int pass = 0; pass < 3; ++pass) {
    for (int x = 0; x < width; ++x) {
      // Walks a column by stepping one row at a time, which is stride / 4 words, because an ARGB32
      // stride is a multiple of four bytes.
      BoxPass(reinterpret_cast<uint32_t*>(data) + x, height, stride / 4, r, line);
    }
  }
}

}  // namespace

bool Canvas::blurRect(const graphics::Rect& rect, double radius, double cornerRadius) {
  // Having nothing to blur counts as success, and only an unreadable target returns false. The
  // test !(radius > 0) also rejects NaN.
  if (!FiniteRect(rect) || rect.isEmpty() || !(radius > 0) || !std::isfinite(radius)) return true;
  // Uses the group target, so a blur inside a pushed group reads the group's surface.
  cairo_surface_t* target = cairo_get_group_target(cairo_);
  if (cairo_surface_get_type(target) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(target) != CAIRO_FORMAT_ARGB32) {
    return false;
  }
  // Flushes pending drawing so that the raw bytes read below are current.
  cairo_surface_flush(target);
  // Device space to the target's pixels: scaled, then offset (a group's
  // surface starts where the group's extents do).
  double ox = 0, oy = 0, sx = 1, sy = 1;
  cairo_surface_get_device_offset(target, &ox, &oy);
  cairo_surface_get_device_scale(target, &sx, &sy);
  double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
  // All four corners are mapped because a rotated or flipped matrix can move any of them to an
  // extreme; the pixel box is their bounding box.
  for (graphics::Point corner : {graphics::Point{rect.minX(), rect.minY()}, graphics::Point{rect.maxX(), rect.minY()},
                                 graphics::Point{rect.minX(), rect.maxY()}, graphics::Point{rect.maxX(), rect.maxY()}}) {
    double x = corner.x, y = corner.y;
    cairo_user_to_device(cairo_, &x, &y);
    minX = std::min(minX, x * sx + ox);
    maxX = std::max(maxX, x * sx + ox);
    minY = std::min(minY, y * sy + oy);
    maxY = std::max(maxY, y * sy + oy);
  }
  const int surfaceWidth = cairo_image_surface_get_width(target);
  const int surfaceHeight = cairo_image_surface_get_height(target);
  // Rounded outward and clamped to the surface, so a device span from 3.4 to 10.2 covers pixels 3
  // up to but not including 11.
  const int x0 = static_cast<int>(std::clamp(std::floor(minX), 0.0, double(surfaceWidth)));
  const int y0 = static_cast<int>(std::clamp(std::floor(minY), 0.0, double(surfaceHeight)));
  const int x1 = static_cast<int>(std::clamp(std::ceil(maxX), 0.0, double(surfaceWidth)));
  const int y1 = static_cast<int>(std::clamp(std::ceil(maxY), 0.0, double(surfaceHeight)));
  if (x1 <= x0 || y1 <= y0) return true;

  // The blur runs on a copy of only that block, so pixels outside it are never sampled; the edges
  // repeat instead.
  CairoSurface copy(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, x1 - x0, y1 - y0));
  if (cairo_surface_status(copy.get()) != CAIRO_STATUS_SUCCESS) return false;
  cairo_surface_flush(copy.get());
  const int from = cairo_image_surface_get_stride(target), to = cairo_image_surface_get_stride(copy.get());
  const unsigned char* source = cairo_image_surface_get_data(target);
  unsigned char* pixels = cairo_image_surface_get_data(copy.get());
  // Copied row by row because the two surfaces have different strides; x0 * 4 skips whole ARGB32
  // pixels.
  for (int y = y0; y < y1; ++y) std::memcpy(pixels + (y - y0) * to, source + y * from + x0 * 4, (x1 - x0) * 4);
  cairo_matrix_t m;
  cairo_get_matrix(cairo_, &m);
  // Converts points to pixels as the square root of the user matrix's area scale times the device
  // scale. A 2x matrix at device scale 1 gives 2, so a radius of 3 points becomes 6 pixels.
  const double pixelsPerPoint = std::sqrt(std::abs(m.xx * m.yy - m.xy * m.yx) * sx * sy);
  // At least one pixel, so even a tiny radius still blurs.
  const int r = std::max(1, static_cast<int>(std::lround(radius * pixelsPerPoint)));
  BoxBlur(pixels, x1 - x0, y1 - y0, to, r);
  cairo_surface_mark_dirty(copy.get());
  // Gives the copy the target's device scale so it lands at the same pixel size when painted back.
  cairo_surface_set_device_scale(copy.get(), sx, sy);

  // Replaces (not composites over) the sharp pixels, inside the bounds.
  cairo_save(cairo_);
  cairo_new_path(cairo_);
  addRectPath(rect, cornerRadius);
  cairo_clip(cairo_);
  // With the identity matrix, user space is device space, so the copy's origin is pixel x0 mapped
  // back as (x0 - ox) / sx; the clip was already set in the old user space.
  cairo_identity_matrix(cairo_);
  cairo_set_source_surface(cairo_, copy.get(), (x0 - ox) / sx, (y0 - oy) / sy);
  cairo_set_operator(cairo_, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cairo_);
  // Restores the matrix, clip and operator for later drawing.
  cairo_restore(cairo_);
  return true;
}

void Canvas::setColor(const graphics::Color& color) {
  cairo_set_source_rgba(cairo_, color.red, color.green, color.blue, color.alpha);
}

void Canvas::addRectPath(const graphics::Rect& rect, double cornerRadius) {
  const double x = rect.minX(), y = rect.minY(), w = std::abs(rect.width()),
               h = std::abs(rect.height());
  // Clamped to half the shorter side, so a 40 by 10 rectangle with radius 8 gets 5; a non-finite
  // radius gives square corners.
  double r = std::isfinite(cornerRadius) ? std::clamp(cornerRadius, 0.0, std::min(w, h) / 2) : 0;
  if (r <= 0) {
    cairo_rectangle(cairo_, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cairo_);
  // Four quarter arcs go clockwise from the top-right corner, and Cairo joins each arc to the next
  // with a straight edge.
  cairo_arc(cairo_, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cairo_, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cairo_, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cairo_, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cairo_);
}

void Canvas::fillRect(const graphics::Rect& rect, const graphics::Color& color,
                      double cornerRadius) {
  if (!FiniteRect(rect) || rect.isEmpty()) return;
  cairo_new_path(cairo_);
  addRectPath(rect, cornerRadius);
  setColor(color);
  cairo_fill(cairo_);
}

void Canvas::strokeRect(const graphics::Rect& rect, const graphics::Color& color,
                        double lineWidth, double cornerRadius) {
  // A zero, negative or NaN line width draws nothing.
  if (!FiniteRect(rect) || rect.isEmpty() || !(lineWidth > 0) || !std::isfinite(lineWidth)) return;
  cairo_new_path(cairo_);
  addRectPath(rect, cornerRadius);
  setColor(color);
  cairo_set_line_width(cairo_, lineWidth);
  cairo_stroke(cairo_);
}

void Canvas::fillOval(const graphics::Rect& rect, const graphics::Color& color) {
  if (!FiniteRect(rect) || rect.isEmpty()) return;
  cairo_new_path(cairo_);
  cairo_save(cairo_);
  cairo_translate(cairo_, rect.midX(), rect.midY());
  // Scaling a unit circle by the half sides gives an ellipse. The path is kept in device space, so
  // restoring before the fill leaves the rest of the state unscaled.
  cairo_scale(cairo_, std::abs(rect.width()) / 2, std::abs(rect.height()) / 2);
  cairo_arc(cairo_, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cairo_);
  setColor(color);
  cairo_fill(cairo_);
}

void Canvas::drawImage(const graphics::Image& image, const graphics::Rect& destination) {
  if (image.isEmpty() || !FiniteRect(destination) || destination.isEmpty()) return;
  // The image is converted on every call; if no surface can be made, nothing is drawn.
  CairoSurface surface = SurfaceFromImage(image);
  if (!surface) return;
  cairo_save(cairo_);
  cairo_new_path(cairo_);
  cairo_rectangle(cairo_, destination.minX(), destination.minY(), std::abs(destination.width()),
                  std::abs(destination.height()));
  // cairo_paint covers the whole clip, so the clip alone limits the image to the destination.
  cairo_clip(cairo_);
  cairo_translate(cairo_, destination.minX(), destination.minY());
  // Maps image pixels onto the destination, so an image 100 pixels wide in a destination 50 points
  // wide is scaled by 0.5.
  cairo_scale(cairo_, std::abs(destination.width()) / image.pixelWidth(),
              std::abs(destination.height()) / image.pixelHeight());
  cairo_set_source_surface(cairo_, surface.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cairo_), CAIRO_FILTER_GOOD);
  // PAD repeats the edge pixels, so filtering near the border does not blend with transparency.
  cairo_pattern_set_extend(cairo_get_source(cairo_), CAIRO_EXTEND_PAD);
  cairo_paint(cairo_);
  cairo_restore(cairo_);
}

}  // namespace ui
