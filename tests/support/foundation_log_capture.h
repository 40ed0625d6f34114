/*
 * Installs a foundation log sink on construction that appends each line's text, dropping its
 * level, to a mutex-guarded list, and sets the sink to null on destruction. Tests read that list
 * through Lines, Count and Clear while the object lives.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/log.h"

namespace corvane::testing {

// Collects the stand-in platform's log lines (any thread) while it exists.
class FoundationLogCapture {
 public:
  FoundationLogCapture() {
    // The sink captures this, which is why copying is deleted: a copy would read a list the sink
    // never fills.
    foundation::SetLogSink([this](foundation::LogLevel, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~FoundationLogCapture() { foundation::SetLogSink(nullptr); }
  FoundationLogCapture(const FoundationLogCapture&) = delete;
  FoundationLogCapture& operator=(const FoundationLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines holding `needle`.
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    // Count works on the copy Lines returns, so the lock is held only while copying. A line counts
    // once however often needle appears in it.
    for (const std::string& line : Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
