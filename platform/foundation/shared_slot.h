#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace foundation {

// The process-wide instance of a replaceable service: made by `make` on
// first use (and again after it was cleared), swapped by the host or a test.
// Any thread. Declare it as a leaked static so it outlives every user.
template <typename T>
class SharedSlot {
 public:
  using Factory = std::shared_ptr<T> (*)();
  explicit SharedSlot(Factory make) : make_(make) {}

  std::shared_ptr<T> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!value_) value_ = make_();
    return value_;
  }

  // The one held before goes at the caller's end, outside the lock: its
  // destructor may call back in.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  std::mutex mutex_;
  Factory make_;
  std::shared_ptr<T> value_;
};

}  // namespace foundation
