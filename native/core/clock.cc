#include "native/core/clock.h"

#include "rtc_base/time_utils.h"

namespace corvane {

int64_t MonotonicMicros() {
  return rtc::TimeMicros();
}

int64_t MonotonicMillis() {
  return rtc::TimeMillis();
}

}  // namespace corvane
