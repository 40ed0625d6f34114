/*
 * Draws into premultiplied RGBA8 bitmaps: rounded and circular clipping, desaturation, tinting,
 * source-over compositing, and linear and radial gradients. For gradients, the stops are turned
 * once into premultiplied doubles. Each pixel centre is mapped to a parameter t clamped to 0..1,
 * ColorAt picks the colour, and ToByte rounds the channels. FillBySample and FillAlongAxis write
 * the pixels and set hasAlpha from whether every written pixel came out opaque. RoundedImage
 * resizes first, then scales only pixels in the corner squares by Coverage, an area integral of
 * the arc given by ArcInset.
 */
#include "platform/image/operations.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/image/pixels.h"
#include "platform/image/resample.h"

namespace image {
namespace {

// NaN fails the test and gives 0, as do negatives; 255 and above saturate. Example: 127.5 gives
// 128.
uint8_t ToByte(double v) {
  if (!(v > 0))
    return 0;
  if (v >= 255)
    return 255;
  // Rounds half away from zero as lround does (v is positive here), without
  // its call: this runs per channel of every pixel drawn.
  return static_cast<uint8_t>(v + 0.5);
}

// Premultiplied channels 0..1.
struct Premultiplied {
  double r = 0, g = 0, b = 0, a = 0;
};

Premultiplied Premultiply(const graphics::Color& c) {
  // NaN alpha counts as 0 and alpha is clamped to 0..1; each colour channel is clamped the same
  // way, then multiplied by alpha. So red {1, 0, 0, 0.5} becomes {0.5, 0, 0, 0.5}.
  const double a = std::clamp<double>(std::isnan(c.alpha) ? 0 : c.alpha, 0, 1);
  auto channel = [&](float v) {
    return std::clamp<double>(std::isnan(v) ? 0 : v, 0, 1) * a;
  };
  return {channel(c.red), channel(c.green), channel(c.blue), a};
}

Premultiplied Mix(const Premultiplied& x, const Premultiplied& y, double t) {
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t,
          x.a + (y.a - x.a) * t};
}

graphics::Rgba8 ToPixel(const Premultiplied& c) {
  return {ToByte(c.r * 255), ToByte(c.g * 255), ToByte(c.b * 255),
          ToByte(c.a * 255)};
}

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1, flattening the ends; 0.25 gives 0.0625 × 2.5 = 0.15625.
double Smooth(double t) {
  return t * t * (3 - 2 * t);
}

// The colour at t (clamped to the stops' range).
Premultiplied ColorAt(const std::vector<GradientStop>& stops,
                      const std::vector<Premultiplied>& colors,
                      double t,
                      GradientInterpolation interpolation) {
  // Needs non-empty stops sorted by location, with `colors` parallel to them; DrawLinearGradient
  // guarantees both before calling.
  if (t <= stops.front().location)
    return colors.front();
  if (t >= stops.back().location)
    return colors.back();
  // Finds the first stop not below t, so i - 1 is the last one strictly below it. With stops at 0,
  // 0.5 and 1 and t = 0.75, i = 2, span 0.5, and local 0.5 mixes colours 1 and 2 halfway. Two
  // stops at one location give a hard edge there.
  size_t i = 1;
  while (i < stops.size() && stops[i].location < t)
    ++i;
  const double span = stops[i].location - stops[i - 1].location;
  double local = span > 0 ? (t - stops[i - 1].location) / span : 1;
  if (interpolation == GradientInterpolation::kSmooth)
    local = Smooth(local);
  return Mix(colors[i - 1], colors[i], local);
}

// Writes every pixel of `out` from the colour `at` gives for its centre.
template <class ColorFor>
void FillBySample(graphics::Image& out, ColorFor at) {
  const int width = out.pixelWidth(), height = out.pixelHeight();
  // Stays true on an empty image, which is then flagged as having no alpha.
  bool opaque = true;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = out.row(y);
    for (int x = 0; x < width; ++x, row += 4) {
      const graphics::Rgba8 pixel = ToPixel(at(x + 0.5, y + 0.5));
      opaque = opaque && pixel.a == 255;
      std::memcpy(row, &pixel, 4);
    }
  }
  out.setHasAlpha(!opaque);
}

