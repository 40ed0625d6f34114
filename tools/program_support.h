#pragma once

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string_view>

// Pieces the loopback servers' programs share.
namespace corvane::tools {

// A whole decimal number within [min, max].
inline bool ParseNumberArgument(const char* text, long long min, long long max, long long* out) {
  if (text == nullptr || *text == '\0')
    return false;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < min || value > max)
    return false;
  *out = value;
  return true;
}

// A percentage from 0 to 100, fractions allowed.
inline bool ParsePercentArgument(const char* text, double* out) {
  if (text == nullptr || *text == '\0')
    return false;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value >= 0.0 && value <= 100.0))
    return false;
  *out = value;
  return true;
}

// SIGINT and SIGTERM, taken synchronously: construct before starting any
// thread, so every thread inherits the mask.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }

  // Returns once `running` turns false (0) or a stop signal arrives (its number).
  int waitWhile(const std::function<bool()>& running) {
    while (running()) {
      timespec tick{0, 100 * 1000 * 1000};
      int signal = sigtimedwait(&signals_, nullptr, &tick);
      if (signal > 0)
        return signal;
    }
    return 0;
  }

 private:
  sigset_t signals_;
};

// One line to `stream`, flushed (the programs' output is read as it comes).
inline void PrintLine(FILE* stream, std::string_view line) {
  std::fprintf(stream, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stream);
}

}  // namespace corvane::tools
