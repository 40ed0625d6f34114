#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/image/image_loader.h"

namespace image {

// A loader for tests: every load waits until the test completes it with an
// image or an error, on a queue of its choice. Records requests and counts
// cancels. Thread-safe.
class FakeImageLoader : public ImageLoader {
 public:
  struct Request {
    uint64_t id = 0;
    std::string url;
    ImageCachePolicy cachePolicy = ImageCachePolicy::kUseProtocolCachePolicy;
    graphics::Size size;
    double scale = 1;
    bool clip = false;
    ResizeMode resizeMode = ResizeMode::kCover;
  };

  CancelImageLoad load(std::string_view url,
                       ImageCachePolicy cachePolicy,
                       graphics::Size size,
                       double scale,
                       bool clip,
                       ResizeMode resizeMode,
                       ImageLoadCompletion completion) override;

  // Every load, in order.
  std::vector<Request> requests() const;
  // Loads neither completed nor cancelled, in order.
  std::vector<Request> pending() const;
  // The newest pending load of `url`.
  std::optional<Request> pendingFor(std::string_view url) const;
  // Cancels that stopped a load (before its completion ran).
  size_t cancelCount() const;

  // Completes a pending load on `queue` (null: now, on this thread). False
  // when it is not pending. A cancel before the queued completion runs
  // still stops it.
  bool complete(uint64_t id,
                graphics::ImagePtr image,
                std::shared_ptr<foundation::Queue> queue = nullptr);
  bool fail(uint64_t id,
            ImageLoadError error,
            std::shared_ptr<foundation::Queue> queue = nullptr);

 private:
  enum class State { kPending, kCompleting, kDone, kCancelled };
  struct Entry {
    Request request;
    State state = State::kPending;
    ImageLoadCompletion completion;
  };
  struct Shared;
  bool settle(uint64_t id,
              std::optional<ImageLoadError> error,
              graphics::ImagePtr image,
              std::shared_ptr<foundation::Queue> queue);
  static void Run(const std::shared_ptr<Shared>& shared,
                  uint64_t id,
                  const std::optional<ImageLoadError>& error,
                  const graphics::ImagePtr& image);
  static void Cancel(const std::shared_ptr<Shared>& shared, uint64_t id);

  struct Shared {
    mutable std::mutex mutex;
    uint64_t nextId = 1;
    std::map<uint64_t, Entry> entries;
    size_t cancels = 0;
  };
  // Cancel functions and queued completions hold it, so they stay valid
  // after the loader is gone.
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace image
