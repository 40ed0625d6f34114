/*
 * Checks the geometry helpers: sample affine transforms must invert and undo themselves, and
 * rectangle containment, insets, intersection, union, transforming and emptiness must match
 * expected rects.
 */
#include "platform/graphics/geometry.h"

#include <gtest/gtest.h>

#include <cmath>

namespace graphics {
namespace {

// A 1e-9 tolerance absorbs the rounding that inverting and concatenating doubles leaves behind.
void ExpectNear(Point a, Point b) {
  EXPECT_NEAR(a.x, b.x, 1e-9);
  EXPECT_NEAR(a.y, b.y, 1e-9);
}

TEST(GeometryTest, TransformsConcatAndInvert) {
  struct Case {
    const char* name;
    AffineTransform t;
  };
  const Case cases[] = {
      {"identity", AffineTransform::Identity()},
      {"flip", AffineTransform::VerticalFlip()},
      {"scale then move", AffineTransform::Scale(2, 3).concat(AffineTransform::Translation(5, -7))},
      {"flip then move", AffineTransform::VerticalFlip().concat(AffineTransform::Translation(0, 40))},
  };
  const Point p{3, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inverse = c.t.inverted();
    ASSERT_TRUE(inverse.has_value());
    ExpectNear(inverse->apply(c.t.apply(p)), p);
    // Concatenation applies the left transform first, so t followed by its inverse must return p
    // unchanged.
    ExpectNear(c.t.concat(*inverse).apply(p), p);
  }
  // Concatenation applies the left transform first.
  ExpectNear(AffineTransform::Scale(2, 2).concat(AffineTransform::Translation(1, 0)).apply(p),
             {7, 8});
  ExpectNear(AffineTransform::VerticalFlip().apply(p), {3, -4});
  // Collapsed planes have no inverse.
  EXPECT_FALSE(AffineTransform::Scale(0, 1).inverted());
  // A NaN scale also yields no inverse.
  EXPECT_FALSE(AffineTransform::Scale(NAN, 1).inverted());
}

TEST(GeometryTest, RectangleOperations) {
  Rect r(10, 20, 100, 50);
  EXPECT_TRUE(r.contains({10, 20}));
  // Here x = 10 + 100 = 110 lies on the far edge, so containment excludes it.
  EXPECT_FALSE(r.contains({110, 20}));  // the far edges are outside
  EXPECT_FALSE(r.contains({NAN, 30}));
  EXPECT_EQ(r.inset({5, 10, 5, 10}), Rect(20, 25, 80, 40));
  // The overlap runs from (100, 60) to the first rect's far corner (110, 70), which gives 10 x 10.
  EXPECT_EQ(r.intersection(Rect(100, 60, 50, 50)), Rect(100, 60, 10, 10));
  EXPECT_EQ(r.intersection(Rect(500, 500, 1, 1)), Rect());
  EXPECT_EQ(r.unionWith(Rect(0, 0, 5, 5)), Rect(0, 0, 110, 70));
  // Flipping the y span 0..20 gives -20..0, so the origin moves to -20 and the height stays 20.
  EXPECT_EQ(Rect(0, 0, 10, 20).applying(AffineTransform::VerticalFlip()), Rect(0, -20, 10, 20));
  EXPECT_TRUE(Rect(0, 0, 0, 10).isEmpty());
  EXPECT_TRUE(Rect(0, 0, NAN, 10).isEmpty());
  // A negative size counts from the far side.
  EXPECT_EQ(Rect(10, 10, -5, 5).minX(), 5);
}

}  // namespace
}  // namespace graphics
