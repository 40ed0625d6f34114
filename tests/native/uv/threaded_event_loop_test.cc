#include "native/uv/threaded_event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc_base/logging.h"
#include "tests/support/log_capture.h"

namespace corvane::uv {
namespace {

using namespace std::chrono_literals;

// Records events from several threads and waits for them with a bound.
class EventLog {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Notes where and whether it ran when destroyed.
struct Witness {
  Witness(EventLog* log, std::string name, const ThreadedEventLoop** loop)
      : log(log), name(std::move(name)), loop(loop) {}
  Witness(Witness&& other) noexcept
      : log(other.log), name(std::move(other.name)), loop(other.loop), ran(other.ran) {
    other.log = nullptr;
  }
  ~Witness() {
    if (log) {
      bool onLoop = *loop && (*loop)->IsCurrentThread();
      log->Add(name + (ran ? " destroyed after run" : " destroyed unrun") +
               (onLoop ? " on loop" : " off loop"));
    }
  }
  EventLog* log;
  std::string name;
  const ThreadedEventLoop** loop;
  bool ran = false;
};

TEST(ThreadedEventLoopTest, StartHookRunsBeforeFirstTaskAndIdentityIsKnown) {
  EventLog log;
  ThreadedEventLoop* self = nullptr;
  ThreadedEventLoop loop(
      [&](uv_loop_t* uvLoop) {
        std::this_thread::sleep_for(20ms);
        log.Add(uvLoop ? "start" : "start without loop");
      },
      {});
  self = &loop;
  EXPECT_FALSE(loop.IsCurrentThread());
  loop.Post([&] { log.Add(self->IsCurrentThread() ? "task on loop" : "task off loop"); });
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"start", "task on loop"}));
}

TEST(ThreadedEventLoopTest, OrderPerProducerUnderLoad) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::vector<std::vector<int>> seen(kProducers);
  std::atomic<int> total{0};
  {
    ThreadedEventLoop loop;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          loop.Post([&, p, i] {
            seen[p].push_back(i);
            ++total;
          });
        }
      });
    }
    for (auto& t : producers) t.join();
    // A task posted just before Stop still runs.
    loop.Post([&] { ++total; });
    loop.Stop();
  }
  EXPECT_EQ(total.load(), kProducers * kPerProducer + 1);
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kPerProducer));
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

TEST(ThreadedEventLoopTest, TaskPostedDuringFlushRunsInALaterPass) {
  EventLog log;
  ThreadedEventLoop loop;
  // Hold the loop so that a, b and c land in one batch.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  loop.Post([gate] { gate.wait(); });
  loop.Post([&] {
    log.Add("a");
    loop.Post([&] { log.Add("a's child"); });
  });
  loop.Post([&] { log.Add("b"); });
  loop.Post([&] { log.Add("c"); });
  release.set_value();
  ASSERT_TRUE(log.WaitFor(4));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"a", "b", "c", "a's child"}));
}

TEST(ThreadedEventLoopTest, PendingTasksAreDestroyedUnrunOnLoopAfterStopHook) {
  EventLog log;
  const ThreadedEventLoop* loopPtr = nullptr;
  std::promise<void> stopHookEntered;
  auto loop = std::make_unique<ThreadedEventLoop>(
      ThreadedEventLoop::StartHook{},
      [&] {
        log.Add("stop hook");
        // Posted by the stop hook: destroyed without running.
        const_cast<ThreadedEventLoop*>(loopPtr)->Post(
            [w = Witness(&log, "from stop hook", &loopPtr)]() mutable { w.ran = true; });
      });
  loopPtr = loop.get();

  // Block the loop until the stop request has reached it, then queue X. The
  // next pass handles the stop and still flushes X, whose own post (Y) is
  // left pending when the loop ends.
  std::promise<void> blocked;
  std::atomic<bool> stopSeen{false};
  loop->Post([&] {
    blocked.set_value();
    // The loop's wake-ups were drained before this task ran: its backend
    // becomes readable once Stop has signalled.
    pollfd backend{uv_backend_fd(loopPtr->GetLoop()), POLLIN, 0};
    stopSeen = poll(&backend, 1, 5000) == 1;
    const_cast<ThreadedEventLoop*>(loopPtr)->Post([&] {
      log.Add("X ran");
      const_cast<ThreadedEventLoop*>(loopPtr)->Post(
          [w = Witness(&log, "Y", &loopPtr)]() mutable { w.ran = true; });
    });
  });
  blocked.get_future().wait();
  std::thread stopper([&] { loop->Stop(); });
  stopper.join();
  loop.reset();
  EXPECT_TRUE(stopSeen.load());

  auto events = log.Events();
  std::sort(events.begin() + 2, events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"X ran", "stop hook",
                                              "Y destroyed unrun on loop",
                                              "from stop hook destroyed unrun on loop"}));
}

