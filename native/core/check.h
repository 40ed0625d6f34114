#pragma once

// Fatal assertion for programming errors: always on, names the source file,
// the line and the condition text. Never used for input from the network or
// the script.
#define CORVANE_CHECK(cond)                                  \
  do {                                                       \
    if (!(cond)) [[unlikely]]                                \
      ::corvane::CheckFailed(__FILE__, __LINE__, #cond);     \
  } while (0)

namespace corvane {

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition);

}  // namespace corvane
