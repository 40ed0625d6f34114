#include "native/core/clock.h"

#include <time.h>

#include "rtc_base/time_utils.h"

namespace corvane {
namespace {

// The wall clock's distance from the monotonic clock now, brought into
// [kWebRtcClockOffsetUs, 2 * kWebRtcClockOffsetUs) by whole centuries.
int64_t ChooseOffsetUs() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t wallUs = int64_t{wall.tv_sec} * 1'000'000 + wall.tv_nsec / 1000;
  const int64_t aheadUs = wallUs - rtc::SystemTimeNanos() / 1000;
  const int64_t withinCenturyUs = ((aheadUs % kWebRtcClockOffsetUs) + kWebRtcClockOffsetUs) % kWebRtcClockOffsetUs;
  return kWebRtcClockOffsetUs + withinCenturyUs;
}

class OffsetClock final : public rtc::ClockInterface {
 public:
  int64_t TimeNanos() const override { return rtc::SystemTimeNanos() + offsetNs_; }
  int64_t OffsetUs() const { return offsetNs_ / 1000; }

 private:
  const int64_t offsetNs_ = ChooseOffsetUs() * 1000;
};

// Never destroyed: WebRTC's threads may read it until the process ends.
// Made on first use, so a static initialiser elsewhere may install it too.
OffsetClock& TheOffsetClock() {
  static OffsetClock* const clock = new OffsetClock;
  return *clock;
}

// Static initialisation runs before main and before any thread of ours.
[[maybe_unused]] const bool installed = [] {
  InstallWebRtcClock();
  return true;
}();

}  // namespace

int64_t WebRtcClockOffsetUs() {
  return TheOffsetClock().OffsetUs();
}

void InstallWebRtcClock() {
  if (rtc::GetClockForTesting() == nullptr)
    rtc::SetClockForTesting(&TheOffsetClock());
}

int64_t MonotonicMicros() {
  return rtc::TimeMicros();
}

}  // namespace corvane
