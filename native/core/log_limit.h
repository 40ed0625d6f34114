#pragma once

#include <cstdint>

namespace corvane {

// Whether the n-th occurrence (from 1) of a repeated failure gets a log line:
// the first ten one by one, then one per thousand, so junk traffic or a
// broken socket cannot flood the log.
inline bool ShouldLogOccurrence(uint64_t n) {
  return n <= 10 || n % 1000 == 0;
}

}  // namespace corvane
