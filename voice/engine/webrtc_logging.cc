/*
 * Sets up the engine's process-wide WebRTC logging. SetUpWebRtcLogging turns off WebRTC's own
 * debug output and registers the stderr sink at the mapped severity. Then, only for a folder that
 * passes the ownership check, it builds a rotating file sink, checks every file name it may use,
 * opens it and registers it. Both sinks send the lines WebRTC gives as LogLineRef through their
 * own LogLineLimiter, so each sink keeps separate counts.
 */
#include "voice/engine/webrtc_logging.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>

#include "native/core/log_limit.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "rtc_base/time_utils.h"

namespace corvane::media {
namespace {

// WebRTC's debug output (stderr), with the limiter in front. Process-wide
// like the output it replaces; never destroyed, since WebRTC may log while
// statics go away.
class LimitedDebugSink final : public rtc::LogSink {
 public:
  static LimitedDebugSink& Get() {
    // A function-local static: created on first use, with initialisation made thread-safe by the
    // language.
    static LimitedDebugSink* const sink = new LimitedDebugSink();
    return *sink;
  }

  void Set(rtc::LoggingSeverity severity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removing first lets each call replace the earlier registration with one at the new severity,
    // and lets LS_NONE leave the sink unregistered.
    rtc::LogMessage::RemoveLogToStream(this);
    if (severity != rtc::LS_NONE)
      rtc::LogMessage::AddLogToStream(this, severity);
    severity_ = severity;
  }
  rtc::LoggingSeverity severity() {
    std::lock_guard<std::mutex> lock(mutex_);
    return severity_;
  }

  // Pre-formatted messages bypass the limiter; only a LogLineRef carries the file and line it
  // counts by.
  void OnLogMessage(const std::string& message) override { Write(message); }
  void OnLogMessage(const rtc::LogLineRef& line) override {
    if (std::optional<std::string> text = limiter_.Admit(line))
      Write(*text);
  }

 private:
  static void Write(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

  LogLineLimiter limiter_;
  std::mutex mutex_;
  rtc::LoggingSeverity severity_ = rtc::LS_NONE;
};

}  // namespace

void SetLimitedDebugOutput(rtc::LoggingSeverity severity) {
  LimitedDebugSink::Get().Set(severity);
}

rtc::LoggingSeverity GetLimitedDebugOutput() {
  return LimitedDebugSink::Get().severity();
}

size_t LogLineLimiter::SiteHash::operator()(const Site& site) const {
  // Sites compare by pointer, so two different literals spelling the same file name count as
  // different sites.
  return std::hash<const char*>()(site.file) ^ (static_cast<size_t>(site.line) << 1);
}

std::optional<std::string> LogLineLimiter::Admit(const rtc::LogLineRef& line) {
  uint64_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] creates a zeroed Count on a site's first line.
    Count& count = counts_[Site{line.filename().data(), line.line()}];
    const int64_t nowMs = rtc::TimeMillis();
    // A window opens on a site's first line or when 60 s have passed since the window began. Lines
    // at 0 s and 61 s each open a window, so the second counts as the first of its window.
    if (count.inWindow == 0 || nowMs - count.windowStartMs >= kWindowMs) {
      count.inWindow = 0;
      count.windowStartMs = nowMs;
    }
    // total counts every line, held back or not, and never resets. The admit decision uses the
    // window count; the suffix uses total.
    n = ++count.total;
    if (!ShouldLogOccurrence(++count.inWindow))
      return std::nullopt;
  }
  // Formatting happens outside the lock, and only for lines that are written.
  std::string text = line.DefaultLogLine();
  // From the eleventh line on, the total goes before any trailing newline. The 12th line ends "...
  // (12 lines from here so far)\n".
  if (n > 10) {
    const bool newline = !text.empty() && text.back() == '\n';
    if (newline)
      text.pop_back();
    text += " (" + std::to_string(n) + " lines from here so far)";
    if (newline)
      text += '\n';
  }
  return text;
}

