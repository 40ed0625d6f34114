/*
 * Area-averaging resize, crop and target fitting for four-byte RGBA bitmaps. Contributions turns a
 * source and an output length into per-output spans of source pixels with weights summing to 1.
 * Resize filters each needed source row across through HorizontalRows, which caches two such rows,
 * then sums them down into a float row rounded to bytes. FitToTarget sizes by FittedPixelSize,
 * resizes, and for a clipped cover crops the centre.
 */
#include "platform/image/resample.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace image {
namespace {

// For each output index, the source indices it covers and their weights
// (summing to 1).
struct Contribution {
  // Index of the first source pixel; the weights apply to it and the pixels after it in turn.
  int first = 0;
  std::vector<float> weights;
};

std::vector<Contribution> Contributions(int sourceSize, int outputSize) {
  std::vector<Contribution> result(outputSize);
  // Output pixel i covers source [i·step, (i+1)·step): 10 source to 4 output gives step 2.5, so
  // output 1 spans 2.5 to 5.0 over source pixels 2, 3 and 4 with overlaps 0.5, 1 and 1, normalized
  // to 0.2, 0.4 and 0.4.
  const double step = double(sourceSize) / double(outputSize);
  for (int i = 0; i < outputSize; ++i) {
    const double begin = i * step;
    const double end = std::min<double>(sourceSize, (i + 1) * step);
    const int first =
        std::min(sourceSize - 1, static_cast<int>(std::floor(begin)));
    // last is at least first, so every span has a weight, also when enlarging: 2 to 4 gives output
    // 1 the span 0.5 to 1.0, only source pixel 0, weight 1.
    const int last = std::max(
        first, std::min(sourceSize - 1, static_cast<int>(std::ceil(end)) - 1));
    Contribution& c = result[i];
    c.first = first;
    c.weights.reserve(last - first + 1);
    double total = 0;
    for (int s = first; s <= last; ++s) {
      const double overlap =
          std::min<double>(end, s + 1) - std::max<double>(begin, s);
      c.weights.push_back(static_cast<float>(std::max(0.0, overlap)));
      total += std::max(0.0, overlap);
    }
    // Reached only if every overlap was zero; the span then takes its first pixel at full weight.
    if (total <= 0) {
      c.weights.assign(1, 1.0f);
    } else {
      for (float& w : c.weights)
        w = static_cast<float>(w / total);
    }
  }
  return result;
}

// Source rows after the horizontal pass, kept two at a time. Rows are
// asked for in rising order within an output row, and each output row
// starts no earlier than the last row of the one before.
class HorizontalRows {
 public:
  HorizontalRows(const graphics::Image& source,
                 const std::vector<Contribution>& across,
                 int width)
      : source_(source), across_(across) {
    for (Row& r : rows_)
      r.values.resize(static_cast<size_t>(width) * 4);
  }

  // Filtering runs once per source row for as long as that row stays in one of the two slots.
  const float* row(int y) {
    for (Row& r : rows_) {
      if (r.y == y)
        return r.values.data();
    }
    // The lower row is the one no later request needs.
    Row& r = rows_[0].y < rows_[1].y ? rows_[0] : rows_[1];
    r.y = y;
    const uint8_t* in = source_.row(y);
    float* dst = r.values.data();
    for (const Contribution& c : across_) {
      float red = 0, green = 0, blue = 0, alpha = 0;
      const uint8_t* p = in + static_cast<size_t>(c.first) * 4;
      // Weights sum to 1, so each channel stays within 0 to 255; rounding waits for the vertical
      // pass.
      for (float weight : c.weights) {
        red += p[0] * weight;
        green += p[1] * weight;
        blue += p[2] * weight;
        alpha += p[3] * weight;
        p += 4;
      }
      dst[0] = red;
      dst[1] = green;
      dst[2] = blue;
      dst[3] = alpha;
      dst += 4;
    }
    return r.values.data();
  }

