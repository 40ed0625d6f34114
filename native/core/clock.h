#pragma once

#include <cstdint>

namespace corvane {

// Monotonic time in microseconds, the same clock as WebRTC's rtc::TimeMicros
// (so receive times and WebRTC's own timestamps compare), and it honours
// rtc::SetClockForTesting in tests.
int64_t MonotonicMicros();

}  // namespace corvane
