#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bridge/module.h"
#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"
#include "platform/services/photo_library.h"

namespace cvn {

inline constexpr double kConvertedJpegQuality = 0.6;

// "ImageManager": photo-library assets to a temporary JPEG file or to
// base64, base64 image data to a temporary file, and a square crop screen
// whose result comes back as base64 PNG. Every method settles its promise
// once. Methods run on the module's own queue; the photo library answers
// on main; base64 and PNG encoding run on the global queue.
class CVNImageManager : public bridge::Module {
 public:
  CVNImageManager();

  void convertToJPEG(const std::optional<std::string>& uri, const bridge::Promise& promise);
  void convertBase64ToJPEG(const std::optional<std::string>& base64,
                           const bridge::Promise& promise);
  void convertBase64ToGIF(const std::optional<std::string>& base64,
                          const bridge::Promise& promise);
  void readFileAsBase64(const std::optional<std::string>& uri, const bridge::Promise& promise);
  void presentCropViewController(const std::optional<std::string>& uri, double size,
                                 const bridge::Promise& promise);

  // The shared library's first asset with this asset-library URL; none for
  // a null or unknown URI.
  static std::shared_ptr<const services::PhotoAsset> getAssetFromUri(
      const std::optional<std::string>& uri);
  // `image` fitted inside `size` points ("contain", centred) on a bitmap of
  // exactly that size at the image's scale, opaque when the image has no
  // alpha.
  static graphics::ImagePtr imageWithImage(const graphics::Image& image, graphics::Size size);

  // A new file in the temporary folder holding `bytes`, named
  // "temp<counter>_<random>.<ext>" and created exclusively, so an older
  // file is never reused or returned. None (with `error`) when no file could
  // be written whole.
  static std::optional<std::filesystem::path> WriteTemporaryFile(std::string_view bytes,
                                                                 std::string_view ext,
                                                                 std::string* error);
  // The counter the next temporary name takes.
  static uint64_t TemporaryFileCounter();
  // Test hook: the random part of the next names (nullptr: random).
  static void SetTemporaryNameSuffixForTesting(std::function<std::string()> suffix);

 private:
  void convertBase64(const std::optional<std::string>& base64, std::string_view ext,
                     const bridge::Promise& promise);
};

}  // namespace cvn
