#include "voice/engine/webrtc_logging.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/foundation/file_manager.h"

namespace corvane::media {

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
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
      continue;
    std::string refused;
    if (!foundation::CheckOwnFile(path, &refused)) {
      RTC_LOG(LS_WARNING) << "WebRTC log file refused: " << refused;
      return false;
    }
  }
  return stream_.Open();
}

bool FileRotatingLogSink::DisableBuffering() {
  return stream_.DisableBuffering();
}

void FileRotatingLogSink::OnLogMessage(const std::string& message) {
  OnLogMessage(absl::string_view(message));
}

void FileRotatingLogSink::OnLogMessage(absl::string_view message) {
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
    default:
      return rtc::LS_WARNING;
  }
}

rtc::LoggingSeverity LogFileSeverity(int logLevel) {
  return logLevel < 0 ? rtc::LS_INFO : LogLevelToSeverity(logLevel);
}

std::unique_ptr<FileRotatingLogSink> SetUpWebRtcLogging(
    const std::string& logFolder,
    int logLevel) {
  rtc::LogMessage::LogTimestamps(true);
  rtc::LogMessage::LogThreads(true);
  rtc::LogMessage::LogToDebug(LogLevelToSeverity(logLevel));

  if (logFolder.empty())
    return nullptr;
  // Only a folder no one else can write, so no one can plant a link under
  // a log file's name.
  std::string refused;
  if (!foundation::CheckOwnFolder(logFolder, foundation::FolderPrivacy::kNoOthersWrite,
                                  &refused)) {
    RTC_LOG(LS_WARNING) << "WebRTC log folder refused: " << refused;
    return nullptr;
  }

  auto sink = std::make_unique<FileRotatingLogSink>(
      logFolder, kWebRtcLogFilePrefix, kWebRtcLogFileMaxBytes,
      kWebRtcLogFileCount);
  if (!sink->Init())
    return nullptr;
  sink->DisableBuffering();
  rtc::LogMessage::AddLogToStream(sink.get(), LogFileSeverity(logLevel));
  return sink;
}

}  // namespace corvane::media
