/*
 * Keeps the process-wide ImageLoader in a SharedSlot built on first use, whose factory makes a
 * default NetworkImageLoader, and maps error kinds to fixed names.
 */
#include "platform/image/image_loader.h"

#include "platform/foundation/shared_slot.h"
#include "platform/image/network_image_loader.h"

namespace image {
namespace {

foundation::SharedSlot<ImageLoader>& Slot() {
  // The slot is allocated once and never deleted, so no exit-time destructor runs for it.
  static auto* slot = new foundation::SharedSlot<ImageLoader>(
      []() -> std::shared_ptr<ImageLoader> { return std::make_shared<NetworkImageLoader>(); });
  return *slot;
}

}  // namespace

std::shared_ptr<ImageLoader> SharedImageLoader() { return Slot().get(); }

void SetSharedImageLoader(std::shared_ptr<ImageLoader> loader) {
  Slot().exchange(std::move(loader));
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
  // Reached only for a value outside the listed enumerators, which is named "network".
  return "network";
}

}  // namespace image
