// The script thread's frame clock across the lifecycle notifications, on a
// fake clock, and under real JavaScript.
#include "app/display_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "platform/bridge/root_view.h"
#include "platform/foundation/notification_center.h"
#include "tests/app/app_test_support.h"
#include "tests/app/updater/bundle_update_fixture.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using foundation::NotificationCenter;
using foundation::RunLoop;

enum class Rate { kNone, kSecond, kFrame };

const char* Name(Rate r) {
  return r == Rate::kNone ? "none" : r == Rate::kSecond ? "1/s" : "frame rate";
}

struct Ticks {
  int count = 0;
  bool zeroStamps = true;  // every tick saw timestamp and duration 0.0
};

class DisplayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = CVNDisplayLink::displayLinkWithTarget([this](bridge::FrameClock& clock) {
      ++ticks_.count;
      if (clock.timestamp() != 0.0 || clock.duration() != 0.0) ticks_.zeroStamps = false;
    });
  }
  void TearDown() override {
    link_.reset();
    // Drop whatever the clock left on the main loop.
    RunLoop::Main()->runPending(foundation::RunLoopMode::kDefault);
  }

  // Two seconds of fake time in 10 ms steps; the tick rate seen.
  Rate Measure(Ticks* seen = nullptr) {
    ticks_ = {};
    for (int i = 0; i < 200; ++i) {
      clock_.advance(10ms);
      RunLoop::Main()->runPending(foundation::RunLoopMode::kDefault);
    }
    if (seen) *seen = ticks_;
    if (ticks_.count == 0) return Rate::kNone;
    if (ticks_.count <= 3) return Rate::kSecond;
    return ticks_.count >= 100 ? Rate::kFrame : Rate::kNone;
  }

  void Run(const std::string& step) {
    auto& center = NotificationCenter::Default();
    if (step == "attach") link_->addToRunLoop(RunLoop::Main(), foundation::RunLoopMode::kCommon);
    if (step == "detach") {
      link_->removeFromRunLoop(RunLoop::Main(), foundation::RunLoopMode::kCommon);
    }
    if (step == "pause") link_->setPaused(true);
    if (step == "resume") link_->setPaused(false);
    if (step == "bg") center.post(foundation::kApplicationDidEnterBackground);
    if (step == "fg") center.post(foundation::kApplicationWillEnterForeground);
    if (step == "invalidate") link_->invalidate();
  }

  foundation::ScopedFakeClock clock_;
  Ticks ticks_;
  std::shared_ptr<CVNDisplayLink> link_;
};

TEST_F(DisplayLinkTest, TickRateAfterEachSequence) {
  struct Case {
    const char* steps;
    Rate rate;
  } cases[] = {
      {"", Rate::kNone},                         // never attached
      {"attach", Rate::kFrame},
      {"attach pause", Rate::kNone},
      {"attach bg", Rate::kSecond},
      {"attach pause bg", Rate::kNone},          // backgrounded while paused
      {"attach pause bg resume", Rate::kSecond}, // a fresh timer in the background
      {"attach bg resume resume", Rate::kSecond},
      {"attach bg bg", Rate::kSecond},           // a second notice changes nothing
      {"attach fg", Rate::kFrame},               // no timer: nothing to switch
      {"attach bg fg", Rate::kFrame},
      {"attach bg pause fg", Rate::kNone},       // the last requested pause holds
      {"attach pause bg resume fg", Rate::kFrame},
      {"bg", Rate::kNone},                       // a timer exists but is not scheduled
      {"bg attach", Rate::kSecond},              // ... until attached: the timer, not frames
      {"attach bg detach", Rate::kNone},
      {"attach invalidate", Rate::kNone},
      {"attach bg invalidate", Rate::kNone},
      {"attach invalidate bg resume", Rate::kNone},
      {"attach bg invalidate fg", Rate::kNone},  // no re-attachment after invalidate
  };
  for (const Case& c : cases) {
    SetUp();
    std::istringstream steps(c.steps);
    for (std::string step; steps >> step;) Run(step);
    Ticks seen;
    EXPECT_EQ(Name(Measure(&seen)), std::string(Name(c.rate)))
        << "after \"" << c.steps << "\" (" << seen.count << " ticks)";
    TearDown();
  }
}

