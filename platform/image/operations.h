#pragma once

#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

// Drawing operations on premultiplied bitmaps. Pure functions of their
// inputs; any thread. Coordinates are pixels with y growing downwards from
// the top row; a pixel is sampled at its centre (x + 0.5, y + 0.5).
namespace image {

// The image redrawn at `scale` pixels per point, its size in points kept,
// clipped to the rounded rectangle of its bounds with `cornerRadius`
// (points; at most half the shorter side). Edge pixels keep the covered
// fraction of their area. The result has alpha unless nothing was cut off.
graphics::Image RoundedImage(const graphics::Image& image,
                             double cornerRadius,
                             double scale);
// RoundedImage with half the width: a circle for a square picture.
graphics::Image CircularImage(const graphics::Image& image, double scale);

// Grey by Rec. 709 luma (0.2126 R + 0.7152 G + 0.0722 B); alpha kept.
graphics::Image Desaturate(const graphics::Image& image);

struct GradientStop {
  double location = 0;  // 0..1 along the gradient
  graphics::Color color;
};

enum class GradientInterpolation {
  kLinear,
  kSmooth,  // smoothstep, t² (3 − 2t), within each pair of stops
};

// Stops at evenly spread locations when `locations` is empty or does not
// match the colours (as a gradient layer does).
std::vector<GradientStop> MakeStops(const std::vector<graphics::Color>& colors,
                                    const std::vector<double>& locations);

// A linear gradient from `start` to `end` (pixels, y down), the end colours
// kept beyond the two points. Colours are mixed premultiplied. A bottom-up
// position p of a picture h pixels high is y = h × (1 − p): "start position
// 1.0" is the top edge. Start and end equal: the first stop's colour.
graphics::Image LinearGradientImage(
    int pixelWidth,
    int pixelHeight,
    double scale,
    graphics::Point start,
    graphics::Point end,
    const std::vector<GradientStop>& stops,
    GradientInterpolation interpolation = GradientInterpolation::kLinear);

// LinearGradientImage drawn over every pixel of an existing bitmap (size
// and scale kept): a bitmap reused from one picture to the next.
void DrawLinearGradient(
    graphics::Image& out,
    graphics::Point start,
    graphics::Point end,
    const std::vector<GradientStop>& stops,
    GradientInterpolation interpolation = GradientInterpolation::kLinear);

// A radial gradient around `center` (pixels, y down): `innerColor` up to
// `innerRadius`, `outerColor` from `outerRadius` on, linear between.
graphics::Image RadialGradientImage(int pixelWidth,
                                    int pixelHeight,
                                    double scale,
                                    graphics::Point center,
                                    double innerRadius,
                                    double outerRadius,
                                    graphics::Color innerColor,
                                    graphics::Color outerColor);

// RadialGradientImage drawn over every pixel of an existing bitmap.
void DrawRadialGradient(graphics::Image& out,
                        graphics::Point center,
                        double innerRadius,
                        double outerRadius,
                        graphics::Color innerColor,
                        graphics::Color outerColor);

// `top` over `bottom` (premultiplied source-over), both at their top-left
// corners; the result has the bottom's size and scale.
graphics::Image CompositeSourceOver(const graphics::Image& top,
                                    const graphics::Image& bottom);
// The same into `bottom` itself.
void CompositeSourceOverInPlace(const graphics::Image& top,
                                graphics::Image& bottom);

// The image's alpha filled with `color`: how a template image is drawn.
graphics::Image Tint(const graphics::Image& image,
                     const graphics::Color& color);

}  // namespace image
