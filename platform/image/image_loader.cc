#include "platform/image/image_loader.h"

#include <mutex>

#include "platform/image/network_image_loader.h"

namespace image {
namespace {

std::mutex& SharedMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<ImageLoader>& SharedSlot() {
  static auto* slot = new std::shared_ptr<ImageLoader>;
  return *slot;
}

}  // namespace

std::shared_ptr<ImageLoader> SharedImageLoader() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  if (!SharedSlot())
    SharedSlot() = std::make_shared<NetworkImageLoader>();
  return SharedSlot();
}

void SetSharedImageLoader(std::shared_ptr<ImageLoader> loader) {
  std::shared_ptr<ImageLoader> previous;
  {
    std::lock_guard<std::mutex> lock(SharedMutex());
    previous = std::move(SharedSlot());
    SharedSlot() = std::move(loader);
  }
}

std::string_view ImageLoadErrorKindName(ImageLoadErrorKind kind) {
  switch (kind) {
    case ImageLoadErrorKind::kUnsupportedUrl:
      return "unsupportedUrl";
    case ImageLoadErrorKind::kNetwork:
      return "network";
    case ImageLoadErrorKind::kStatus:
      return "status";
    case ImageLoadErrorKind::kTooLarge:
      return "tooLarge";
    case ImageLoadErrorKind::kDecode:
      return "decode";
    case ImageLoadErrorKind::kNotCached:
      return "notCached";
  }
  return "network";
}

}  // namespace image
