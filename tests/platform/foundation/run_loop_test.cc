/*
 * Tests the main run loop under a fake clock, so time moves only through advance. It covers
 * repeating and one-shot timers, invalidation inside a callback, clamping of intervals and second
 * counts, and skipped firings after a stall. Further tests check how modes select timers and
 * tasks, wakeups and stops from other threads, timers on a worker thread's loop, and frame
 * sources. The fixture invalidates every timer added through Add in TearDown, so none fires in a
 * later test on the shared main loop.
 */
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

namespace foundation {
namespace {

using namespace std::chrono_literals;

constexpr Duration kRunLoopLimit = 10s;

class RunLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& t : timers_) t->invalidate();
  }
  // Creates a timer, schedules it on the main loop in the given mode and keeps it for TearDown.
  std::shared_ptr<Timer> Add(Duration interval, bool repeats, Timer::Callback cb,
                             RunLoopMode mode = RunLoopMode::kDefault) {
    auto t = Timer::Create(interval, repeats, std::move(cb));
    RunLoop::Main()->addTimer(t, mode);
    timers_.push_back(t);
    return t;
  }
  ScopedFakeClock clock_;
  std::shared_ptr<RunLoop> main_ = RunLoop::Main();
  std::vector<std::shared_ptr<Timer>> timers_;
};

TEST_F(RunLoopTest, RepeatingAndOneShotTimers) {
  int repeating = 0, once = 0;
  Add(1s, true, [&](Timer&) { ++repeating; });
  auto single = Add(1s, false, [&](Timer&) { ++once; });
  // Nothing fires before the clock moves.
  main_->runPending();
  EXPECT_EQ(repeating, 0);
  clock_.advance(1s);
  main_->runPending();
  clock_.advance(1s);
  main_->runPending();
  EXPECT_EQ(repeating, 2);
  EXPECT_EQ(once, 1);
  // A one-shot timer becomes invalid after its single firing.
  EXPECT_FALSE(single->isValid());
}

TEST_F(RunLoopTest, InvalidateFromInsideTheCallback) {
  int fired = 0;
  Add(1s, true, [&](Timer& t) {
    ++fired;
    t.invalidate();
  });
  for (int i = 0; i < 3; ++i) {
    clock_.advance(1s);
    main_->runPending();
  }
  // Invalidating inside the callback stops all later firings even though three intervals pass.
  EXPECT_EQ(fired, 1);
}

TEST_F(RunLoopTest, NonPositiveIntervalsBecomeTheMinimum) {
  // Zero, negative and 1 ns all come back as Timer::kMinimumInterval.
  for (Duration d : {Duration::zero(), Duration(-5s), Duration(1ns)}) {
    EXPECT_EQ(Timer::Create(d, true, nullptr)->interval(), Timer::kMinimumInterval);
  }
  // NaN and negative seconds become zero and 1.5 becomes 1500 ms; a huge count still compares
  // greater than a year.
  EXPECT_EQ(SecondsToDuration(std::nan("")), Duration::zero());
  EXPECT_EQ(SecondsToDuration(-1), Duration::zero());
  EXPECT_EQ(SecondsToDuration(1.5), Duration(1500ms));
  EXPECT_GT(SecondsToDuration(1e300), Duration(24h * 365));
}

TEST_F(RunLoopTest, MissedFiringsAfterAStallAreSkipped) {
  int fired = 0;
  auto t = Add(1s, true, [&](Timer&) { ++fired; });
  // The first fire date is one interval after creation.
  TimePoint start = t->fireDate() - 1s;
  // At 10.5 s the timer fires once rather than eleven times, and its next date is start + 11 s,
  // the next whole interval after now.
  clock_.advance(10500ms);  // ten firings missed
  main_->runPending();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(t->fireDate(), start + 11s);
  // Now at 10.999 s, just short of the next firing; 1 ms more reaches it.
  clock_.advance(499ms);
  main_->runPending();
  EXPECT_EQ(fired, 1);
  clock_.advance(1ms);
  main_->runPending();
  EXPECT_EQ(fired, 2);
}

TEST_F(RunLoopTest, ModesSelectTimersAndTasks) {
  int defaultOnly = 0, common = 0, tracking = 0;
  Add(1s, true, [&](Timer&) { ++defaultOnly; });
  Add(1s, true, [&](Timer&) { ++common; }, RunLoopMode::kCommon);
  Add(1s, true, [&](Timer&) { ++tracking; }, RunLoopMode::kTracking);
  clock_.advance(1s);
  // kCommon timers run in tracking mode as well, so the common and tracking timers fire here but
  // the default-only one does not.
  main_->runPending(RunLoopMode::kTracking);
  EXPECT_EQ(defaultOnly, 0);
  EXPECT_EQ(common, 1);
  EXPECT_EQ(tracking, 1);
  // The common timer already fired at this time and is not due again.
  main_->runPending(RunLoopMode::kDefault);
  EXPECT_EQ(defaultOnly, 1);
  EXPECT_EQ(common, 1);

  bool task = false;
  RunLoopMode seen = RunLoopMode::kCommon;
  // A task posted for the default mode waits through the tracking run, and currentMode reports
  // default while it runs.
  main_->perform([&] { task = true; seen = RunLoop::Main()->currentMode(); }, RunLoopMode::kDefault);
  main_->runPending(RunLoopMode::kTracking);
  EXPECT_FALSE(task);
  main_->runPending(RunLoopMode::kDefault);
  EXPECT_TRUE(task);
  EXPECT_EQ(seen, RunLoopMode::kDefault);
}

