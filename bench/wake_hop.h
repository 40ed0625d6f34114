#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace corvane::bench {

// The cross-thread hop the thread rules impose, without the library: the
// caller fills the next slot of a preallocated ring and wakes a second
// thread asleep in its own libuv loop through a uv_async, the same wake-up a
// post costs; that thread hands every filled slot to `take`, in order.
template <typename Slot, size_t kSlots>
class WakeHop {
 public:
  explicit WakeHop(std::function<void(Slot&)> take) : take_(std::move(take)) {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &wake_, &WakeHop::OnWake);
    wake_.data = this;
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  ~WakeHop() {
    stop_ = true;
    uv_async_send(&wake_);
    thread_.join();
    uv_loop_close(&loop_);
  }
  WakeHop(const WakeHop&) = delete;
  WakeHop& operator=(const WakeHop&) = delete;

  // The caller's thread, one at a time: fill Next(), then Hand() it over.
  Slot& Next() { return slots_[head_.load(std::memory_order_relaxed) % kSlots]; }
  void Hand() {
    head_.store(head_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    uv_async_send(&wake_);
  }

 private:
  static void OnWake(uv_async_t* handle) {
    auto* hop = static_cast<WakeHop*>(handle->data);
    const uint64_t head = hop->head_.load(std::memory_order_acquire);
    for (; hop->tail_ < head; ++hop->tail_) hop->take_(hop->slots_[hop->tail_ % kSlots]);
    if (hop->stop_.load()) uv_close(reinterpret_cast<uv_handle_t*>(&hop->wake_), nullptr);
  }

  const std::function<void(Slot&)> take_;
  uv_loop_t loop_;
  uv_async_t wake_;
  std::array<Slot, kSlots> slots_{};
  std::atomic<uint64_t> head_{0};
  uint64_t tail_ = 0;  // the loop's thread
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::bench
