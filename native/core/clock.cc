#include "native/core/clock.h"

#include "rtc_base/time_utils.h"

namespace corvane {
namespace {

class OffsetClock final : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override {
    return rtc::SystemTimeNanos() + kWebRtcClockOffsetUs * 1000;
  }
};

// Never destroyed: WebRTC's threads may read it until the process ends.
OffsetClock* const offsetClock = new OffsetClock;

// Static initialisation runs before main and before any thread of ours.
[[maybe_unused]] const bool installed = [] {
  InstallWebRtcClock();
  return true;
}();

}  // namespace

void InstallWebRtcClock() {
  if (rtc::GetClockForTesting() == nullptr)
    rtc::SetClockForTesting(offsetClock);
}

int64_t MonotonicMicros() {
  return rtc::TimeMicros();
}

}  // namespace corvane