TEST(ThreadedEventLoopTest, StopTwiceAndPostAfterStopDropsOnCallerThread) {
  EventLog log;
  const ThreadedEventLoop* loopPtr = nullptr;
  ThreadedEventLoop loop;
  loopPtr = &loop;
  loop.Stop();
  loop.Stop();
  EXPECT_FALSE(loop.Post([w = Witness(&log, "after stop", &loopPtr)]() mutable { w.ran = true; }));
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"after stop destroyed unrun off loop"}));
  int value = 0;
  // Never blocks: the dropped task releases the caller.
  EXPECT_FALSE(loop.PostSync([&] { value = 1; }));
  EXPECT_EQ(value, 0);
}

// glibc hands the ended thread's identity to the next thread it creates: that
// thread must neither pass the check nor be refused the stopped loop's
// destruction.
TEST(ThreadedEventLoopTest, NoThreadIsTheLoopThreadAfterItEnded) {
  for (int i = 0; i < 5; ++i) {
    auto loop = std::make_unique<ThreadedEventLoop>();
    loop->Stop();
    bool current = true;
    std::thread later([&] {
      current = loop->IsCurrentThread();
      loop.reset();
    });
    later.join();
    EXPECT_FALSE(current);
    EXPECT_FALSE(loop);
  }
}

TEST(ThreadedEventLoopTest, PostSyncFromSeveralThreadsSeesWrites) {
  ThreadedEventLoop loop;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int local = -1;
        bool onLoop = false;
        bool ran = loop.PostSync([&] {
          local = t * 1000 + i;
          onLoop = loop.IsCurrentThread();
        });
        if (!ran || local != t * 1000 + i || !onLoop) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

// The event descriptors of this process, by /proc/self/fd.
std::vector<int> EventDescriptors() {
  std::vector<int> found;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::string(target) == "anon_inode:[eventfd]")
      found.push_back(fd);
  }
  return found;
}

