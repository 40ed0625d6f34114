#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace services {

// The info key under which a failed request describes its error.
inline constexpr std::string_view kPhotoImageErrorKey = "PHImageErrorKey";
// Data requests deliver nothing for larger files.
inline constexpr size_t kMaxPhotoAssetBytes = 64 * 1024 * 1024;

// One picture in the library, backed by a file.
struct PhotoAsset {
  std::string localIdentifier;
  std::string url;  // "assets-library://asset/asset.<EXT>?id=<id>&ext=<EXT>"
  std::filesystem::path file;
};

// The photo library: assets addressed by their asset-library URLs. There is
// no such library here; tests and programs add files as assets. Requests
// answer on the main queue, never from inside the call. Decoding an asset's
// image is the image layer's (image/photo_images.h). Any thread.
class PhotoLibrary {
 public:
  using DataHandler =
      std::function<void(std::optional<std::string> data, const foundation::Value& info)>;

  static std::shared_ptr<PhotoLibrary> Shared();
  // nullptr restores a fresh, empty library.
  static void SetShared(std::shared_ptr<PhotoLibrary> library);

  // Adds `file` as an asset; its asset-library URL.
  std::string addAsset(const std::filesystem::path& file);

  // The assets with these URLs, in order; unknown URLs give nothing.
  std::vector<std::shared_ptr<const PhotoAsset>> fetchAssetsWithALAssetURLs(
      const std::vector<std::string>& urls) const;

  // The asset's stored bytes; none (with kPhotoImageErrorKey in the info)
  // when the file is gone, unreadable or over kMaxPhotoAssetBytes.
  void requestImageData(const PhotoAsset& asset, DataHandler handler);

  // Test hook: requests deliver no data; `errorDescription` goes under
  // kPhotoImageErrorKey unless none. Cleared with clearRequestFailure.
  void failRequests(std::optional<std::string> errorDescription);
  void clearRequestFailure();
  int requestCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const PhotoAsset>> assets_;
  uint64_t nextId_ = 1;
  bool failing_ = false;
  std::optional<std::string> failure_;
  int requests_ = 0;
};

}  // namespace services
