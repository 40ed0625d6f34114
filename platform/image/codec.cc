#include "platform/image/codec.h"

#include <cstring>

namespace image {

ImageFormat SniffImageFormat(std::string_view data) {
  auto starts = [&](const char* magic, size_t n) {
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
  if (error)
    *error = data.empty() ? "no image data" : "not an image (unknown format)";
  return nullptr;
}

std::optional<std::string> EncodeImageData(const graphics::Image& image,
                                           double quality) {
  return image.hasAlpha() ? EncodePng(image) : EncodeJpeg(image, quality);
}

}  // namespace image
