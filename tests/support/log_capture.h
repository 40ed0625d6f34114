/*
 * Registers itself with WebRTC's logging as a sink for messages at min severity or above, stores
 * each message under a mutex, and unregisters on destruction. Text joins the stored messages
 * without separators, and Contains and Count search that joined text.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "rtc_base/logging.h"

namespace corvane::testing {

// Collects WebRTC log lines while it exists.
class LogCapture : public rtc::LogSink {
 public:
  explicit LogCapture(rtc::LoggingSeverity min = rtc::LS_INFO) {
    rtc::LogMessage::AddLogToStream(this, min);
  }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line;
    return all;
  }

  bool Contains(const std::string& needle) const { return Text().find(needle) != std::string::npos; }

  size_t Count(const std::string& needle) const {
    const std::string text = Text();
    size_t n = 0;
    // Resuming the search at at + 1 counts overlapping matches: "aa" in "aaa" counts 2. A needle
    // that spans two messages also counts, since Text concatenates them.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
