// Downloaded image bytes through DecodeImage, as the image loaders call it,
// under limits small enough to fuzz quickly (images.flags sets the largest
// allocation they allow). Input: one byte choosing the fitting options, then
// the image bytes. A decode is an image within the limits, or null with a
// reason; never a crash, never pixel memory past the limits; and the cost
// read from the headers beforehand covers what was decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/graphics/image.h"
#include "platform/image/codec.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

// 1024 × 1024 × 4 = 4 MiB a frame, two full frames in the budget.
constexpr image::DecodeLimits kLimits{1u << 20, 1024, 1024, 8u << 20};

image::DecodeOptions OptionsFrom(uint8_t byte) {
  static constexpr double kTargets[] = {0, 1, 7, 64, 300, 2000};
  image::DecodeOptions options;
  options.limits = kLimits;
  options.scale = (byte & 1) ? 2 : 1;
  options.targetPixels = {kTargets[(byte >> 1) % 6], kTargets[(byte >> 4) % 6]};
  options.resizeMode = static_cast<image::ResizeMode>((byte >> 3 & 1) | (byte >> 6 & 1) << 1);
  if (options.resizeMode > image::ResizeMode::kStretch) options.resizeMode = image::ResizeMode::kCover;
  options.clip = (byte & 0x80) != 0;
  return options;
}

void CheckImage(const graphics::Image& image, const image::DecodeOptions& options) {
  FUZZ_CHECK(!image.isEmpty());
  FUZZ_CHECK(image.pixelWidth() <= kLimits.maxWidth);
  FUZZ_CHECK(image.pixelHeight() <= kLimits.maxHeight);
  FUZZ_CHECK(image.byteCount() == image.stride() * size_t(image.pixelHeight()));
  FUZZ_CHECK(image.byteCount() <= kLimits.maxDecodedBytes);
  FUZZ_CHECK(image.scale() == options.scale);
  // An opaque claim must hold for every pixel.
  if (!image.hasAlpha()) {
    for (size_t i = 3; i < image.byteCount(); i += 4) FUZZ_CHECK(image.data()[i] == 255);
  }
}

}  // namespace

CORVANE_FUZZ_TARGET(images) {
  if (size == 0) return;
  image::DecodeOptions options = OptionsFrom(data[0]);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string error;
  const image::DecodeCost cost = image::EstimateDecodeCost(bytes, options);
  image::DecodeWork work;
  options.work = &work;
  graphics::ImagePtr decoded = image::DecodeImage(bytes, options, &error);
  // The JPEG decoder's own count of its scans never passes what the walk of
  // its markers told.
  if (image::SniffImageFormat(bytes) == image::ImageFormat::kJpeg) FUZZ_CHECK(work.pixels <= cost.pixels);
  if (!decoded) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  CheckImage(*decoded, options);
  // The loader queues a decode by this estimate: what decodes never costs
  // less than the pixels it yields (the fitted size is never larger).
  FUZZ_CHECK(cost.pixels >= size_t(decoded->pixelWidth()) * size_t(decoded->pixelHeight()));
  if (const auto& animation = decoded->animation()) {
    FUZZ_CHECK(animation->frames.size() >= 2);
    size_t total = 0;
    for (const graphics::ImagePtr& frame : animation->frames) {
      FUZZ_CHECK(frame != nullptr);
      CheckImage(*frame, options);
      FUZZ_CHECK(frame->pixelWidth() == decoded->pixelWidth());
      FUZZ_CHECK(frame->pixelHeight() == decoded->pixelHeight());
      total += frame->byteCount();
    }
    FUZZ_CHECK(total <= kLimits.maxDecodedBytes);
  }
}
