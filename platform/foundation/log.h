#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace foundation {

enum class LogLevel { kVerbose, kInfo, kWarning, kError };

// The stand-in platform's log: one line per call, to stderr unless a sink is
// installed (tests capture lines this way). Never log secrets.
void Log(LogLevel level, std::string_view line);

// Outside text (a name, an address, a path from the script or the network)
// as one log line may carry it: control characters (C0, DEL, C1), the line
// and paragraph separators and the bidi controls (each of their UTF-8
// bytes), bytes outside valid UTF-8 and backslashes are written as escapes
// (\x0a, \\), so the text can neither forge or reorder a line nor drive a
// terminal.
std::string EscapeForLog(std::string_view text);

using LogSink = std::function<void(LogLevel, std::string_view)>;
// nullptr restores stderr.
void SetLogSink(LogSink sink);

// One repeated line (a drop after invalidation, say), kept per call site:
// the first ten occurrences are logged one by one, then one per thousand with
// the count so far, so a flood of the same event cannot fill the log. Any
// thread.
class RepeatedLog {
 public:
  void log(LogLevel level, std::string_view line);
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

// Fatal stop for programming errors in the stand-in platform: names the file,
// line and condition.
[[noreturn]] void FatalCheck(const char* file, int line, const char* condition);

}  // namespace foundation

#define FOUNDATION_CHECK(cond)                                   \
  do {                                                           \
    if (!(cond)) [[unlikely]]                                    \
      ::foundation::FatalCheck(__FILE__, __LINE__, #cond);       \
  } while (0)