 private:
  struct Row {
    // -1 marks an empty slot and is never a requested row.
    int y = -1;
    std::vector<float> values;
  };
  const graphics::Image& source_;
  const std::vector<Contribution>& across_;
  Row rows_[2];
};

uint8_t ToByte(float v) {
  // Rounds to nearest and clamps, as float sums can stray just outside 0 to 255.
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

graphics::Image Resize(const graphics::Image& source,
                       int pixelWidth,
                       int pixelHeight) {
  // Non-positive requests become 1, never an empty image.
  const int w = std::max(1, pixelWidth), h = std::max(1, pixelHeight);
  graphics::Image out(w, h, source.scale());
  out.setHasAlpha(source.hasAlpha());
  out.setTemplate(source.isTemplate());
  const int sw = source.pixelWidth(), sh = source.pixelHeight();
  if (sw == 0 || sh == 0)
    return out;
  if (sw == w && sh == h) {
    std::copy(source.data(), source.data() + source.byteCount(),
              out.mutableData());
    return out;
  }
  const std::vector<Contribution> across = Contributions(sw, w);
  const std::vector<Contribution> down = Contributions(sh, h);
  // Horizontal pass into floats, then vertical into bytes, a row at a time:
  // the rows of one output row and the next overlap in at most two source
  // rows, so two are kept (a whole pass would be four floats a pixel).
  HorizontalRows rows(source, across, w);
  std::vector<float> acc(static_cast<size_t>(w) * 4);
  for (int y = 0; y < h; ++y) {
    const Contribution& c = down[y];
    // acc is one output row in floats; each source row under it adds its horizontally filtered
    // values times its weight.
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t k = 0; k < c.weights.size(); ++k) {
      const float weight = c.weights[k];
      const float* src = rows.row(c.first + static_cast<int>(k));
      for (size_t i = 0; i < acc.size(); ++i)
        acc[i] += src[i] * weight;
    }
    uint8_t* dst = out.row(y);
    for (size_t i = 0; i < acc.size(); ++i)
      dst[i] = ToByte(acc[i]);
  }
  return out;
}

graphics::Image Crop(const graphics::Image& source,
                     int x,
                     int y,
                     int width,
                     int height) {
  const int x0 = std::clamp(x, 0, source.pixelWidth());
  const int y0 = std::clamp(y, 0, source.pixelHeight());
  // Each end is clamped to at least its start, so negative sizes or rects outside the image give
  // an empty result; x -5, width 10 on a 20-wide image keeps columns 0 to 4.
  const int x1 = std::clamp(x + std::max(0, width), x0, source.pixelWidth());
  const int y1 = std::clamp(y + std::max(0, height), y0, source.pixelHeight());
  graphics::Image out(x1 - x0, y1 - y0, source.scale());
  out.setHasAlpha(source.hasAlpha());
  out.setTemplate(source.isTemplate());
  for (int row = y0; row < y1; ++row) {
    const uint8_t* src = source.row(row) + static_cast<size_t>(x0) * 4;
    std::copy(src, src + out.stride(), out.row(row - y0));
  }
  return out;
}

graphics::Size FittedPixelSize(int width,
                               int height,
                               graphics::Size target,
                               ResizeMode mode) {
  const graphics::Size original{double(width), double(height)};
  if (width <= 0 || height <= 0 || !(target.width > 0) || !(target.height > 0))
    return original;
  const double fx = target.width / width, fy = target.height / height;
  switch (mode) {
    case ResizeMode::kStretch:
      // Each side is set on its own, rounded, at least 1 and at most the source side.
      return {
          std::min<double>(width, std::max(1.0, std::round(target.width))),
          std::min<double>(height, std::max(1.0, std::round(target.height)))};
    case ResizeMode::kContain:
    case ResizeMode::kCover: {
      // Cover takes the larger factor so both sides reach the target, contain the smaller so both
      // fit, capped at 1: 400×200 into 100×100 gives factors 0.25 and 0.5, so cover 200×100 and
      // contain 100×50.
      const double f =
          std::min(1.0, mode == ResizeMode::kCover ? std::max(fx, fy)
                                                   : std::min(fx, fy));
      if (f >= 1)
        return original;
      return {std::max(1.0, std::round(width * f)),
              std::max(1.0, std::round(height * f))};
    }
  }
  return original;
}

graphics::Image FitToTarget(graphics::Image source,
                            graphics::Size target,
                            ResizeMode mode,
                            bool clip,
                            std::optional<graphics::Size> originalPixels) {
  if (!(target.width > 0) || !(target.height > 0) || source.isEmpty())
    return source;
  // The size comes from originalPixels when given, but the resize is applied to the source as it
  // is.
  const graphics::Size original = originalPixels.value_or(graphics::Size{
      double(source.pixelWidth()), double(source.pixelHeight())});
  const graphics::Size size =
      FittedPixelSize(int(original.width), int(original.height), target, mode);
  const int w = static_cast<int>(size.width), h = static_cast<int>(size.height);
  if (w != source.pixelWidth() || h != source.pixelHeight())
    source = Resize(source, w, h);
  if (clip && mode == ResizeMode::kCover) {
    const int cw =
        std::min(w, std::max(1, static_cast<int>(std::round(target.width))));
    const int ch =
        std::min(h, std::max(1, static_cast<int>(std::round(target.height))));
    if (cw != w || ch != h)
      source = Crop(source, (w - cw) / 2, (h - ch) / 2, cw, ch);
  }
  return source;
}

}  // namespace image
