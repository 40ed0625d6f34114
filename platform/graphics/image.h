#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"

namespace graphics {

// One pixel, 8 bits a channel, premultiplied by alpha.
struct Rgba8 {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// A straight colour as a premultiplied pixel (channels clamped to 0..1).
Rgba8 PremultipliedPixel(const Color& color);

struct ImageAnimation;

// A bitmap: RGBA8 premultiplied, rows top first, tightly packed
// (4 × width bytes a row). Its size in points is the pixel size over the
// scale. Images are shared read-only (ImagePtr) once made.
//
// `hasAlpha` says whether any pixel may be less than opaque. Decoders and
// drawing set it; encoders and conversions read it rather than scanning the
// pixels, so it must never be false while a pixel is translucent.
class Image {
 public:
  Image() = default;
  // Transparent pixels; negative sizes become 0, a scale that is not
  // positive becomes 1.
  Image(int pixelWidth, int pixelHeight, double scale = 1);

  int pixelWidth() const { return width_; }
  int pixelHeight() const { return height_; }
  double scale() const { return scale_; }
  void setScale(double scale);
  // In points.
  Size size() const { return {width_ / scale_, height_ / scale_}; }
  bool isEmpty() const { return width_ == 0 || height_ == 0; }

  bool hasAlpha() const { return hasAlpha_; }
  void setHasAlpha(bool hasAlpha) { hasAlpha_ = hasAlpha; }

  // Drawn in the tint colour of its view: only the alpha counts.
  bool isTemplate() const { return template_; }
  void setTemplate(bool isTemplate) { template_ = isTemplate; }

  // Where the image came from (an asset name or a URL), for dumps of the
  // view tree; empty for images made in code.
  const std::string& source() const { return source_; }
  void setSource(std::string source) { source_ = std::move(source); }

  // Set for an animated image (a GIF); the image itself is the first frame.
  const std::shared_ptr<const ImageAnimation>& animation() const {
    return animation_;
  }
  void setAnimation(std::shared_ptr<const ImageAnimation> animation);

  size_t stride() const { return static_cast<size_t>(width_) * 4; }
  size_t byteCount() const { return pixels_.size(); }
  const uint8_t* data() const { return pixels_.data(); }
  uint8_t* mutableData() { return pixels_.data(); }
  uint8_t* row(int y) {
    return pixels_.data() + stride() * static_cast<size_t>(y);
  }
  const uint8_t* row(int y) const {
    return pixels_.data() + stride() * static_cast<size_t>(y);
  }

  // Inside the bitmap only (checked).
  Rgba8 pixel(int x, int y) const;
  void setPixel(int x, int y, Rgba8 value);
  // Every pixel; clear colours set hasAlpha.
  void fill(const Color& color);

  // Bytes held, frames of its animation included.
  size_t memoryCost() const;

 private:
  int width_ = 0;
  int height_ = 0;
  double scale_ = 1;
  bool hasAlpha_ = true;
  bool template_ = false;
  std::string source_;
  std::vector<uint8_t> pixels_;
  std::shared_ptr<const ImageAnimation> animation_;
};

using ImagePtr = std::shared_ptr<const Image>;

// Frames shown one after another: frame i from keyTimes[i] to keyTimes[i+1]
// of one cycle (fractions of `duration`). keyTimes has one entry more than
// frames, rising from 0 and ending at 1.0.
struct ImageAnimation {
  static constexpr double kForever = std::numeric_limits<double>::infinity();

  std::vector<ImagePtr> frames;
  std::vector<double> keyTimes;
  // Seconds of one cycle.
  double duration = 0;
  // Cycles played; kForever for an endless animation.
  double repeatCount = kForever;

  // Key times from per-frame seconds (frames may be empty of time: all of
  // them then share the cycle evenly).
  static ImageAnimation FromFrameDurations(std::vector<ImagePtr> frames,
                                           const std::vector<double>& seconds,
                                           double repeatCount);

  // Frames and key times agree, times rise from 0 to 1.0, duration positive.
  bool isValid() const;
  // Seconds frame i shows.
  double frameDuration(size_t i) const;
  size_t memoryCost() const;
};

// The frame a keyframe animation shows `elapsed` seconds after it began, with
// each value held until the next key time; nullopt once every repeat has run
// (or for times that do not describe an animation).
std::optional<size_t> KeyframeIndexAt(const std::vector<double>& keyTimes,
                                      size_t valueCount,
                                      double duration,
                                      double repeatCount,
                                      double elapsed);

}  // namespace graphics
