/*
 * An in-memory photo library whose assets are files registered by path and given asset-library
 * URLs with sequential ids. Lookups match URLs exactly. Data requests read the file, bounded by
 * kMaxPhotoAssetBytes, on the calling thread and post the result to the main queue. One mutex
 * guards the asset list, the id counter, the request count and the failure switch that tests set.
 */
#include "platform/services/photo_library.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/shared_slot.h"

namespace services {
namespace {

foundation::SharedSlot<PhotoLibrary>& PhotoLibrarySlot() {
  static auto* slot = new foundation::SharedSlot<PhotoLibrary>(
      []() -> std::shared_ptr<PhotoLibrary> { return std::make_shared<PhotoLibrary>(); });
  return *slot;
}

// The file's bytes, or an error text.
std::optional<std::string> ReadAsset(const std::filesystem::path& file, std::string* error) {
  std::error_code code;
  // The size is checked before reading, so an oversized file is refused without being loaded; a
  // missing file fails here.
  uintmax_t size = std::filesystem::file_size(file, code);
  if (code) {
    *error = "asset file unreadable: " + code.message();
    return std::nullopt;
  }
  if (size > kMaxPhotoAssetBytes) {
    *error = "asset file too large";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // A stream in a failed state that has not reached end-of-file counts as unreadable.
  if (!in && !in.eof()) {
    *error = "asset file unreadable";
    return std::nullopt;
  }
  std::string data = std::move(bytes).str();
  if (data.size() > kMaxPhotoAssetBytes) {  // grew since the size was read
    *error = "asset file too large";
    return std::nullopt;
  }
  return data;
}

}  // namespace

std::shared_ptr<PhotoLibrary> PhotoLibrary::Shared() { return PhotoLibrarySlot().get(); }

void PhotoLibrary::SetShared(std::shared_ptr<PhotoLibrary> library) {
  PhotoLibrarySlot().exchange(std::move(library));
}

std::string PhotoLibrary::addAsset(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  // extension() includes the dot, which is removed here, so "photo.heic" gives "HEIC"; a file
  // without an extension is labelled "JPG".
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (ext.empty()) ext = "JPG";
  std::lock_guard<std::mutex> lock(mutex_);
  auto asset = std::make_shared<PhotoAsset>();
  // Ids start at 1 and only grow, so adding the same path twice yields two assets with different
  // URLs.
  std::string id = std::to_string(nextId_++);
  asset->localIdentifier = id;
  asset->url = "assets-library://asset/asset." + ext + "?id=" + id + "&ext=" + ext;
  asset->file = file;
  assets_.push_back(asset);
  return asset->url;
}

std::vector<std::shared_ptr<const PhotoAsset>> PhotoLibrary::fetchAssetsWithALAssetURLs(
    const std::vector<std::string>& urls) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<const PhotoAsset>> found;
  // Results follow the order of `urls`, and a repeated URL returns its asset again. Each URL
  // carries a unique id, so it matches at most one asset.
  for (const std::string& url : urls) {
    for (const auto& asset : assets_) {
      if (asset->url == url) found.push_back(asset);
    }
  }
  return found;
}

void PhotoLibrary::requestImageData(const PhotoAsset& asset, DataHandler handler) {
  std::optional<std::string> failure;
  bool failing = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every request is counted, whether failing or not.
    ++requests_;
    failing = failing_;
    failure = failure_;
  }
  std::optional<std::string> data;
  std::string error;
  if (failing) {
    // In failure mode no file is read; with no description the info stays empty.
    if (failure) error = *failure;
  } else {
    data = ReadAsset(asset.file, &error);
  }
  foundation::Value info = foundation::Value::NewDictionary();
  // error is set only on failure, so a successful read gives an empty info dictionary.
  if (!data && !error.empty()) info.dictionary()->set(kPhotoImageErrorKey, error);
  // The handler is posted even when the result is already known, so it never runs inside this
  // call. The captures are moved into the task so it can hand the data on by move.
  foundation::Queue::Main()->async(
      [handler = std::move(handler), data = std::move(data), info]() mutable {
        handler(std::move(data), info);
      });
}

void PhotoLibrary::failRequests(std::optional<std::string> errorDescription) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = true;
  // The flag is kept apart from the text so a failure without a description is still possible.
  failure_ = std::move(errorDescription);
}

void PhotoLibrary::clearRequestFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = false;
  failure_.reset();
}

int PhotoLibrary::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace services
