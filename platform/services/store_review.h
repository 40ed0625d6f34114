#pragma once

#include <memory>
#include <mutex>

namespace services {

// The store's review prompt. There is no store here: the one implementation
// records each request (and whether it came on the main thread); the
// platform decides on its own whether a prompt shows, so nothing is
// answered. Any thread.
class StoreReview {
 public:
  virtual ~StoreReview() = default;
  virtual void requestReview() = 0;

  static std::shared_ptr<StoreReview> Shared();
  // Null restores a fresh recording instance.
  static void SetShared(std::shared_ptr<StoreReview> review);
};

class RecordingStoreReview : public StoreReview {
 public:
  void requestReview() override;
  int requests() const;
  int requestsOnMain() const;

 private:
  mutable std::mutex mutex_;
  int requests_ = 0;
  int requestsOnMain_ = 0;
};

}  // namespace services