TEST_F(RunLoopTest, RemovingATimerFromOneModeKeepsTheOther) {
  int fired = 0;
  auto t = Add(1s, true, [&](Timer&) { ++fired; }, RunLoopMode::kCommon);
  // Removing the timer from the default mode leaves its tracking registration from kCommon.
  main_->removeTimer(t, RunLoopMode::kDefault);
  clock_.advance(1s);
  main_->runPending(RunLoopMode::kDefault);
  EXPECT_EQ(fired, 0);
  main_->runPending(RunLoopMode::kTracking);
  EXPECT_EQ(fired, 1);
  // An invalidated timer cannot be added again.
  t->invalidate();
  // An invalidated timer is not scheduled again, so later advances do not fire it.
  main_->addTimer(t, RunLoopMode::kDefault);
  clock_.advance(1s);
  main_->runPending();
  EXPECT_EQ(fired, 1);
}

TEST_F(RunLoopTest, RunUntilWakesForAFakeClockAdvanceOnAnotherThread) {
  bool fired = false;
  Add(3s, false, [&](Timer&) { fired = true; });
  std::thread advancer([&] { clock_.advance(3s); });
  // runUntil returns once the timer has fired, so advancing the fake clock from the other thread
  // has to wake the waiting loop.
  EXPECT_TRUE(main_->runUntil([&] { return fired; }, kRunLoopLimit));
  advancer.join();
}

TEST_F(RunLoopTest, StopEndsTheRunFromAnotherThread) {
  std::thread stopper([&] { main_->stop(); });
  main_->runFor(kRunLoopLimit);  // returns long before the limit
  stopper.join();
}

TEST_F(RunLoopTest, TimersAddedFromAnyThreadFireOnTheLoopsThread) {
  std::promise<std::shared_ptr<RunLoop>> loopPromise;
  std::atomic<bool> fired{false};
  std::atomic<bool> onLoopThread{false};
  std::thread worker([&] {
    // On a new thread Current gives that thread's own loop, not the main one.
    auto loop = RunLoop::Current();
    EXPECT_FALSE(loop == RunLoop::Main());
    loopPromise.set_value(loop);
    // The worker turns its loop until the timer added below has fired.
    loop->runUntil([&] { return fired.load(); }, kRunLoopLimit);
  });
  auto loop = loopPromise.get_future().get();
  auto timer = Timer::Create(1s, false, [&](Timer&) {
    onLoopThread = loop->isCurrent();
    fired = true;
  });
  // The timer is added from the test thread but must fire on the worker's loop, where isCurrent is
  // true.
  loop->addTimer(timer, RunLoopMode::kDefault);
  clock_.advance(1s);
  worker.join();
  EXPECT_TRUE(fired);
  EXPECT_TRUE(onLoopThread);
}

TEST_F(RunLoopTest, FrameSourceTicksPausesAndInvalidates) {
  int ticks = 0;
  double stamp = -1, duration = -1;
  auto source = FrameSource::Create([&](FrameSource& s) {
    ++ticks;
    stamp = s.timestamp();
    duration = s.duration();
  });
  clock_.advance(FrameSource::kFrameInterval);
  main_->runPending();
  EXPECT_EQ(ticks, 0);  // not attached yet

  source->addToRunLoop(main_, RunLoopMode::kCommon);
  clock_.advance(FrameSource::kFrameInterval);
  // A source attached in kCommon ticks in tracking mode; its timestamp is the fake now in seconds,
  // and its duration is about 1/60 s.
  main_->runPending(RunLoopMode::kTracking);
  EXPECT_EQ(ticks, 1);
  EXPECT_DOUBLE_EQ(stamp, DurationToSeconds(Now().time_since_epoch()));
  EXPECT_NEAR(duration, 1.0 / 60, 1e-6);

  // While paused, three intervals pass with no tick; after resuming, the next interval ticks
  // again.
  source->setPaused(true);
  clock_.advance(FrameSource::kFrameInterval * 3);
  main_->runPending();
  EXPECT_EQ(ticks, 1);
  source->setPaused(false);
  clock_.advance(FrameSource::kFrameInterval);
  main_->runPending();
  EXPECT_EQ(ticks, 2);

  // A removed source stops ticking, and one invalidated right after being added again never ticks.
  source->removeFromRunLoop(main_, RunLoopMode::kCommon);
  clock_.advance(FrameSource::kFrameInterval);
  main_->runPending();
  EXPECT_EQ(ticks, 2);
  source->addToRunLoop(main_, RunLoopMode::kDefault);
  source->invalidate();
  clock_.advance(FrameSource::kFrameInterval);
  main_->runPending();
  EXPECT_EQ(ticks, 2);
}

}  // namespace
}  // namespace foundation
