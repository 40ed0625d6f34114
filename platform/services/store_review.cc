/*
 * Holds the process-wide review prompt in a slot built once and never freed, whose factory yields
 * a RecordingStoreReview, and counts each request under one mutex, noting separately those made on
 * the main thread.
 */
#include "platform/services/store_review.h"

#include "platform/foundation/run_loop.h"
#include "platform/foundation/shared_slot.h"

namespace services {
namespace {

foundation::SharedSlot<StoreReview>& StoreReviewSlot() {
  static auto* slot = new foundation::SharedSlot<StoreReview>(
      []() -> std::shared_ptr<StoreReview> { return std::make_shared<RecordingStoreReview>(); });
  return *slot;
}

}  // namespace

std::shared_ptr<StoreReview> StoreReview::Shared() { return StoreReviewSlot().get(); }

void StoreReview::SetShared(std::shared_ptr<StoreReview> review) {
  StoreReviewSlot().exchange(std::move(review));
}

void RecordingStoreReview::requestReview() {
  // Asked before locking, so the lock covers only the counters; both change under it together, so
  // requestsOnMain never exceeds requests.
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