// A loop stopped from a thread this one never waits for: the wake-up that
// thread wrote to the loop's event descriptor comes before the loop closes
// it, so an open here that takes the number again, and its close, are
// ordered after it. libuv closes with a raw system call and openat is not
// followed either, so under ThreadSanitizer only the loop can say so.
TEST(ThreadedEventLoopTest, ANumberItsLoopClosedIsFreeForTheNextOpen) {
  const std::vector<int> before = EventDescriptors();
  auto loop = std::make_unique<ThreadedEventLoop>();
  std::vector<int> ours = EventDescriptors();
  std::erase_if(ours, [&](int fd) { return std::count(before.begin(), before.end(), fd) > 0; });
  ASSERT_EQ(ours.size(), 1u);
  // Relaxed on purpose: nothing here orders this thread after the stopper.
  std::atomic<bool> stopped{false}, reopened{false};
  std::thread stopper([&] {
    loop->Stop();
    stopped.store(true, std::memory_order_relaxed);
    while (!reopened.load(std::memory_order_relaxed))
      std::this_thread::yield();
  });
  while (!stopped.load(std::memory_order_relaxed))
    std::this_thread::yield();
  std::vector<int> opened;
  while (opened.size() < 64 && (opened.empty() || opened.back() < ours[0]))
    opened.push_back(::openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(opened.back(), ours[0]);
  for (int fd : opened)
    ::close(fd);
  reopened.store(true, std::memory_order_relaxed);
  stopper.join();
}

TEST(PostQueueTest, PendingCountAndDestructionWithPendingWakeup) {
  EventLog log;
  const ThreadedEventLoop* loopPtr = nullptr;
  ThreadedEventLoop loop;
  loopPtr = &loop;
  PostQueue* queue = nullptr;
  loop.PostSync([&] { queue = new PostQueue(loop.GetLoop()); });

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> blocked;
  // The loop is busy in this task, which deletes the queue before the loop
  // gets to the queue's wake-up: nothing of the queue runs.
  loop.Post([gate, &blocked, &queue] {
    blocked.set_value();
    gate.wait();
    delete queue;
  });
  blocked.get_future().wait();
  queue->Post([w = Witness(&log, "one", &loopPtr)]() mutable { w.ran = true; });
  queue->Post([w = Witness(&log, "two", &loopPtr)]() mutable { w.ran = true; });
  EXPECT_EQ(queue->PendingCount(), 2u);
  release.set_value();
  loop.PostSync([] {});
  EXPECT_EQ(log.Events(), (std::vector<std::string>{"one destroyed unrun on loop",
                                                    "two destroyed unrun on loop"}));
}

// Takes WebRTC's log off stderr while it exists, restoring what was set.
class QuietStderr {
 public:
  QuietStderr() : saved_(rtc::LogMessage::GetLogToDebug()) { rtc::LogMessage::LogToDebug(rtc::LS_NONE); }
  ~QuietStderr() { rtc::LogMessage::LogToDebug(saved_); }

 private:
  const rtc::LoggingSeverity saved_;
};

TEST(PostQueueTest, PostsRacingDestructionNeverTouchAFreedHandle) {
  // Run under AddressSanitizer: a signal to a freed wake handle shows up here.
  // Every refused post logs a warning: thousands here, so they are counted
  // rather than printed.
  QuietStderr quiet;
  corvane::testing::LogCapture log(rtc::LS_WARNING);
  int refusedInAll = 0;
  ThreadedEventLoop loop;
  for (int round = 0; round < 50; ++round) {
    PostQueue* queue = nullptr;
    loop.PostSync([&] { queue = new PostQueue(loop.GetLoop()); });
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread poster([&] {
      while (!stop.load()) {
        if (!queue->Post([] {})) ++refused;
      }
    });
    std::this_thread::sleep_for(1ms);
    // Shut down first so the poster stops using the queue before it is freed.
    loop.PostSync([&] { queue->Shutdown(); });
    stop = true;
    poster.join();
    loop.PostSync([&] { delete queue; });
    refusedInAll += refused.load();
  }
  EXPECT_EQ(log.Count("PostQueue: loop has stopped, dropping posted task"), static_cast<size_t>(refusedInAll));
}

// The flush keeps its emptied list for the next batch, but never after a task
// of the batch destroyed the queue.
TEST(PostQueueTest, ATaskMayDestroyItsQueue) {
  ThreadedEventLoop loop;
  PostQueue* queue = nullptr;
  loop.PostSync([&] { queue = new PostQueue(loop.GetLoop()); });
  std::promise<void> done;
  queue->Post([&] {
    delete queue;
    queue = nullptr;
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(loop.PostSync([] {}));
}

TEST(PostQueueTest, BatchRunningIsNotCounted) {
  ThreadedEventLoop loop;
  PostQueue* queue = nullptr;
  loop.PostSync([&] { queue = new PostQueue(loop.GetLoop()); });
  std::promise<size_t> countDuringRun;
  queue->Post([&] { countDuringRun.set_value(queue->PendingCount()); });
  EXPECT_EQ(countDuringRun.get_future().get(), 0u);
  loop.PostSync([&] { delete queue; });
}

}  // namespace
}  // namespace corvane::uv
