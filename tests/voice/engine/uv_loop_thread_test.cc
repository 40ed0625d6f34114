#include "voice/engine/uv_loop_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/task_queue/task_queue_base.h"
#include "native/uv/threaded_event_loop.h"
#include "rtc_base/event.h"
#include "rtc_base/task_utils/repeating_task.h"
#include "rtc_base/time_utils.h"

namespace corvane::media {
namespace {

constexpr webrtc::TimeDelta kBound = webrtc::TimeDelta::Seconds(10);

// The worker loop with the bridge registered as its WebRTC thread, and a
// record of what ran where.
class UvLoopThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::make_unique<uv::ThreadedEventLoop>();
    ASSERT_TRUE(loop_->PostSync([this] {
      bridge_ = std::make_unique<UvLoopThread>(loop_->GetLoop());
      rtc::ThreadManager::Instance()->SetCurrentThread(bridge_.get());
    }));
  }

  void TearDown() override {
    if (bridge_)
      DestroyBridge();
    loop_.reset();
  }

  void DestroyBridge() {
    ASSERT_TRUE(loop_->PostSync([this] { bridge_.reset(); }));
  }

  // Appends `entry`, checking that it runs on the loop with the bridge as
  // WebRTC's current thread.
  void Record(const std::string& entry) {
    std::lock_guard lock(mutex_);
    if (!loop_->IsCurrentThread() || rtc::Thread::Current() != bridge_.get() ||
        webrtc::TaskQueueBase::Current() != bridge_.get()) {
      log_.push_back("wrong thread: " + entry);
    } else {
      log_.push_back(entry);
    }
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  // Every test blocks here, bounded, until the loop has run what it expects.
  void WaitFor(rtc::Event& done) { ASSERT_TRUE(done.Wait(kBound)); }

  std::unique_ptr<uv::ThreadedEventLoop> loop_;
  std::unique_ptr<UvLoopThread> bridge_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(UvLoopThreadTest, PostsFromAnotherThreadRunInOrderBetweenLoopTasks) {
  // Hold the loop so that all posts arrive before it wakes.
  rtc::Event release;
  rtc::Event done;
  rtc::Event loopDone;
  loop_->Post([&] { release.Wait(kBound); });
  std::thread poster([&] {
    for (int i = 1; i <= 3; ++i) {
      bridge_->PostTask([this, i] { Record("webrtc " + std::to_string(i)); });
      loop_->Post([this, i] { Record("loop " + std::to_string(i)); });
    }
    loop_->Post([&] { loopDone.Set(); });
    bridge_->PostTask([&] {
      // A post from inside a task is not lost.
      bridge_->PostTask([&] {
        Record("webrtc inner");
        done.Set();
      });
    });
  });
  poster.join();
  release.Set();
  WaitFor(done);
  WaitFor(loopDone);

  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 7u);
  auto position = [&](const std::string& entry) {
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  for (const std::string& entry : log)
    EXPECT_EQ(entry.find("wrong"), std::string::npos) << entry;
  EXPECT_LT(position("webrtc 1"), position("webrtc 2"));
  EXPECT_LT(position("webrtc 2"), position("webrtc 3"));
  EXPECT_LT(position("webrtc 3"), position("webrtc inner"));
  EXPECT_LT(position("loop 1"), position("loop 2"));
  EXPECT_LT(position("loop 2"), position("loop 3"));
}

TEST_F(UvLoopThreadTest, TaskThatKeepsPostingDoesNotStarveTheLoop) {
  // Runs on the loop only; the loop's own task must get its turn to stop it.
  bool stop = false;
  rtc::Event done;
  std::function<void()> again = [&] {
    if (stop) {
      done.Set();
      return;
    }
    bridge_->PostTask([&] { again(); });
  };
  bridge_->PostTask([&] {
    again();
    loop_->Post([&] { stop = true; });
  });
  WaitFor(done);
  DestroyBridge();  // the last task may still be returning
}

TEST_F(UvLoopThreadTest, DelayedPostsWakeTheLoopWhenDue) {
  rtc::Event done;
  int64_t postedAtMs = rtc::TimeMillis();
  int64_t firstRanAtMs = 0;
  int64_t secondRanAtMs = 0;
  std::thread poster([&] {
    // Nothing else is posted: only the bridge's timer can run these.
    bridge_->PostDelayedTask(
        [&] {
          secondRanAtMs = rtc::TimeMillis();
          Record("after 60 ms");
          done.Set();
        },
        webrtc::TimeDelta::Millis(60));
    bridge_->PostDelayedTask(
        [&] {
          firstRanAtMs = rtc::TimeMillis();
          Record("after 20 ms");
        },
        webrtc::TimeDelta::Millis(20));
  });
  poster.join();
  WaitFor(done);

  EXPECT_EQ(Log(), (std::vector<std::string>{"after 20 ms", "after 60 ms"}));
  EXPECT_GE(firstRanAtMs - postedAtMs, 20);
  EXPECT_GE(secondRanAtMs - postedAtMs, 60);
}

TEST_F(UvLoopThreadTest, RepeatingTaskKeepsRunning) {
  rtc::Event done;
  int runs = 0;
  webrtc::RepeatingTaskHandle handle;
  ASSERT_TRUE(loop_->PostSync([&] {
    handle = webrtc::RepeatingTaskHandle::Start(bridge_.get(), [&] {
      Record("tick");
      if (++runs == 3)
        done.Set();
      return webrtc::TimeDelta::Millis(5);
    });
  }));
  WaitFor(done);
  ASSERT_TRUE(loop_->PostSync([&] { handle.Stop(); }));
  // A slow test thread may let one more tick in before the stop.
  std::vector<std::string> log = Log();
  EXPECT_GE(log.size(), 3u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "tick"),
            static_cast<long>(log.size()));
}

TEST_F(UvLoopThreadTest, BlockingCallsRunOnTheLoop) {
  // From another thread onto the loop.
  std::string result;
  std::thread caller([&] {
    result = bridge_->BlockingCall([this] {
      Record("blocking");
      return std::string("from the loop");
    });
  });
  caller.join();
  EXPECT_EQ(result, "from the loop");
  EXPECT_EQ(Log(), (std::vector<std::string>{"blocking"}));
  EXPECT_EQ(bridge_->BlockingWaits(), 0u);  // only a wait on the loop counts

  // From the loop onto another WebRTC thread, which wakes the loop when done.
  std::unique_ptr<rtc::Thread> other = rtc::Thread::Create();
  ASSERT_TRUE(other->Start());
  int answer = 0;
  ASSERT_TRUE(loop_->PostSync([&] {
    answer = other->BlockingCall([&] {
      // The loop waits until this returns; hold on until it has begun to.
      for (int i = 0; i < 10000 && bridge_->BlockingWaits() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return other->IsCurrent() ? 42 : -1;
    });
  }));
  EXPECT_EQ(answer, 42);
  // Allowed, but counted: the loop stood still meanwhile.
  EXPECT_GE(bridge_->BlockingWaits(), 1u);
  other->Stop();
}

TEST_F(UvLoopThreadTest, TeardownLeavesNoRegistrationAndDropsPendingTasks) {
  auto pending = std::make_shared<int>(0);
  std::weak_ptr<int> watch = pending;
  const rtc::Thread* old = bridge_.get();
  ASSERT_TRUE(loop_->PostSync([&, task = std::move(pending)]() mutable {
    bridge_->PostDelayedTask([task = std::move(task)] { ++*task; },
                             webrtc::TimeDelta::Seconds(60));
  }));
  DestroyBridge();
  EXPECT_TRUE(watch.expired());  // destroyed without running

  bool registryClear = false;
  const rtc::Thread* wrapped = nullptr;
  ASSERT_TRUE(loop_->PostSync([&] {
    registryClear = rtc::Thread::Current() == nullptr &&
                    webrtc::TaskQueueBase::Current() == nullptr;
    // WebRTC asked for the current thread afterwards gets a new one.
    wrapped = rtc::ThreadManager::Instance()->WrapCurrentThread();
    rtc::ThreadManager::Instance()->UnwrapCurrentThread();
  }));
  EXPECT_TRUE(registryClear);
  EXPECT_NE(wrapped, nullptr);
  EXPECT_NE(wrapped, old);
}

}  // namespace
}  // namespace corvane::media
