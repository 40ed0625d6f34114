#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "rtc_base/file_rotating_stream.h"
#include "rtc_base/logging.h"

namespace corvane::media {

// Prefix, size and count of the engine's WebRTC log files.
inline constexpr char kWebRtcLogFilePrefix[] = "corvane-webrtc";
inline constexpr size_t kWebRtcLogFileMaxBytes = 1'000'000;
inline constexpr size_t kWebRtcLogFileCount = 2;

// Thins out lines that one place in the code writes over and over (WebRTC
// warns of every hostile RTCP packet and of every packet a transport refuses):
// per call site and minute the first lines pass one by one, then one per
// thousand (ShouldLogOccurrence), past the tenth with the site's count so
// far. The minute starts with the site's first line after the last one
// ended, so a place that went quiet speaks again. Lines our own code already
// counts go through it too; they keep their own counts. Any thread; the
// minute is read from WebRTC's clock (rtc::TimeMillis).
class LogLineLimiter {
 public:
  static constexpr int64_t kWindowMs = 60'000;

  // The line to write, or nothing when this occurrence is held back.
  std::optional<std::string> Admit(const rtc::LogLineRef& line);

 private:
  struct Site {
    const char* file;  // WebRTC's file name: a literal, one per source file
    int line;
    bool operator==(const Site&) const = default;
  };
  struct SiteHash {
    size_t operator()(const Site& site) const;
  };
  struct Count {
    uint64_t total = 0;
    uint64_t inWindow = 0;
    int64_t windowStartMs = 0;
  };
  std::mutex mutex_;
  // Bounded by the number of logging statements in the program.
  std::unordered_map<Site, Count, SiteHash> counts_;
};

// Writes WebRTC log lines into rotating files. WebRTC declares a sink of this
// name but this build does not contain it. The sink takes itself out of
// WebRTC's sink list when it is destroyed, so a forgotten removal cannot
// leave a dangling sink behind.
class FileRotatingLogSink final : public rtc::LogSink {
 public:
  FileRotatingLogSink(const std::string& folder,
                      const std::string& prefix,
                      size_t maxFileBytes,
                      size_t fileCount);
  ~FileRotatingLogSink() override;

  FileRotatingLogSink(const FileRotatingLogSink&) = delete;
  FileRotatingLogSink& operator=(const FileRotatingLogSink&) = delete;

  // Opens the first file; false when the folder cannot be written or a
  // file name is taken by a link or by a file that is not the user's own.
  bool Init();
  bool DisableBuffering();

  void OnLogMessage(const std::string& message) override;
  void OnLogMessage(absl::string_view message) override;
  // Lines from WebRTC's log pass the limiter.
  void OnLogMessage(const rtc::LogLineRef& line) override;

 private:
  const size_t fileCount_;
  LogLineLimiter limiter_;
  // WebRTC calls sinks under its own logging lock, one line at a time.
  rtc::FileRotatingStream stream_;
};

// WebRTC's debug output (stderr) through a LogLineLimiter, in place of
// WebRTC's own (rtc::LogMessage::LogToDebug): lines at `severity` and above;
// LS_NONE turns it off. Process-wide.
void SetLimitedDebugOutput(rtc::LoggingSeverity severity);
rtc::LoggingSeverity GetLimitedDebugOutput();

// The engine's log level: 0 sensitive, 1 verbose, 2 info, 3 warning, 4 error,
// 5 none; any other value means warning. Mapped by name: WebRTC's enum has no
// sensitive severity and its numbers differ from these.
rtc::LoggingSeverity LogLevelToSeverity(int logLevel);

// The severity at which the log files are written: info for a negative level
// (the default of the voice module), otherwise the level's own severity.
// Sensitive never reaches a file: this WebRTC has no severity below verbose.
rtc::LoggingSeverity LogFileSeverity(int logLevel);

// The process-wide WebRTC logging of the engine: a timestamp and the thread on
// every line, debug output (stderr) at the level's severity through a
// LogLineLimiter in place of WebRTC's own, and, when `logFolder`
// names an existing directory of the user's own that no one else can write
// (CheckOwnFolder), rotating log files (returned, already added to
// WebRTC's sinks; the caller removes it with rtc::LogMessage::RemoveLogToStream
// or by destroying it). Null when no files are written.
std::unique_ptr<FileRotatingLogSink> SetUpWebRtcLogging(
    const std::string& logFolder,
    int logLevel);

}  // namespace corvane::media
