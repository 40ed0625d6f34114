#include "platform/services/store_review.h"

#include "platform/foundation/run_loop.h"

namespace services {
namespace {

std::mutex& SharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<StoreReview>& SharedReview() {
  static auto* review = new std::shared_ptr<StoreReview>(std::make_shared<RecordingStoreReview>());
  return *review;
}

}  // namespace

std::shared_ptr<StoreReview> StoreReview::Shared() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  return SharedReview();
}

void StoreReview::SetShared(std::shared_ptr<StoreReview> review) {
  std::lock_guard<std::mutex> lock(SharedMutex());
  SharedReview() = review ? std::move(review) : std::make_shared<RecordingStoreReview>();
}

void RecordingStoreReview::requestReview() {
  bool onMain = foundation::IsMainThread();
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_;
  if (onMain) ++requestsOnMain_;
}

int RecordingStoreReview::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

int RecordingStoreReview::requestsOnMain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestsOnMain_;
}

}  // namespace services
