/*
 * Implements the dispatch queues and groups. The main queue hands tasks to the main run loop. Each
 * serial queue runs its tasks in order on one thread, started on the first post. Each of the four
 * global queues runs tasks on a pool of detached threads that grows up to a cap. A thread-local
 * pointer, set while a worker loop runs, lets isCurrent tell which queue the caller is on. Delayed
 * tasks go through one scheduler thread that sleeps until the earliest deadline and then posts to
 * the target queue.
 */
#include "platform/foundation/dispatch.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

namespace foundation {
namespace {

// Null on any thread not inside a serial or global worker loop; the main queue checks the main
// thread instead.
thread_local const Queue* tCurrentQueue = nullptr;

class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const Queue* q) : previous_(tCurrentQueue) { tCurrentQueue = q; }
  ~CurrentQueueScope() { tCurrentQueue = previous_; }

 private:
  const Queue* previous_;
};

// Posts through `post` and blocks until the task has run.
void PostAndWait(const std::function<void(Task)>& post, Task task) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The posted lambda holds the caller's locals by reference; that holds only because
  // finished.wait() keeps this frame alive until set_value has run.
  post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

class MainQueue : public Queue {
 public:
  const std::string& label() const override { return label_; }
  void async(Task task) override { RunLoop::Main()->perform(std::move(task), RunLoopMode::kCommon); }
  void sync(Task task) override {
    // From the main thread this would post to the run loop it is blocking, so it is a fatal check.
    FOUNDATION_CHECK(!IsMainThread());
    PostAndWait([this](Task t) { async(std::move(t)); }, std::move(task));
  }
  bool isCurrent() const override { return IsMainThread(); }

 private:
  const std::string label_ = "main";
};

class SerialQueue : public Queue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {}

  ~SerialQueue() override {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Setting closing lets Run drain the tasks still queued and then return, so the join below
      // ends.
      state_->closing = true;
      state_->cv.notify_all();
      thread = std::move(state_->thread);
    }
    if (!thread.joinable()) return;
    // Released by its own last task: the thread ends by itself.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

  const std::string& label() const override { return label_; }

  void async(Task task) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    // The worker returns only once closing is set, so after the first post the thread stays
    // joinable and is never started twice.
    if (!state_->thread.joinable()) {
      // The worker shares State so that State outlives the queue object; `self` serves only as the
      // identity stored in tCurrentQueue.
      state_->thread = std::thread([state = state_, self = this] { Run(state, self); });
    }
    state_->cv.notify_all();
  }

  void sync(Task task) override {
    FOUNDATION_CHECK(!isCurrent());
    PostAndWait([this](Task t) { async(std::move(t)); }, std::move(task));
  }

  bool isCurrent() const override { return tCurrentQueue == this; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks;
    bool closing = false;
    std::thread thread;
  };

  // Drains every task posted before the queue closed, then ends.
  static void Run(std::shared_ptr<State> state, const Queue* self) {
    CurrentQueueScope scope(self);
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
      state->cv.wait(lock, [&] { return !state->tasks.empty() || state->closing; });
      // Reached empty only when closing, so every task posted before the close still runs.
      if (state->tasks.empty()) return;
      Task task = std::move(state->tasks.front());
      state->tasks.pop_front();
      lock.unlock();
      task();
      // Destroys the task's captures before relocking: if they held the last reference to this
      // queue, the destructor locks the same mutex and would deadlock otherwise.
      task = nullptr;
      lock.lock();
    }
  }

  const std::string label_;
  std::shared_ptr<State> state_;
};

