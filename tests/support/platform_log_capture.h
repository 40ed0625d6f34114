/*
 * Sets a foundation log sink that stores each line together with its level under a mutex, and sets
 * the sink to null on destruction. Lines returns a copy of the stored pairs, and Count gives the
 * number of lines containing a substring.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/log.h"

namespace corvane::testing {

// Collects the stand-in platform's log lines (foundation::Log) while it
// exists; lines logged on other threads are included.
class PlatformLogCapture {
 public:
  using Line = std::pair<foundation::LogLevel, std::string>;

  PlatformLogCapture() {
    // The sink captures this, which is why copying is deleted: a copy would read a list the sink
    // never fills.
    foundation::SetLogSink([this](foundation::LogLevel level, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(level, std::string(line));
    });
  }
  ~PlatformLogCapture() { foundation::SetLogSink(nullptr); }
  PlatformLogCapture(const PlatformLogCapture&) = delete;
  PlatformLogCapture& operator=(const PlatformLogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(std::string_view needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    // Counts under the lock without copying the list. Each line counts once however often needle
    // appears in it.
    for (const Line& line : lines_) n += line.second.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace corvane::testing