// A gradient along one axis has one colour per column (or per row): each is
// worked out once and copied, from the same samples FillBySample takes.
template <class ColorForPosition>
void FillAlongAxis(graphics::Image& out, bool alongX, ColorForPosition at) {
  const int width = out.pixelWidth(), height = out.pixelHeight();
  // Row 0 must exist for the copy below; an empty image is left as it is, its alpha flag included.
  if (out.isEmpty())
    return;
  bool opaque = true;
  if (alongX) {
    uint8_t* first = out.row(0);
    for (int x = 0; x < width; ++x) {
      const graphics::Rgba8 pixel = ToPixel(at(x + 0.5));
      opaque = opaque && pixel.a == 255;
      std::memcpy(first + size_t(x) * 4, &pixel, 4);
    }
    // Every row equals row 0, so a whole stride is copied at once.
    for (int y = 1; y < height; ++y)
      std::memcpy(out.row(y), first, out.stride());
  } else {
    for (int y = 0; y < height; ++y) {
      const graphics::Rgba8 pixel = ToPixel(at(y + 0.5));
      opaque = opaque && pixel.a == 255;
      uint8_t* row = out.row(y);
      for (int x = 0; x < width; ++x)
        std::memcpy(row + size_t(x) * 4, &pixel, 4);
    }
  }
  out.setHasAlpha(!opaque);
}

// How far down from the top edge the rounded rectangle starts at column x.
double ArcInset(double x, double width, double radius) {
  // Inside a corner column the inset is the radius minus the circle's half-height at distance d
  // from the arc's centre. Example: radius 4 and x = 1 give d = 3 and 4 − √7 ≈ 1.354.
  double d = 0;
  if (x < radius) {
    d = radius - x;
  } else if (x > width - radius) {
    d = x - (width - radius);
  } else {
    return 0;
  }
  return radius - std::sqrt(std::max(0.0, radius * radius - d * d));
}

// The part of pixel (px, py) inside the rounded rectangle (0, 0, w, h):
// the exact height inside per column, integrated over fine columns.
double Coverage(int px, int py, double width, double height, double radius) {
  constexpr int kColumns = 64;
  double total = 0;
  // For each of 64 sub-columns the inside runs from max(py, inset) to min(py + 1, height − inset),
  // clipped at zero. The average is the covered fraction 0..1, and the same inset serves the top
  // and the bottom corners.
  for (int i = 0; i < kColumns; ++i) {
    const double x = px + (i + 0.5) / kColumns;
    const double inset = ArcInset(x, width, radius);
    const double top = std::max<double>(py, inset);
    const double bottom = std::min<double>(py + 1, height - inset);
    total += std::max(0.0, bottom - top);
  }
  return total / kColumns;
}

}  // namespace

graphics::Image RoundedImage(const graphics::Image& image,
                             double cornerRadius,
                             double scale) {
  // Non-positive, NaN and infinite scales fall back to 1.
  if (!(scale > 0) || !std::isfinite(scale))
    scale = 1;
  const graphics::Size points = image.size();
  // Point size times scale, rounded, at least one pixel: 40×30 points at scale 2 give 80×60.
  const int width =
      std::max(1, static_cast<int>(std::lround(points.width * scale)));
  const int height =
      std::max(1, static_cast<int>(std::lround(points.height * scale)));
  graphics::Image out = Resize(image, width, height);
  out.setScale(scale);
  out.setAnimation(nullptr);
  // Pixels now. NaN becomes 0, and the radius is at most half the shorter side: 100 points at
  // scale 2 on 80×60 gives 30.
  const double radius =
      std::clamp(std::isnan(cornerRadius) ? 0.0 : cornerRadius * scale, 0.0,
                 std::min(width, height) / 2.0);
  if (radius <= 0)
    return out;
  // Only pixels in the corner squares of side ceil(radius) can be cut, so other rows and columns
  // skip the 64-sample Coverage. At 80×60 with radius 30, every row is in a band and columns
  // 30..49 are skipped.
  const int corner = static_cast<int>(std::ceil(radius));
  for (int y = 0; y < height; ++y) {
    const bool nearTopOrBottom = y < corner || y >= height - corner;
    if (!nearTopOrBottom)
      continue;
    uint8_t* row = out.row(y);
    for (int x = 0; x < width; ++x) {
      if (x >= corner && x < width - corner)
        continue;
      const double c = Coverage(x, y, width, height, radius);
      if (c >= 1)
        continue;
      // All four premultiplied channels are scaled by the coverage, so colour stays consistent
      // with the reduced alpha; fully covered pixels were left untouched above.
      const unsigned weight = static_cast<unsigned>(std::lround(c * 255));
      uint8_t* p = row + size_t(x) * 4;
      for (int k = 0; k < 4; ++k)
        p[k] = MultiplyByte(p[k], weight);
    }
  }
  out.setHasAlpha(true);
  return out;
}

