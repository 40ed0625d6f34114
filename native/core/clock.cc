#include "native/core/clock.h"

#include "rtc_base/time_utils.h"

namespace corvane {

int64_t MonotonicMicros() {
  return rtc::TimeMicros();
}

}  // namespace corvane
