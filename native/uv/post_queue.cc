#include "native/uv/post_queue.h"

#include <thread>
#include <utility>

#include "native/core/check.h"
#include "rtc_base/logging.h"

namespace corvane::uv {

PostQueue::PostQueue(uv_loop_t* loop) {
  CORVANE_CHECK(loop);
  wakeHandle_ = new uv_async_t;
  uv_async_init(loop, wakeHandle_, &PostQueue::OnWake);
  wakeHandle_->data = this;
}

PostQueue::~PostQueue() {
  if (flushAlive_) *flushAlive_ = false;
  Shutdown();
}

void PostQueue::Shutdown() {
  std::vector<std::unique_ptr<Task>> dropped;
  uv_async_t* handle = nullptr;
  {
    // Clearing the handle under the mutex means a racing Post either signals
    // it before this point or sees it gone, never a freed handle.
    std::lock_guard<std::mutex> lock(mutex_);
    handle = wakeHandle_;
    wakeHandle_ = nullptr;
    closed_ = true;
    dropped.swap(pending_);
  }
  if (handle) {
    // A poster that took the handle before it was cleared may still be
    // signalling it.
    while (wakers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    handle->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) {
      delete reinterpret_cast<uv_async_t*>(h);
    });
  }
  // Destroyed without running, outside the lock: a task's destructor may post.
  dropped.clear();
}

bool PostQueue::Post(std::unique_ptr<Task>&& task) {
  CORVANE_CHECK(task);
  uv_async_t* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) {
      // A non-empty list already has a wake-up on its way, and the flush it
      // brings takes the whole list: signal only the first post of a batch.
      if (pending_.empty() && wakeHandle_) {
        wake = wakeHandle_;
        wakers_.fetch_add(1, std::memory_order_relaxed);
      }
      pending_.push_back(std::move(task));
    }
  }
  if (!task) {
    // The syscall outside the lock, so no other poster waits behind it;
    // Shutdown keeps the handle open until every such wake is done.
    if (wake) {
      uv_async_send(wake);
      wakers_.fetch_sub(1, std::memory_order_release);
    }
    return true;
  }
  RTC_LOG(LS_WARNING) << "PostQueue: loop has stopped, dropping posted task";
  task.reset();
  return false;
}

void PostQueue::Flush() {
  std::vector<std::unique_ptr<Task>> batch = std::move(spare_);
  batch.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(pending_);
  }
  bool alive = true;
  bool* outer = std::exchange(flushAlive_, &alive);
  for (auto& task : batch) {
    task->Run();
  }
  // Last posted first, as locals unwind: a later task may refer to what an
  // earlier one captured.
  while (!batch.empty()) {
    batch.pop_back();
  }
  if (!alive) {
    // A task destroyed the queue; tell an enclosing flush as well.
    if (outer) *outer = false;
    return;
  }
  flushAlive_ = outer;
  spare_ = std::move(batch);
}

void PostQueue::Reserve(size_t count) {
  spare_.reserve(count);
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.reserve(count);
}

size_t PostQueue::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

void PostQueue::OnWake(uv_async_t* handle) {
  if (auto* queue = static_cast<PostQueue*>(handle->data)) {
    queue->Flush();
  }
}

}  // namespace corvane::uv
