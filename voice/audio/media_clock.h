#pragma once

#include <cstdint>
#include <functional>

namespace corvane::media {

// Monotonic time in nanoseconds. Classes that decide by elapsed time take one
// so tests can drive time by hand; an empty clock means MonotonicNanos.
using NanoClock = std::function<int64_t()>;

// WebRTC's monotonic clock in nanoseconds (honours rtc::SetClockForTesting).
int64_t MonotonicNanos();

// `clock`, or MonotonicNanos when it is empty.
NanoClock OrMonotonic(NanoClock clock);

}  // namespace corvane::media
