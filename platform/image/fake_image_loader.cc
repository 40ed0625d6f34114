/*
 * Fakes the image loader by storing each load as a pending entry under a fresh id, which a test
 * later settles or a cancel stops. An entry goes from pending to completing to done, or to
 * cancelled from pending or completing. Settling claims the entry under the lock, and Run then
 * takes the completion out and calls it outside the lock, so a completion may call back into the
 * loader.
 */
#include "platform/image/fake_image_loader.h"

namespace image {

CancelImageLoad FakeImageLoader::load(std::string_view url,
                                      ImageCachePolicy cachePolicy,
                                      graphics::Size size,
                                      double scale,
                                      bool clip,
                                      ResizeMode resizeMode,
                                      ImageLoadCompletion completion) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  // Ids start at 1 and only grow, so the map's order is the order of loads.
  const uint64_t id = shared_->nextId++;
  Entry& entry = shared_->entries[id];
  entry.request =
      Request{id, std::string(url), cachePolicy, size, scale, clip, resizeMode};
  entry.completion = std::move(completion);
  // The cancel function holds only a weak pointer, so calling it after the shared state is gone
  // does nothing.
  std::weak_ptr<Shared> weak = shared_;
  return [weak, id] {
    if (auto shared = weak.lock())
      Cancel(shared, id);
  };
}

std::vector<FakeImageLoader::Request> FakeImageLoader::requests() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<Request> out;
  for (const auto& [id, entry] : shared_->entries)
    out.push_back(entry.request);
  return out;
}

std::vector<FakeImageLoader::Request> FakeImageLoader::pending() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::vector<Request> out;
  for (const auto& [id, entry] : shared_->entries) {
    if (entry.state == State::kPending)
      out.push_back(entry.request);
  }
  return out;
}

std::optional<FakeImageLoader::Request> FakeImageLoader::pendingFor(
    std::string_view url) const {
  std::optional<Request> found;
  // pending() takes the lock itself; the last match in id order is the newest load of the url.
  for (const Request& request : pending()) {
    if (request.url == url)
      found = request;
  }
  return found;
}

size_t FakeImageLoader::cancelCount() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->cancels;
}

bool FakeImageLoader::complete(uint64_t id,
                               graphics::ImagePtr image,
                               std::shared_ptr<foundation::Queue> queue) {
  return settle(id, std::nullopt, std::move(image), std::move(queue));
}

bool FakeImageLoader::fail(uint64_t id,
                           ImageLoadError error,
                           std::shared_ptr<foundation::Queue> queue) {
  return settle(id, std::move(error), nullptr, std::move(queue));
}

bool FakeImageLoader::settle(uint64_t id,
                             std::optional<ImageLoadError> error,
                             graphics::ImagePtr image,
                             std::shared_ptr<foundation::Queue> queue) {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    auto found = shared_->entries.find(id);
    if (found == shared_->entries.end() ||
        found->second.state != State::kPending)
      return false;
    // Claiming the entry before the lock is released makes a second complete or fail return false,
    // while a cancel can still stop it before Run.
    found->second.state = State::kCompleting;
  }
  if (!queue) {
    Run(shared_, id, error, image);
  } else {
    queue->async([shared = shared_, id, error = std::move(error),
                  image = std::move(image)] { Run(shared, id, error, image); });
  }
  return true;
}

void FakeImageLoader::Run(const std::shared_ptr<Shared>& shared,
                          uint64_t id,
                          const std::optional<ImageLoadError>& error,
                          const graphics::ImagePtr& image) {
  ImageLoadCompletion completion;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    auto found = shared->entries.find(id);
    // A cancel that ran between settle and here left the entry cancelled, so the completion is not
    // called.
    if (found == shared->entries.end() ||
        found->second.state != State::kCompleting)
      return;
    found->second.state = State::kDone;
    completion = std::move(found->second.completion);
  }
  if (completion)
    completion(error, image);
}

void FakeImageLoader::Cancel(const std::shared_ptr<Shared>& shared,
                             uint64_t id) {
  // Declared before the lock so it is destroyed after the lock is released, and the completion's
  // captures are never destroyed under the mutex.
  ImageLoadCompletion dropped;
  std::lock_guard<std::mutex> lock(shared->mutex);
  auto found = shared->entries.find(id);
  if (found == shared->entries.end())
    return;
  Entry& entry = found->second;
  // Cancelling a load that is done or already cancelled changes nothing and is not counted.
  if (entry.state != State::kPending && entry.state != State::kCompleting)
    return;
  entry.state = State::kCancelled;
  dropped = std::move(entry.completion);
  ++shared->cancels;
}

}  // namespace image
