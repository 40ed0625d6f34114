#pragma once

#include <pthread.h>
#include <uv.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "native/core/check.h"
#include "native/uv/post_queue.h"

namespace corvane::uv {

// One libuv loop on a thread of its own, with a task queue.
class ThreadedEventLoop {
 public:
  using StartHook = std::function<void(uv_loop_t*)>;
  using StopHook = std::function<void()>;

  // Returns once the thread has created the loop and its queue.
  ThreadedEventLoop(const StartHook& startHook = {}, const StopHook& stopHook = {});
  // Stops and joins; never on the loop's own thread.
  ~ThreadedEventLoop();

  ThreadedEventLoop(const ThreadedEventLoop&) = delete;
  ThreadedEventLoop& operator=(const ThreadedEventLoop&) = delete;

  // Wakes the loop, lets the current pass finish, then joins. Any thread but
  // the loop's own; a second call does nothing.
  void Stop();

  uv_loop_t* GetLoop() const { return loop_; }
  // True only while the loop's thread runs: once it has ended, glibc may hand
  // its identity to a new thread.
  bool IsCurrentThread() const;

  // Any thread. After the loop has torn down its queue the task is destroyed
  // on the caller's thread and false is returned.
  bool Post(std::unique_ptr<Task>&& task);

  template <typename Closure>
  bool Post(Closure&& closure) {
    return Post(MakeClosureTask(std::forward<Closure>(closure)));
  }

  // Runs `closure` on the loop and waits; false when the loop dropped it.
  // Never on the loop thread.
  template <typename Closure>
  bool PostSync(Closure&& closure) {
    CORVANE_CHECK(!IsCurrentThread());
    auto [task, result] = PostQueue::MakeSyncTask(closure);
    Post(std::move(task));
    return result.get();
  }

 private:
  void Run(std::promise<void>* started);

  StartHook startHook_;
  StopHook stopHook_;
  uv_async_t* stopHandle_ = nullptr;
  std::thread thread_;
  uv_loop_t* loop_ = nullptr;
  // Created by the thread before the constructor returns; shut down by the
  // thread at teardown but kept until destruction, so posts after the stop
  // are refused rather than reaching freed memory.
  std::unique_ptr<PostQueue> queue_;
  // Set by the thread when it starts, cleared when it ends.
  std::atomic<pthread_t> threadId_{};
  std::mutex stopMutex_;
  std::mutex stopHandleMutex_;
};

// Marks the handle's socket with an IP type-of-service byte: 0xA0, or 0x60
// when the system refuses it; 0 when disabled. Returns 0, or the uv_fileno
// error when the handle has no usable descriptor.
int SetTypeOfService(uv_udp_t* handle, bool enable);

// Seam for tests: the setsockopt that SetTypeOfService uses.
using SetSockOptFunction = int (*)(int, int, int, const void*, socklen_t);
void SetSetSockOptForTesting(SetSockOptFunction function);

}  // namespace corvane::uv
