#pragma once

#include <functional>
#include <string_view>

namespace foundation {

enum class LogLevel { kVerbose, kInfo, kWarning, kError };

// The stand-in platform's log: one line per call, to stderr unless a sink is
// installed (tests capture lines this way). Never log secrets.
void Log(LogLevel level, std::string_view line);

using LogSink = std::function<void(LogLevel, std::string_view)>;
// nullptr restores stderr.
void SetLogSink(LogSink sink);

// Fatal stop for programming errors in the stand-in platform: names the file,
// line and condition.
[[noreturn]] void FatalCheck(const char* file, int line, const char* condition);

}  // namespace foundation

#define FOUNDATION_CHECK(cond)                                   \
  do {                                                           \
    if (!(cond)) [[unlikely]]                                    \
      ::foundation::FatalCheck(__FILE__, __LINE__, #cond);       \
  } while (0)