// Threads grow on demand (a task never waits behind a blocked one while the
// pool is below its cap) and stay for the life of the process.
class GlobalQueue : public Queue {
 public:
  explicit GlobalQueue(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  void async(Task task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    // Idle threads that have not woken yet are already promised to earlier
    // tasks, so compare with the whole backlog.
    if (tasks_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      // Detached and never stopped; `this` stays valid because the global queues are never
      // destroyed.
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
  }

  void sync(Task task) override {
    PostAndWait([this](Task t) { async(std::move(t)); }, std::move(task));
  }

  bool isCurrent() const override { return tCurrentQueue == this; }

 private:
  static constexpr int kMaxThreads = 16;

  void Run() {
    CurrentQueueScope scope(this);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // idle_ counts only threads parked in the wait, not threads that were woken but have not yet
      // taken a task.
      ++idle_;
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      --idle_;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  size_t idle_ = 0;
  int threads_ = 0;
};

// One thread holds every pending `after` and hands each task to its queue
// when its deadline passes on the current clock.
class AfterScheduler {
 public:
  static AfterScheduler& Get() {
    // Never destroyed, so the scheduler thread never outlives its object.
    static auto* scheduler = new AfterScheduler();
    return *scheduler;
  }

  void add(TimePoint deadline, std::shared_ptr<Queue> queue, Task task) {
    std::lock_guard<std::mutex> lock(mutex_);
    // next_ breaks ties, so entries with equal deadlines post in the order they were added.
    pending_.push(Entry{deadline, next_++, std::move(queue), std::move(task)});
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // Makes Run look at the top again, since the new entry may have the earliest deadline.
    wake_ = true;
    cv_.notify_all();
  }

 private:
  struct Entry {
    TimePoint deadline;
    uint64_t order;
    std::shared_ptr<Queue> queue;
    Task task;
    bool operator>(const Entry& o) const {
      return deadline != o.deadline ? deadline > o.deadline : order > o.order;
    }
  };

  AfterScheduler() {
    // The registered callback wakes Run so that it measures its wait again against CurrentClock().
    AddClockWaker([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_ = true;
      cv_.notify_all();
    });
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Cleared before each decision; an add or clock wake during the unlocked post sets it again,
      // so the next wait returns at once.
      wake_ = false;
      if (pending_.empty()) {
        cv_.wait(lock, [&] { return wake_; });
        continue;
      }
      std::shared_ptr<Clock> clock = CurrentClock();
      if (pending_.top().deadline <= clock->now()) {
        // The top is moved out through const_cast and popped at once, so the moved-from entry is
        // never compared.
        Entry e = std::move(const_cast<Entry&>(pending_.top()));
        pending_.pop();
        lock.unlock();
        e.queue->async(std::move(e.task));
        // Drops the queue reference before relocking, so a serial queue's destructor, which may
        // join its thread, runs without this mutex held.
        e.queue.reset();
        lock.lock();
        continue;
      }
      std::optional<Duration> delay = clock->realDelayUntil(pending_.top().deadline);
      if (delay) {
        cv_.wait_for(lock, *delay, [&] { return wake_; });
      } else {
        // With no real delay to wait for, sleeps until an add or the clock waker sets wake_.
        cv_.wait(lock, [&] { return wake_; });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool wake_ = false;
  uint64_t next_ = 0;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> pending_;
  std::thread thread_;
};

struct GlobalQueues {
  // Indexed by QueuePriority: kHigh is 0 and kBackground is 3.
  std::shared_ptr<Queue> queues[4] = {
      std::make_shared<GlobalQueue>("global.high"), std::make_shared<GlobalQueue>("global.default"),
      std::make_shared<GlobalQueue>("global.low"), std::make_shared<GlobalQueue>("global.background")};
};

}  // namespace

std::shared_ptr<Queue> Queue::Main() {
  static auto* main = new std::shared_ptr<Queue>(std::make_shared<MainQueue>());
  return *main;
}

std::shared_ptr<Queue> Queue::Serial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

std::shared_ptr<Queue> Queue::Global(QueuePriority priority) {
  static auto* globals = new GlobalQueues();
  return globals->queues[static_cast<int>(priority)];
}

void Queue::after(Duration delay, Task task) {
  // A negative delay is clamped to zero; shared_from_this needs a shared_ptr owner, which every
  // factory here provides.
  AfterScheduler::Get().add(Now() + std::max(delay, Duration::zero()), shared_from_this(),
                            std::move(task));
}

struct Group::State {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t count = 0;
  std::vector<std::pair<std::shared_ptr<Queue>, Task>> notifies;
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->count;
}

void Group::leave() {
  std::vector<std::pair<std::shared_ptr<Queue>, Task>> notifies;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    FOUNDATION_CHECK(state_->count > 0);
    // Only the leave that brings the count to zero takes the stored notifies.
    if (--state_->count > 0) return;
    notifies.swap(state_->notifies);
    state_->cv.notify_all();
  }
  // Posted outside the lock, so a notify task may use this group again.
  for (auto& [queue, task] : notifies) queue->async(std::move(task));
}

void Group::async(const std::shared_ptr<Queue>& queue, Task task) {
  enter();
  // The copy shares state_, keeping the count alive until the task has left.
  Group self = *this;
  queue->async([self, task = std::move(task)]() mutable {
    task();
    self.leave();
  });
}

void Group::notify(const std::shared_ptr<Queue>& queue, Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifies.emplace_back(queue, std::move(task));
      return;
    }
  }
  queue->async(std::move(task));
}

bool Group::wait(Duration limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The predicate is checked again at timeout, so a group that empties just then still returns
  // true.
  return state_->cv.wait_for(lock, limit, [&] { return state_->count == 0; });
}

}  // namespace foundation