graphics::Image CircularImage(const graphics::Image& image, double scale) {
  // Half the width as the radius; on a non-square image RoundedImage clamps it to half the shorter
  // side.
  return RoundedImage(image, image.size().width / 2, scale);
}

graphics::Image Desaturate(const graphics::Image& image) {
  graphics::Image out = image;
  // The result is one still frame.
  out.setAnimation(nullptr);
  const size_t n = out.byteCount();
  uint8_t* p = out.mutableData();
  // Luma of premultiplied channels is the premultiplied luma: alpha stays.
  for (size_t i = 0; i < n; i += 4) {
    // The weights sum to 1, so grey never exceeds the largest channel and stays at or below alpha.
    // Pure red 255 gives 54.213, written as 54.
    const uint8_t y =
        ToByte(0.2126 * p[i] + 0.7152 * p[i + 1] + 0.0722 * p[i + 2]);
    p[i] = p[i + 1] = p[i + 2] = y;
  }
  return out;
}

std::vector<GradientStop> MakeStops(const std::vector<graphics::Color>& colors,
                                    const std::vector<double>& locations) {
  std::vector<GradientStop> stops;
  // Locations count only when there is one per colour. Otherwise three colours get 0, 0.5 and 1,
  // and a single colour gets 0. Given locations pass through unsorted and unclamped.
  const bool given = locations.size() == colors.size();
  for (size_t i = 0; i < colors.size(); ++i) {
    const double even =
        colors.size() > 1 ? double(i) / double(colors.size() - 1) : 0;
    stops.push_back({given ? locations[i] : even, colors[i]});
  }
  return stops;
}

graphics::Image LinearGradientImage(int width,
                                    int height,
                                    double scale,
                                    graphics::Point start,
                                    graphics::Point end,
                                    const std::vector<GradientStop>& stops,
                                    GradientInterpolation interpolation) {
  graphics::Image out(width, height, scale);
  // With no stops nothing is drawn into the new bitmap.
  if (!stops.empty())
    DrawLinearGradient(out, start, end, stops, interpolation);
  return out;
}

void DrawLinearGradient(graphics::Image& out,
                        graphics::Point start,
                        graphics::Point end,
                        const std::vector<GradientStop>& stopsIn,
                        GradientInterpolation interpolation) {
  if (stopsIn.empty()) {
    // No stops: every pixel becomes zero, fully transparent.
    std::memset(out.mutableData(), 0, out.byteCount());
    out.setHasAlpha(true);
    return;
  }
  std::vector<GradientStop> stops = stopsIn;
  // The sort is stable, so stops sharing a location keep their given order, and that order decides
  // both sides of a hard edge.
  std::stable_sort(stops.begin(), stops.end(),
                   [](const GradientStop& a, const GradientStop& b) {
                     return a.location < b.location;
                   });
  std::vector<Premultiplied> colors;
  for (const GradientStop& stop : stops)
    colors.push_back(Premultiply(stop.color));
  // t is the pixel's projection onto start→end over its squared length. Start (0, 0), end (0, 100)
  // and row 49 (centre 49.5) give t = 0.495.
  const double dx = end.x - start.x, dy = end.y - start.y;
  const double lengthSquared = dx * dx + dy * dy;
  // A non-zero vector along one axis makes the colour depend on x alone (dy == 0) or on y alone.
  // The same projection then runs with the other component zero, once per column or row.
  if (lengthSquared > 0 && (dx == 0 || dy == 0)) {
    const bool alongX = dy == 0;
    const double from = alongX ? start.x : start.y;
    const double delta = alongX ? dx : dy;
    FillAlongAxis(out, alongX, [&](double p) {
      const double t =
          std::clamp((p - from) * delta / lengthSquared, 0.0, 1.0);
      return ColorAt(stops, colors, t, interpolation);
    });
    return;
  }
  FillBySample(out, [&](double x, double y) {
    // Start equal to end: every pixel takes the colour of the lowest stop after sorting.
    if (!(lengthSquared > 0))
      return colors.front();
    const double t = std::clamp(
        ((x - start.x) * dx + (y - start.y) * dy) / lengthSquared, 0.0, 1.0);
    return ColorAt(stops, colors, t, interpolation);
  });
}

graphics::Image RadialGradientImage(int width,
                                    int height,
                                    double scale,
                                    graphics::Point center,
                                    double innerRadius,
                                    double outerRadius,
                                    graphics::Color innerColor,
                                    graphics::Color outerColor) {
  graphics::Image out(width, height, scale);
  DrawRadialGradient(out, center, innerRadius, outerRadius, innerColor,
                     outerColor);
  return out;
}

