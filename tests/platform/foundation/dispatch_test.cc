/*
 * Tests dispatch queues against the run loop. Serial queues run posted tasks one at a time and in
 * posting order. Sync calls cross from one queue to another and onto the main queue, whose tasks
 * run only while the main run loop is turned. Delayed work follows the fake clock, and a group
 * notifies once every member has left. A global queue keeps running tasks while one of its tasks
 * is blocked. Every wait is bounded by kLimit, so a stuck queue shows up as a failed assertion
 * instead of a hung test.
 */
#include "platform/foundation/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/run_loop.h"

namespace foundation {
namespace {

using namespace std::chrono_literals;

// Upper bound for every wait in this file; the tasks themselves finish far sooner.
constexpr Duration kLimit = 10s;

// Blocks until `queue` has run everything posted before this call.
void Drain(const std::shared_ptr<Queue>& queue) {
  // The marker task is posted after everything earlier, so on a serial queue its promise is set
  // only once those tasks have run.
  std::promise<void> p;
  queue->async([&] { p.set_value(); });
  ASSERT_EQ(p.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST(DispatchTest, SerialQueueRunsInPostingOrderOneAtATime) {
  auto queue = Queue::Serial("ordering");
  std::vector<int> order;  // touched only on the queue
  // running counts tasks inside their body; a task that finds another already inside sets
  // overlapped, which would mean two tasks ran at once.
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i) {
    queue->async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      EXPECT_TRUE(queue->isCurrent());
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  Drain(queue);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  // Checked from the test thread after draining, so the queue must not report itself current here.
  EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchTest, SyncFromAnotherQueueAndOntoMain) {
  auto a = Queue::Serial("a");
  auto b = Queue::Serial("b");
  std::atomic<bool> done{false};
  int fromB = 0;
  bool mainRanOnMainThread = false;
  a->async([&] {
    // Run from a's task, the sync block must execute as b (isCurrent true, giving 7); -1 would
    // mean it ran somewhere else.
    b->sync([&] { fromB = b->isCurrent() ? 7 : -1; });
    // The main queue's task runs when the test thread turns the main loop.
    Queue::Main()->sync([&] { mainRanOnMainThread = IsMainThread(); });
    done = true;
  });
  // The main-queue sync inside a's task can only complete while this thread turns the main loop,
  // so a stays blocked until runUntil runs it.
  EXPECT_TRUE(RunLoop::Main()->runUntil([&] { return done.load(); }, kLimit));
  EXPECT_EQ(fromB, 7);
  EXPECT_TRUE(mainRanOnMainThread);
}

TEST(DispatchTest, MainQueueRunsOnTheMainLoopInEveryMode) {
  std::vector<int> seen;
  Queue::Main()->async([&] { seen.push_back(1); });
  // A task posted to the main queue runs in tracking mode as well, and the second one runs in the
  // default mode, which gives the order 1, 2.
  RunLoop::Main()->runPending(RunLoopMode::kTracking);
  Queue::Main()->async([&] { seen.push_back(2); });
  RunLoop::Main()->runPending();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  // The test body runs on the main thread, so the main queue counts as current here.
  EXPECT_TRUE(Queue::Main()->isCurrent());
}

TEST(DispatchTest, AfterHonoursTheFakeClock) {
  ScopedFakeClock clock;
  auto queue = Queue::Serial("after");
  std::vector<std::string> order;  // touched only on the queue
  queue->after(5s, [&] { order.push_back("5s"); });
  queue->after(3s, [&] { order.push_back("3s"); });
  // At four seconds the 3s task is due and the 5s task is not.
  clock.advance(4s);
  // Due work is handed over in deadline order, so once this marker ran
  // anything due before it has run too.
  std::promise<void> marker;
  queue->after(0s, [&] {
    order.push_back("marker");
    marker.set_value();
  });
  ASSERT_EQ(marker.get_future().wait_for(kLimit), std::future_status::ready);
  std::promise<void> last;
  // last falls due at 4s + 1s = 5s, the same moment as the 5s task; the expected order relies on
  // that task having run by the time last is set.
  queue->after(1s, [&] { last.set_value(); });
  clock.advance(1s);
  ASSERT_EQ(last.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"3s", "marker", "5s"}));
}

TEST(DispatchTest, AfterOnTheMainQueue) {
  ScopedFakeClock clock;
  bool ran = false;
  Queue::Main()->after(2s, [&] { ran = true; });
  // The clock has not moved, so the two-second task is not due yet.
  RunLoop::Main()->runPending();
  EXPECT_FALSE(ran);
  clock.advance(2s);
  EXPECT_TRUE(RunLoop::Main()->runUntil([&] { return ran; }, kLimit));
}

TEST(DispatchTest, GroupNotifiesOnceAllTasksLeft) {
  Group group;
  std::atomic<int> count{0};
  for (int i = 0; i < 50; ++i) {
    group.async(Queue::Global(i % 2 ? QueuePriority::kHigh : QueuePriority::kLow), [&] { ++count; });
  }
  // enter adds a member that has no task, so notify cannot fire until the matching leave.
  group.enter();  // one manual member, like a download in flight
  std::atomic<int> notifiedWith{-1};
  std::promise<void> notified;
  group.notify(Queue::Global(), [&] {
    notifiedWith = count.load();
    notified.set_value();
  });
  // A zero timeout returns false at once while the manual member is still held.
  EXPECT_FALSE(group.wait(0s));
  group.leave();
  ASSERT_EQ(notified.get_future().wait_for(kLimit), std::future_status::ready);
  // The notify block reads the count only after every async member has left, so it sees all 50
  // increments.
  EXPECT_EQ(notifiedWith, 50);
  EXPECT_TRUE(group.wait(kLimit));

  // Notify on an empty group runs at once.
  std::promise<void> empty;
  // A temporary group with no members; its notify block is expected to run without any leave.
  Group().notify(Queue::Global(), [&] { empty.set_value(); });
  EXPECT_EQ(empty.get_future().wait_for(kLimit), std::future_status::ready);
}

TEST(DispatchTest, GlobalQueueDoesNotStallBehindABlockedTask) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The blocked task captures the shared_future by value, so it stays valid after this scope; the
  // second task must still run while this one waits.
  Queue::Global()->async([released] { released.wait_for(kLimit); });
  std::promise<void> second;
  Queue::Global()->async([&] { second.set_value(); });
  EXPECT_EQ(second.get_future().wait_for(kLimit), std::future_status::ready);
  // Lets the first task return instead of holding a worker until kLimit.
  release.set_value();
}

TEST(DispatchTest, SerialQueueReleasedFromItsOwnTask) {
  std::promise<void> done;
  {
    auto queue = Queue::Serial("self-release");
    // Once the inner block closes, the task's captured copy is the only shared_ptr the test keeps;
    // reaching set_value shows the task keeps running after that copy is dropped.
    queue->async([queue, &done]() mutable {
      queue.reset();  // may be the last reference
      done.set_value();
    });
  }
  EXPECT_EQ(done.get_future().wait_for(kLimit), std::future_status::ready);
}

}  // namespace
}  // namespace foundation
