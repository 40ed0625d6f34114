#pragma once

#include <uv.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "native/uv/task.h"

namespace corvane::uv {

// The task list of one loop: posted from any thread, run in posting order on
// the loop thread, outside the lock. Owners that must run or discard their own
// outstanding work when they die keep a private one.
class PostQueue {
 public:
  // Loop thread.
  explicit PostQueue(uv_loop_t* loop);
  // Loop thread. Pending tasks are destroyed without running.
  ~PostQueue();

  PostQueue(const PostQueue&) = delete;
  PostQueue& operator=(const PostQueue&) = delete;

  // Any thread. Returns false (and destroys the task on the caller's thread)
  // when the queue is already closed.
  bool Post(std::unique_ptr<Task>&& task);

  template <typename Closure>
  bool Post(Closure&& closure) {
    return Post(MakeClosureTask(std::forward<Closure>(closure)));
  }

  // Posts a task that runs `closure` in place and blocks until it ran. Never
  // call it on the loop thread. Returns false when the task was destroyed
  // without running (queue closed or torn down): the caller is released
  // either way.
  template <typename Closure>
  bool PostSync(Closure&& closure) {
    auto [task, result] = MakeSyncTask(closure);
    Post(std::move(task));
    return result.get();
  }

  // A task that runs the caller's callable in place (not copied, so it may
  // capture locals by reference) and then completes the future; destroyed
  // unrun, it completes the future with false.
  template <typename Closure>
  static std::pair<std::unique_ptr<Task>, std::future<bool>> MakeSyncTask(Closure& closure) {
    auto task = std::make_unique<SyncTask<Closure>>(&closure);
    std::future<bool> result = task->done_.get_future();
    return {std::move(task), std::move(result)};
  }

  // Loop thread: takes every pending task and runs them. A task may destroy
  // the queue; the flush then touches it no more.
  void Flush();

  // Any thread: tasks not yet taken by a flush.
  size_t PendingCount() const;

  // Loop thread: room for `count` pending tasks, so a backlog up to that
  // many never grows a list.
  void Reserve(size_t count);

  // Loop thread: closes the queue and its wake handle and destroys what is
  // pending without running it. The object itself may outlive its loop; posts
  // are then refused.
  void Shutdown();

 private:
  template <typename Closure>
  class SyncTask final : public Task {
   public:
    explicit SyncTask(Closure* closure) : closure_(closure) {}
    ~SyncTask() override {
      if (!ran_) {
        done_.set_value(false);
      }
    }
    void Run() override {
      (*closure_)();
      ran_ = true;
      done_.set_value(true);
    }

    Closure* closure_;
    bool ran_ = false;
    std::promise<bool> done_;
  };

  static void OnWake(uv_async_t* handle);

  uv_async_t* wakeHandle_ = nullptr;  // guarded by mutex_
  // Posters signalling the wake handle outside the lock.
  std::atomic<int> wakers_{0};
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Task>> pending_;
  bool closed_ = false;
  // Loop thread only. The emptied list of the last flush: swapped in for the
  // next batch, so steady posting never grows a list again.
  std::vector<std::unique_ptr<Task>> spare_;
  // Loop thread only: cleared by the destructor while a flush runs.
  bool* flushAlive_ = nullptr;
};

}  // namespace corvane::uv
