#pragma once

#include <optional>

namespace graphics {

// Geometry in points, doubles throughout. A y axis that grows downwards, as
// views lay out.
struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct EdgeInsets {
  double top = 0;
  double left = 0;
  double bottom = 0;
  double right = 0;
  friend bool operator==(const EdgeInsets&, const EdgeInsets&) = default;
};

struct AffineTransform;

struct Rect {
  Point origin;
  Size size;

  Rect() = default;
  Rect(Point o, Size s) : origin(o), size(s) {}
  Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}

  // Edges of the rectangle with a negative size counted from its far side.
  double minX() const;
  double minY() const;
  double maxX() const;
  double maxY() const;
  double midX() const { return (minX() + maxX()) / 2; }
  double midY() const { return (minY() + maxY()) / 2; }
  Point mid() const { return {midX(), midY()}; }
  double width() const { return size.width; }
  double height() const { return size.height; }

  // No area (or a NaN side).
  bool isEmpty() const;
  // Half-open: the minimum edges belong to the rectangle, the maximum edges
  // do not. NaN points are never inside.
  bool contains(Point p) const;
  bool intersects(const Rect& other) const;
  // The zero rectangle when they do not overlap.
  Rect intersection(const Rect& other) const;
  Rect unionWith(const Rect& other) const;
  Rect offsetBy(double dx, double dy) const;
  // Shrinks by the insets (negative insets grow).
  Rect inset(const EdgeInsets& insets) const;
  // The bounding box of the transformed corners.
  Rect applying(const AffineTransform& t) const;
  // The bounding box of the four corners after `map` (Point -> Point): how a
  // rectangle looks through a transform or a conversion between views.
  template <class Map>
  Rect mapped(Map map) const;

  friend bool operator==(const Rect&, const Rect&) = default;
};

// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct AffineTransform {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  static AffineTransform Identity() { return {}; }
  // Mirrors y around the origin: what an upside-down (inverted) list uses.
  static AffineTransform VerticalFlip() { return {1, 0, 0, -1, 0, 0}; }
  static AffineTransform Scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static AffineTransform Translation(double x, double y) { return {1, 0, 0, 1, x, y}; }

  bool isIdentity() const { return *this == AffineTransform{}; }
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // This transform, then `next`.
  AffineTransform concat(const AffineTransform& next) const;
  // nullopt when the transform collapses the plane (determinant 0 or NaN).
  std::optional<AffineTransform> inverted() const;

  friend bool operator==(const AffineTransform&, const AffineTransform&) = default;
};

template <class Map>
Rect Rect::mapped(Map map) const {
  const Point corners[] = {map(Point{minX(), minY()}), map(Point{maxX(), minY()}),
                           map(Point{minX(), maxY()}), map(Point{maxX(), maxY()})};
  double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
  for (const Point& p : corners) {
    x0 = p.x < x0 ? p.x : x0;
    x1 = p.x > x1 ? p.x : x1;
    y0 = p.y < y0 ? p.y : y0;
    y1 = p.y > y1 ? p.y : y1;
  }
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace graphics
