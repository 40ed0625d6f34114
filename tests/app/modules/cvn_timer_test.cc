// "CVNTimer" driven as the script would, on a fake clock.
#include "app/modules/cvn_timer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using bridge::ScriptDriver;
using foundation::RunLoop;
using foundation::RunLoopMode;
using foundation::Value;

constexpr foundation::Duration kTimerLimit = 20s;

class CVNTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = bridge::Bridge::Create({"", Value(), {"CVNTimer"}});
    bridge_->start();
    driver_ = ScriptDriver::Attach(bridge_);
    module_ = bridge_->moduleAs<CVNTimer>("CVNTimer");
    ASSERT_TRUE(module_);
    driver_->addListener("CVNTimer", "CVNTimer");
  }
  void TearDown() override {
    if (!bridge_->isValid()) return;
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kTimerLimit));
  }

  // Makes a call and lets the main queue run it.
  void Call(const char* method, const char* argsJson) {
    ASSERT_TRUE(driver_->callJson("CVNTimer", method, argsJson));
    RunLoop::Main()->runPending();
  }
  // Moves fake time in steps of `step`, letting the main loop run after each.
  void Advance(foundation::Duration total, foundation::Duration step,
               RunLoopMode mode = RunLoopMode::kDefault) {
    for (foundation::Duration t{}; t < total; t += step) {
      clock_.advance(step);
      RunLoop::Main()->runPending(mode);
    }
  }
  std::vector<Value> Keys() {
    RunLoop::Main()->runPending();
    std::vector<Value> keys;
    for (const auto& r : driver_->records()) {
      if (r.kind == ScriptDriver::Record::Kind::kEvent && r.name == "CVNTimer") {
        keys.push_back(r.payload);
      }
    }
    return keys;
  }

  foundation::ScopedFakeClock clock_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<ScriptDriver> driver_;
  std::shared_ptr<CVNTimer> module_;
};

TEST_F(CVNTimerTest, IntervalFromDelay) {
  const double kMinimum = foundation::DurationToSeconds(foundation::Timer::kMinimumInterval);
  struct Case {
    double delay;
    double interval;  // of the running timer
  } cases[] = {
      {1500, 1.5},
      {16.7, 0.016700001433491707},  // single precision, widened
      {0, kMinimum},                 // the timer's own smallest interval
      {-5, kMinimum},
      {-std::numeric_limits<double>::infinity(), kMinimum},
      {std::numeric_limits<double>::quiet_NaN(), kMinimum},
      {std::numeric_limits<double>::infinity(), CVNTimer::kMaximumInterval},
      {1e300, CVNTimer::kMaximumInterval},  // beyond float: infinity, held
  };
  for (const Case& c : cases) {
    module_->setInterval(1, c.delay);
    auto timer = module_->timerForKey(1);
    ASSERT_TRUE(timer) << c.delay;
    EXPECT_NEAR(foundation::DurationToSeconds(timer->interval()), c.interval, 1e-9) << c.delay;
  }
  EXPECT_EQ(CVNTimer::IntervalForDelay(16.7), 0.016700001433491707);
}

TEST_F(CVNTimerTest, TicksCarryTheKeyAndALateLoopFiresOnce) {
  Call("setInterval", "[7, 1500]");
  Advance(4600ms, 100ms);
  std::vector<Value> keys = Keys();
  ASSERT_EQ(keys.size(), 3u);
  for (const Value& k : keys) EXPECT_EQ(k, *Value::ParseJson(R"({"key": 7})"));

  // Ten intervals go by while the loop is busy: one firing, not ten.
  clock_.advance(15s);
  RunLoop::Main()->runPending();
  EXPECT_EQ(Keys().size(), 4u);
}

TEST_F(CVNTimerTest, ReplaceClearAndUnknownKeys) {
  Call("setInterval", "[3, 1000]");
  auto first = module_->timerForKey(3);
  Call("setInterval", "[3.0, 500]");  // the same key by value
  auto second = module_->timerForKey(3);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->isValid());
  EXPECT_NE(first, second);
  Advance(1050ms, 50ms);
  EXPECT_EQ(Keys().size(), 2u);  // the 500 ms timer only

  Call("clearInterval", "[9]");  // no timer: nothing happens
  Call("clearInterval", "[3]");
  EXPECT_FALSE(second->isValid());
  EXPECT_FALSE(module_->timerForKey(3));
  Advance(2s, 100ms);
  EXPECT_EQ(Keys().size(), 2u);
}

TEST_F(CVNTimerTest, FiresWhileTracking) {
  Call("setInterval", "[1, 125]");
  Advance(1000ms, 125ms, RunLoopMode::kTracking);
  EXPECT_EQ(Keys().size(), 8u);
}

TEST_F(CVNTimerTest, WrongKindsReadAsDefaults) {
  corvane::testing::PlatformLogCapture log;
  Call("setInterval", R"(["seven", {"ms": 1}])");
  auto timer = module_->timerForKey(0);
  ASSERT_TRUE(timer);
  EXPECT_EQ(timer->interval(), foundation::Timer::kMinimumInterval);
  EXPECT_FALSE(log.Lines().empty());
}

TEST_F(CVNTimerTest, TeardownStopsEveryTimer) {
  // 125 ms: exact in single precision, so the firings land on the steps.
  Call("setInterval", "[1, 125]");
  Call("setInterval", "[2, 125]");
  auto one = module_->timerForKey(1);
  Advance(125ms, 125ms);
  EXPECT_EQ(Keys().size(), 2u);
  bridge_->invalidate();
  ASSERT_TRUE(bridge_->waitUntilInvalidated(kTimerLimit));
  EXPECT_FALSE(one->isValid());
  EXPECT_FALSE(module_->timerForKey(2));
  Advance(1s, 100ms);
  EXPECT_EQ(Keys().size(), 2u);
}

}  // namespace
}  // namespace cvn