FileRotatingLogSink::FileRotatingLogSink(const std::string& folder,
                                         const std::string& prefix,
                                         size_t maxFileBytes,
                                         size_t fileCount)
    : fileCount_(fileCount), stream_(folder, prefix, maxFileBytes, fileCount) {}

FileRotatingLogSink::~FileRotatingLogSink() {
  rtc::LogMessage::RemoveLogToStream(this);
}

bool FileRotatingLogSink::Init() {
  // The stream opens its files by name: whatever already stands there must
  // be a file of ours, never a link or someone else's file.
  for (size_t i = 0; i < fileCount_; ++i) {
    const std::string path = stream_.GetFilePath(i);
    struct stat st {};
    // lstat does not follow links, so a link at a name is checked as itself. A name that does not
    // exist is fine; any other entry, or any other lstat failure, goes to CheckOwnFile.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
      continue;
    std::string refused;
    if (!foundation::CheckOwnFile(path, &refused)) {
      RTC_LOG(LS_WARNING) << "WebRTC log file refused: " << foundation::EscapeForLog(refused);
      return false;
    }
  }
  // The stream is opened only after every existing name passed.
  return stream_.Open();
}

bool FileRotatingLogSink::DisableBuffering() {
  return stream_.DisableBuffering();
}

void FileRotatingLogSink::OnLogMessage(const std::string& message) {
  OnLogMessage(absl::string_view(message));
}

void FileRotatingLogSink::OnLogMessage(const rtc::LogLineRef& line) {
  if (std::optional<std::string> text = limiter_.Admit(line))
    OnLogMessage(absl::string_view(*text));
}

void FileRotatingLogSink::OnLogMessage(absl::string_view message) {
  // Lines are dropped when the stream is not open.
  if (!stream_.IsOpen())
    return;
  stream_.Write(message.data(), message.size());
}

rtc::LoggingSeverity LogLevelToSeverity(int logLevel) {
  switch (logLevel) {
    case 0:  // sensitive: the most detailed severity this WebRTC has
    case 1:
      return rtc::LS_VERBOSE;
    case 2:
      return rtc::LS_INFO;
    case 3:
      return rtc::LS_WARNING;
    case 4:
      return rtc::LS_ERROR;
    case 5:
      return rtc::LS_NONE;
    // Negative and out-of-range levels fall back to warning.
    default:
      return rtc::LS_WARNING;
  }
}

rtc::LoggingSeverity LogFileSeverity(int logLevel) {
  // With level -1, stderr gets warning (the default case) while the files get info.
  return logLevel < 0 ? rtc::LS_INFO : LogLevelToSeverity(logLevel);
}

std::unique_ptr<FileRotatingLogSink> SetUpWebRtcLogging(
    const std::string& logFolder,
    int logLevel) {
  // These are global LogMessage settings, so they apply to every sink, the file sink included.
  rtc::LogMessage::LogTimestamps(true);
  rtc::LogMessage::LogThreads(true);
  // Our sink writes what WebRTC's debug output would, limited.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  SetLimitedDebugOutput(LogLevelToSeverity(logLevel));

  // Without a folder only the stderr output is set up.
  if (logFolder.empty())
    return nullptr;
  // Only a folder no one else can write, so no one can plant a link under
  // a log file's name.
  std::string refused;
  if (!foundation::CheckOwnFolder(logFolder, foundation::FolderPrivacy::kNoOthersWrite,
                                  &refused)) {
    RTC_LOG(LS_WARNING) << "WebRTC log folder refused: " << foundation::EscapeForLog(refused);
    return nullptr;
  }

  auto sink = std::make_unique<FileRotatingLogSink>(
      logFolder, kWebRtcLogFilePrefix, kWebRtcLogFileMaxBytes,
      kWebRtcLogFileCount);
  // On failure the sink is destroyed before it was ever registered.
  if (!sink->Init())
    return nullptr;
  // Unbuffered, so each line reaches the file as it is written; the result is not checked.
  sink->DisableBuffering();
  // The files get their own severity, separate from the stderr sink's.
  rtc::LogMessage::AddLogToStream(sink.get(), LogFileSeverity(logLevel));
  return sink;
}

}  // namespace corvane::media
