/*
 * Implements the Rect and AffineTransform operations that need more than one line. Every edge
 * query goes through minX..maxY, so a rectangle with a negative size behaves like its flipped,
 * positive twin.
 */
#include "platform/graphics/geometry.h"

#include <algorithm>
#include <cmath>

namespace graphics {

// For origin.x 10 and width -4, minX is 6 and maxX is 10.
double Rect::minX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
double Rect::minY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
double Rect::maxX() const { return size.width < 0 ? origin.x : origin.x + size.width; }
double Rect::maxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }

bool Rect::isEmpty() const {
  // Written so that NaN sides count as empty.
  return !(size.width != 0 && size.height != 0) || std::isnan(size.width) ||
         std::isnan(size.height);
}

bool Rect::contains(Point p) const {
  return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::intersects(const Rect& other) const { return !intersection(other).isEmpty(); }

Rect Rect::intersection(const Rect& other) const {
  double x0 = std::max(minX(), other.minX());
  double y0 = std::max(minY(), other.minY());
  double x1 = std::min(maxX(), other.maxX());
  double y1 = std::min(maxY(), other.maxY());
  // Edges that only touch (x1 == x0) give the zero rectangle. So does any NaN edge, because every
  // comparison with NaN is false.
  if (!(x1 > x0 && y1 > y0)) return Rect{};
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::unionWith(const Rect& other) const {
  // An empty side returns the other side unchanged, so a zero Rect{} at the origin does not
  // stretch the union to (0,0).
  if (isEmpty()) return other;
  if (other.isEmpty()) return *this;
  double x0 = std::min(minX(), other.minX());
  double y0 = std::min(minY(), other.minY());
  double x1 = std::max(maxX(), other.maxX());
  double y1 = std::max(maxY(), other.maxY());
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

Rect Rect::offsetBy(double dx, double dy) const {
  return Rect(origin.x + dx, origin.y + dy, size.width, size.height);
}

// Starts from the normalized edges. Insets larger than the rectangle leave a negative width or
// height.
Rect Rect::inset(const EdgeInsets& in) const {
  return Rect(minX() + in.left, minY() + in.top, maxX() - minX() - in.left - in.right,
              maxY() - minY() - in.top - in.bottom);
}

Rect Rect::applying(const AffineTransform& t) const {
  return mapped([&t](Point p) { return t.apply(p); });
}

AffineTransform AffineTransform::concat(const AffineTransform& n) const {
  // Points pass through this transform first, then n. For example,
  // Translation(5,0).concat(Scale(2,1)) has tx 10.
  return {a * n.a + b * n.c,         a * n.b + b * n.d,         c * n.a + d * n.c,
          c * n.b + d * n.d,         tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty};
}

std::optional<AffineTransform> AffineTransform::inverted() const {
  double det = a * d - b * c;
  if (det == 0 || !std::isfinite(det)) return std::nullopt;
  // Inverts the 2x2 part, then maps the translation back through it, so inv.apply(apply(p))
  // returns p.
  AffineTransform inv{d / det, -b / det, -c / det, a / det, 0, 0};
  inv.tx = -(inv.a * tx + inv.c * ty);
  inv.ty = -(inv.b * tx + inv.d * ty);
  return inv;
}

}  // namespace graphics
