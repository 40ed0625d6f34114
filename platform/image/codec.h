#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/image/decode_limits.h"
#include "platform/image/decode_pace.h"
#include "platform/image/resample.h"

// Image codecs: PNG (libpng) and JPEG (libjpeg) both ways, GIF (giflib)
// decoding into an animation. Any thread; nothing is shared between calls.
namespace image {

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif };

// By the magic bytes: 89 50 4E 47, FF D8 FF, "GIF87a" / "GIF89a".
ImageFormat SniffImageFormat(std::string_view data);

// What a decode did, counted as it went: the pixels the library decoded from
// the data (every row of every frame, or of every interlace pass; for a JPEG
// its frame and each scan libjpeg set up, as its cost counts them), however
// few of them the result keeps.
struct DecodeWork {
  size_t pixels = 0;
  // The honest time of what it did, by its pace's rates (decode_pace.h), as
  // of the pace's last check.
  std::chrono::nanoseconds honest{0};
};

struct DecodeOptions {
  DecodeLimits limits;
  // Set: the decode adds what it does here.
  DecodeWork* work = nullptr;
  // Scale of the result (pixels per point).
  double scale = 1;
  // Images larger than this (pixels) are downsized to it by `resizeMode`
  // (and cropped to it with `clip`), every frame of an animation alike;
  // zero: full size.
  graphics::Size targetPixels;
  ResizeMode resizeMode = ResizeMode::kCover;
  bool clip = false;
  // The clock a decode's pace is measured by; null: the decoding thread's
  // CPU time. A decode that runs far past the pace of its work fails with
  // "<format>: decode ran past its budget".
  CpuClock cpuClock;
};

// Decodes by the format the bytes announce. Null with `error` set on any
// fault: unknown format, a limit, truncated or corrupt data, a decode past
// its pace. A GIF of more
// than one frame comes back as its first frame carrying the animation.
graphics::ImagePtr DecodeImage(std::string_view data,
                               const DecodeOptions& options,
                               std::string* error);
graphics::ImagePtr DecodePng(std::string_view data,
                             const DecodeOptions& options,
                             std::string* error);
graphics::ImagePtr DecodeJpeg(std::string_view data,
                              const DecodeOptions& options,
                              std::string* error);
graphics::ImagePtr DecodeGif(std::string_view data,
                             const DecodeOptions& options,
                             std::string* error);

// What a decode would compose, read from the headers alone (nothing is
// decoded): canvas pixels times the frames it would draw, for an animation
// as the limits leave it; for a JPEG its pixels, and what its scans decode
// past one baseline scan (each scan's blocks and coefficient band,
// arithmetic coding weighted by its cost). Zero pixels when the headers tell nothing and
// the decode fails at once; a JPEG whose markers cannot be walked as libjpeg
// walks them costs the most the limits allow.
struct DecodeCost {
  size_t pixels = 0;
  size_t frames = 0;
};
DecodeCost EstimateDecodeCost(std::string_view data,
                              const DecodeOptions& options);
DecodeCost EstimateGifCost(std::string_view data,
                           const DecodeOptions& options);
DecodeCost EstimateJpegCost(std::string_view data,
                            const DecodeOptions& options);

// PNG, RGBA when the image has alpha, else RGB. nullopt for an empty image.
std::optional<std::string> EncodePng(const graphics::Image& image,
                                     std::string* error = nullptr);
// JPEG at `quality` 0..1 (clamped); translucent pixels come out as if over
// black. nullopt for an empty image.
std::optional<std::string> EncodeJpeg(const graphics::Image& image,
                                      double quality,
                                      std::string* error = nullptr);
// The platform's image-data encoder: JPEG at `quality` for an image without
// alpha, PNG for one with alpha.
std::optional<std::string> EncodeImageData(const graphics::Image& image,
                                           double quality);

}  // namespace image
