/*
 * Dispatches image bytes, by their leading magic bytes, to the matching decoder or cost estimator.
 * Encoding picks PNG or JPEG from the image's alpha flag. DecodeImage and EstimateDecodeCost share
 * the same sniffing, so both see the same format for the same data.
 */
#include "platform/image/codec.h"

#include <cstring>

namespace image {
namespace {

size_t Big16(std::string_view d, size_t at) {
  // Reads a big-endian 16-bit value. Each byte goes through uint8_t first, so a char with the high
  // bit set does not sign-extend.
  return size_t(uint8_t(d[at])) << 8 | uint8_t(d[at + 1]);
}

size_t Big32(std::string_view d, size_t at) {
  // No bounds check: callers must ensure that at + 4 bytes exist.
  return Big16(d, at) << 16 | Big16(d, at + 2);
}

}  // namespace

ImageFormat SniffImageFormat(std::string_view data) {
  auto starts = [&](const char* magic, size_t n) {
    // Data shorter than the magic never matches.
    return data.size() >= n && std::memcmp(data.data(), magic, n) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8))
    return ImageFormat::kPng;
  if (starts("\xFF\xD8\xFF", 3))
    return ImageFormat::kJpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6))
    return ImageFormat::kGif;
  return ImageFormat::kUnknown;
}

graphics::ImagePtr DecodeImage(std::string_view data,
                               const DecodeOptions& options,
                               std::string* error) {
  switch (SniffImageFormat(data)) {
    case ImageFormat::kPng:
      return DecodePng(data, options, error);
    case ImageFormat::kJpeg:
      return DecodeJpeg(data, options, error);
    case ImageFormat::kGif:
      return DecodeGif(data, options, error);
    case ImageFormat::kUnknown:
      break;
  }
  // Empty data gets its own message, to tell it apart from unrecognised bytes.
  if (error)
    *error = data.empty() ? "no image data" : "not an image (unknown format)";
  return nullptr;
}

DecodeCost EstimateDecodeCost(std::string_view data,
                              const DecodeOptions& options) {
  switch (SniffImageFormat(data)) {
    case ImageFormat::kPng:
      // IHDR comes first: width and height at 16 and 20.
      if (data.size() < 24)
        return {};
      // A PNG costs width times height from IHDR as one frame: 256 by 128 gives 32768 pixels. Data
      // too short to hold IHDR costs nothing.
      return {Big32(data, 16) * Big32(data, 20), 1};
    case ImageFormat::kJpeg:
      return EstimateJpegCost(data, options);
    case ImageFormat::kGif:
      return EstimateGifCost(data, options);
    case ImageFormat::kUnknown:
      break;
  }
  return {};
}

std::optional<std::string> EncodeImageData(const graphics::Image& image,
                                           double quality) {
  // Trusts the hasAlpha flag instead of scanning the pixels. An image flagged with alpha goes to
  // PNG even if every pixel is opaque.
  return image.hasAlpha() ? EncodePng(image) : EncodeJpeg(image, quality);
}

}  // namespace image
