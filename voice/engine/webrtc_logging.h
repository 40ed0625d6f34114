#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rtc_base/file_rotating_stream.h"
#include "rtc_base/logging.h"

namespace corvane::media {

// Prefix, size and count of the engine's WebRTC log files.
inline constexpr char kWebRtcLogFilePrefix[] = "corvane-webrtc";
inline constexpr size_t kWebRtcLogFileMaxBytes = 1'000'000;
inline constexpr size_t kWebRtcLogFileCount = 2;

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

 private:
  const size_t fileCount_;
  // WebRTC calls sinks under its own logging lock, one line at a time.
  rtc::FileRotatingStream stream_;
};

// The engine's log level: 0 sensitive, 1 verbose, 2 info, 3 warning, 4 error,
// 5 none; any other value means warning. Mapped by name: WebRTC's enum has no
// sensitive severity and its numbers differ from these.
rtc::LoggingSeverity LogLevelToSeverity(int logLevel);

// The severity at which the log files are written: info for a negative level
// (the default of the voice module), otherwise the level's own severity.
// Sensitive never reaches a file: this WebRTC has no severity below verbose.
rtc::LoggingSeverity LogFileSeverity(int logLevel);

// The process-wide WebRTC logging of the engine: a timestamp and the thread on
// every line, debug output at the level's severity, and, when `logFolder`
// names an existing directory of the user's own that no one else can write
// (CheckOwnFolder), rotating log files (returned, already added to
// WebRTC's sinks; the caller removes it with rtc::LogMessage::RemoveLogToStream
// or by destroying it). Null when no files are written.
std::unique_ptr<FileRotatingLogSink> SetUpWebRtcLogging(
    const std::string& logFolder,
    int logLevel);

}  // namespace corvane::media
