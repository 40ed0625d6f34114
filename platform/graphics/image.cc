/*
 * Implements the premultiplied RGBA8 bitmap and its frame animation. Colours enter through
 * PremultipliedPixel, which clamps alpha and turns each channel into a byte. Image keeps a flat
 * vector of 4 × width × height bytes, and pixel, setPixel and fill index it row by row.
 * ImageAnimation turns per-frame seconds into fractional key times, and KeyframeIndexAt maps
 * elapsed seconds back to a frame index through such times. Memory cost adds an image's bytes to
 * the cost of its animation's frames.
 */
#include "platform/graphics/image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace graphics {
namespace {

// Maps 0..1 to 0..255 with rounding. The negated test sends NaN and negatives to 0, and 0.5 gives
// lround(127.5) = 128.
uint8_t UnitToByte(double v) {
  if (!(v > 0))
    return 0;
  if (v >= 1)
    return 255;
  return static_cast<uint8_t>(std::lround(v * 255));
}

// The bitmap records have no dependency to report through: a pixel outside
// the bitmap is a caller's bug.
void CheckInside(bool inside) {
  if (!inside)
    std::abort();
}

}  // namespace

Rgba8 PremultipliedPixel(const Color& color) {
  // A NaN alpha counts as fully transparent. Alpha is clamped before the multiply, so alpha 2 does
  // not brighten the colour.
  const double a =
      std::clamp<double>(std::isnan(color.alpha) ? 0 : color.alpha, 0, 1);
  // Each channel is multiplied by alpha before conversion: red 1 at alpha 0.5 gives r 128 and a
  // 128.
  return {UnitToByte(color.red * a), UnitToByte(color.green * a),
          UnitToByte(color.blue * a), UnitToByte(a)};
}

Image::Image(int pixelWidth, int pixelHeight, double scale)
    : width_(std::max(0, pixelWidth)), height_(std::max(0, pixelHeight)) {
  setScale(scale);
  // Both sizes become size_t before the multiply, so width times height is not computed in int.
  // The buffer starts all zero, which is transparent black.
  pixels_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4,
                 0);
}

void Image::setScale(double scale) {
  // Zero, negative, NaN and infinite scales fall back to 1, so size() never divides by zero.
  scale_ = scale > 0 && std::isfinite(scale) ? scale : 1;
}

void Image::setAnimation(std::shared_ptr<const ImageAnimation> animation) {
  animation_ = std::move(animation);
}

Rgba8 Image::pixel(int x, int y) const {
  // Coordinates outside the bitmap abort instead of reading past the vector.
  CheckInside(x >= 0 && y >= 0 && x < width_ && y < height_);
  const uint8_t* p = row(y) + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

void Image::setPixel(int x, int y, Rgba8 value) {
  CheckInside(x >= 0 && y >= 0 && x < width_ && y < height_);
  uint8_t* p = row(y) + static_cast<size_t>(x) * 4;
  p[0] = value.r;
  p[1] = value.g;
  p[2] = value.b;
  p[3] = value.a;
}

void Image::fill(const Color& color) {
  const Rgba8 value = PremultipliedPixel(color);
  for (size_t i = 0; i < pixels_.size(); i += 4) {
    pixels_[i] = value.r;
    pixels_[i + 1] = value.g;
    pixels_[i + 2] = value.b;
    pixels_[i + 3] = value.a;
  }
  // Every pixel now holds the fill value, so the flag follows that one alpha: opaque colours clear
  // it and any other alpha sets it.
  hasAlpha_ = value.a != 255;
}

size_t Image::memoryCost() const {
  // Counts the pixel bytes in use, not the vector's capacity or the source string.
  size_t cost = sizeof(Image) + pixels_.size();
  if (animation_)
    cost += animation_->memoryCost();
  return cost;
}

ImageAnimation ImageAnimation::FromFrameDurations(
    std::vector<ImagePtr> frames,
    const std::vector<double>& seconds,
    double repeatCount) {
  ImageAnimation animation;
  animation.repeatCount = repeatCount;
  const size_t count = frames.size();
  animation.frames = std::move(frames);
  // With no frames, the key times stay empty and the duration stays 0, which isValid rejects.
  if (count == 0)
    return animation;
  double total = 0;
  std::vector<double> times(count, 0);
  for (size_t i = 0; i < count; ++i) {
    const double s = i < seconds.size() ? seconds[i] : 0;
    // Missing, negative, zero, NaN and infinite seconds all count as 0.
    times[i] = std::isfinite(s) && s > 0 ? s : 0;
    total += times[i];
  }
  animation.keyTimes.reserve(count + 1);
  double at = 0;
  for (size_t i = 0; i < count; ++i) {
    // Each key time is the running start over the total. Seconds 1 and 3 give 0, 0.25, then 1.0.
    // When the total is 0, the frames split the cycle evenly, so three frames give 0, 1/3, 2/3,
    // 1.0.
    animation.keyTimes.push_back(total > 0 ? at / total
                                           : double(i) / double(count));
    at += times[i];
  }
  animation.keyTimes.push_back(1.0);
  animation.duration = total;
  return animation;
}

bool ImageAnimation::isValid() const {
  if (frames.empty() || keyTimes.size() != frames.size() + 1)
    return false;
  if (!(duration > 0) || !std::isfinite(duration))
    return false;
  if (keyTimes.front() != 0 || keyTimes.back() != 1.0)
    return false;
  return std::is_sorted(keyTimes.begin(), keyTimes.end());
}

double ImageAnimation::frameDuration(size_t i) const {
  // An index past the frames, including the final key, yields 0 seconds.
  if (i + 1 >= keyTimes.size())
    return 0;
  return (keyTimes[i + 1] - keyTimes[i]) * duration;
}

size_t ImageAnimation::memoryCost() const {
  size_t cost = sizeof(ImageAnimation) + keyTimes.size() * sizeof(double);
  for (const ImagePtr& frame : frames) {
    if (frame)
      cost += frame->memoryCost();
  }
  return cost;
}

std::optional<size_t> KeyframeIndexAt(const std::vector<double>& keyTimes,
                                      size_t valueCount,
                                      double duration,
                                      double repeatCount,
                                      double elapsed) {
  // Fewer key times than values, a non-positive or non-finite duration, or a negative or NaN
  // elapsed time describe no animation.
  if (valueCount == 0 || keyTimes.size() < valueCount || !(duration > 0) ||
      !std::isfinite(duration) || !(elapsed >= 0)) {
    return std::nullopt;
  }
  // Below one repeat (and NaN) runs once, as layer animations do.
  const double repeats = repeatCount >= 1 ? repeatCount : 1;
  // Infinite repeats never end. A repeat count of 2 on a 1.5 s cycle stops at 3 s.
  if (std::isfinite(repeats) && elapsed >= repeats * duration)
    return std::nullopt;
  // fmod folds elapsed into one cycle: 2.5 s of a 2 s cycle gives 0.25.
  const double fraction = std::fmod(elapsed, duration) / duration;
  // The last key time at or before the fraction; values past the times
  // hold the last one.
  auto next = std::upper_bound(keyTimes.begin(), keyTimes.end(), fraction);
  size_t index =
      next == keyTimes.begin() ? 0 : size_t(next - keyTimes.begin()) - 1;
  // Clamped so that key times beyond the value count map to the last value.
  return std::min(index, valueCount - 1);
}

}  // namespace graphics
