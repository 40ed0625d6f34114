#pragma once

#include <atomic>
#include <cstdint>

#include "rtc_base/time_utils.h"

namespace corvane::testing {

// WebRTC's clock, moved by hand while it exists (this build has no fake
// clock). Everything that reads rtc::TimeMillis and the like sees it; the
// clock it replaced comes back after it, so later tests in the program read
// the same clock as before.
class ManualClock : public rtc::ClockInterface {
 public:
  ManualClock() : previous_(rtc::SetClockForTesting(this)) {}
  ~ManualClock() override { rtc::SetClockForTesting(previous_); }
  int64_t TimeNanos() const override { return nanos_.load(); }
  void AdvanceMs(int64_t ms) { nanos_ += ms * 1'000'000; }

 private:
  rtc::ClockInterface* const previous_;
  std::atomic<int64_t> nanos_{100'000'000'000};
};

}  // namespace corvane::testing