void DrawRadialGradient(graphics::Image& out,
                        graphics::Point center,
                        double innerRadius,
                        double outerRadius,
                        graphics::Color innerColor,
                        graphics::Color outerColor) {
  const Premultiplied inner = Premultiply(innerColor),
                      outer = Premultiply(outerColor);
  // A span of zero or less switches hard at outerRadius: the inner colour below it, the outer
  // colour from it on.
  const double span = outerRadius - innerRadius;
  // Each pixel from the colour at its centre. Past either radius the
  // colour is one of two, worked out once (from the same expression).
  const graphics::Rgba8 first = ToPixel(span > 0 ? Mix(inner, outer, 0.0) : inner);
  const graphics::Rgba8 last = ToPixel(span > 0 ? Mix(inner, outer, 1.0) : outer);
  auto at = [&](double distance) {
    if (!(span > 0))
      return distance < outerRadius ? first : last;
    const double t = std::clamp((distance - innerRadius) / span, 0.0, 1.0);
    // t of exactly 0 or 1, inside innerRadius or from outerRadius on, reuses the two precomputed
    // pixels.
    return t == 0 ? first : t == 1 ? last : ToPixel(Mix(inner, outer, t));
  };
  const int width = out.pixelWidth(), height = out.pixelHeight();
  // A centre on the vertical mid-line makes every row its own mirror image
  // (the samples' offsets from it are exact negatives): half is worked out.
  const bool mirrored = 2 * center.x == width;
  // Width 5 with centre x 2.5 computes 3 columns. Column 0 (offset −2) is mirrored to column 4
  // (offset +2), and column 2 writes itself twice.
  const int columns = mirrored ? (width + 1) / 2 : width;
  bool opaque = true;
  for (int y = 0; y < height; ++y) {
    const double dy = y + 0.5 - center.y;
    uint8_t* row = out.row(y);
    for (int x = 0; x < columns; ++x) {
      const double dx = x + 0.5 - center.x;
      const graphics::Rgba8 pixel = at(std::sqrt(dx * dx + dy * dy));
      opaque = opaque && pixel.a == 255;
      std::memcpy(row + size_t(x) * 4, &pixel, 4);
      if (mirrored)
        std::memcpy(row + size_t(width - 1 - x) * 4, &pixel, 4);
    }
  }
  out.setHasAlpha(!opaque);
}

graphics::Image CompositeSourceOver(const graphics::Image& top,
                                    const graphics::Image& bottom) {
  graphics::Image out = bottom;
  CompositeSourceOverInPlace(top, out);
  return out;
}

void CompositeSourceOverInPlace(const graphics::Image& top,
                                graphics::Image& out) {
  out.setAnimation(nullptr);
  // Only the overlap at the top-left is composited; the rest keeps the bottom's pixels.
  const int width = std::min(top.pixelWidth(), out.pixelWidth());
  const int height = std::min(top.pixelHeight(), out.pixelHeight());
  for (int y = 0; y < height; ++y) {
    const uint8_t* s = top.row(y);
    uint8_t* d = out.row(y);
    for (int x = 0; x < width; ++x, s += 4, d += 4) {
      // Premultiplied source-over: each channel is the source plus the destination scaled by 255
      // minus source alpha, capped at 255. An opaque source replaces the destination.
      const unsigned rest = 255u - s[3];
      for (int k = 0; k < 4; ++k)
        d[k] = static_cast<uint8_t>(
            std::min(255u, unsigned(s[k]) + MultiplyByte(d[k], rest)));
    }
  }
  // Still opaque only when the bottom was (the top adds coverage, never
  // takes it away): the flag stays.
}

graphics::Image Tint(const graphics::Image& image,
                     const graphics::Color& color) {
  graphics::Image out = image;
  out.setAnimation(nullptr);
  // The result is coloured already, so it no longer draws as a template.
  out.setTemplate(false);
  const graphics::Rgba8 tint = graphics::PremultipliedPixel(color);
  const size_t n = out.byteCount();
  uint8_t* p = out.mutableData();
  // The source's colour channels are discarded: each pixel is the premultiplied tint scaled by the
  // source's alpha.
  for (size_t i = 0; i < n; i += 4) {
    const unsigned a = p[i + 3];
    p[i] = MultiplyByte(tint.r, a);
    p[i + 1] = MultiplyByte(tint.g, a);
    p[i + 2] = MultiplyByte(tint.b, a);
    p[i + 3] = MultiplyByte(tint.a, a);
  }
  // Opaque only when both the source and the tint are.
  out.setHasAlpha(image.hasAlpha() || tint.a != 255);
  return out;
}

}  // namespace image
