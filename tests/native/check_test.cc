#include "native/core/check.h"
#include "native/core/clock.h"
#include "rtc_base/time_utils.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CheckDeathTest, NamesFileLineAndCondition) {
  int value = 2;
  EXPECT_DEATH(CORVANE_CHECK(value == 3), "check_test.cc:[0-9]+: fatal check failed: value == 3");
  CORVANE_CHECK(value == 2);
}

TEST(ClockTest, MonotonicAndInMicroseconds) {
  int64_t a = MonotonicMicros();
  int64_t b = MonotonicMicros();
  EXPECT_LE(a, b);
  EXPECT_NEAR(MonotonicMicros(), rtc::TimeMicros(), 1000);
}

// Installed before main: WebRTC's times start a century back, and its NTP
// conversion reads the same clock.
TEST(ClockTest, WebRtcClockStartsFarBack) {
  EXPECT_GE(rtc::TimeMicros(), kWebRtcClockOffsetUs);
  EXPECT_NEAR(rtc::TimeMicros() - kWebRtcClockOffsetUs, rtc::SystemTimeNanos() / 1000, 1'000'000);
  EXPECT_NEAR(rtc::TimeUTCMicros(), rtc::TimeMicros(), 1'000'000);
  InstallWebRtcClock();
  EXPECT_GE(rtc::TimeMicros(), kWebRtcClockOffsetUs);
}

}  // namespace
}  // namespace corvane
