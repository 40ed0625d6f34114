/*
 * Reports a failed check on stderr as file, line and condition text, flushes so the line is not
 * lost, then aborts the process.
 */
#include "native/core/check.h"

#include <cstdio>
#include <cstdlib>

namespace corvane {

void CheckFailed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: fatal check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace corvane
