/*
 * Supplies the default nanosecond clock, scaled from microseconds, that replaces an empty
 * NanoClock.
 */
#include "voice/audio/media_clock.h"

#include <utility>

#include "native/core/clock.h"

namespace corvane::media {

int64_t MonotonicNanos() { return MonotonicMicros() * 1000; }

NanoClock OrMonotonic(NanoClock clock) {
  return clock ? std::move(clock) : NanoClock(MonotonicNanos);
}

}  // namespace corvane::media