TEST_F(DisplayLinkTest, BackgroundTicksCarryZeroStampsAndForegroundOnesDoNot) {
  Run("attach");
  Ticks seen;
  ASSERT_EQ(Measure(&seen), Rate::kFrame);
  EXPECT_FALSE(seen.zeroStamps);
  EXPECT_GT(link_->duration(), 0.0);

  Run("bg");
  EXPECT_TRUE(link_->inBackgroundMode());
  EXPECT_EQ(link_->timestamp(), 0.0);
  EXPECT_EQ(link_->duration(), 0.0);
  ASSERT_EQ(Measure(&seen), Rate::kSecond);
  EXPECT_EQ(seen.count, 2);
  EXPECT_TRUE(seen.zeroStamps);
}

TEST_F(DisplayLinkTest, InvalidateReleasesTheTargetAndIgnoresNotifications) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> weak = held;
  link_ = CVNDisplayLink::displayLinkWithTarget([held](bridge::FrameClock&) {});
  held.reset();
  Run("attach");
  EXPECT_TRUE(link_->resourcesLoaded());
  link_->invalidate();
  EXPECT_FALSE(link_->resourcesLoaded());
  EXPECT_TRUE(weak.expired());
  Run("bg");
  EXPECT_FALSE(link_->inBackgroundMode());

  // Releasing the clock takes its observers away: a notice afterwards
  // reaches nothing.
  std::weak_ptr<CVNDisplayLink> gone = link_;
  link_.reset();
  EXPECT_TRUE(gone.expired());
  Run("fg");
}

TEST_F(DisplayLinkTest, FrameIntervalIsStoredOnly) {
  link_->setFrameInterval(4);
  EXPECT_EQ(link_->frameInterval(), 4);
  Run("attach");
  EXPECT_EQ(Measure(), Rate::kFrame);
}

// The script's own setInterval is served by the driver's clock.
class DisplayLinkScriptTest : public testing::BundleUpdateFixture {};

TEST_F(DisplayLinkScriptTest, ScriptIntervalFollowsTheLifecycle) {
  testing::AppTestRecorder::Clear();
  Write(resources_ / "main.jsbundle", R"JS(
setInterval(function () { NativeModules.AppTestRecorder.record({tick: 1}); }, 50);
AppRegistry.registerComponent('Corvane', function () { return function () {}; });
)JS");
  bridge::RootView::Options options;
  options.bundleURL = (resources_ / "main.jsbundle").string();
  options.moduleName = "Corvane";
  options.modules = {"AppTestRecorder"};
  options.runtime.frameClockFactory = CVNDisplayLink::Factory();
  bridge::RootView view(options);

  auto count = [] { return testing::AppTestRecorder::Entries().size(); };
  auto ticksWithin = [&](foundation::Duration span) {
    size_t before = count();
    RunLoop::Main()->runFor(span);
    return count() - before;
  };
  ASSERT_TRUE(RunLoop::Main()->runUntil([&] { return count() >= 3; }, testing::kWait));
  // Frame rate: a 50 ms interval fires many times in two seconds.
  EXPECT_GE(ticksWithin(2s), 8u);

  auto& center = NotificationCenter::Default();
  center.post(foundation::kApplicationDidEnterBackground);
  RunLoop::Main()->runFor(100ms);  // a tick already on its way may land
  // Once a second at most (1.0 s timer; one extra for the edge).
  EXPECT_LE(ticksWithin(2500ms), 3u);
  size_t before = count();
  ASSERT_TRUE(RunLoop::Main()->runUntil([&] { return count() > before; }, testing::kWait));

  center.post(foundation::kApplicationWillEnterForeground);
  EXPECT_GE(ticksWithin(2s), 8u);
  view.invalidate();
}

}  // namespace
}  // namespace cvn
