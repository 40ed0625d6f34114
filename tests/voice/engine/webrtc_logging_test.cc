#include "voice/engine/webrtc_logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/webrtc_manual_clock.h"

namespace corvane::media {
namespace {

namespace fs = std::filesystem;

class WebRtcLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedDebug_ = rtc::LogMessage::GetLogToDebug();
    std::string pattern = (fs::temp_directory_path() / "logsXXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    SetLimitedDebugOutput(rtc::LS_NONE);
    rtc::LogMessage::LogToDebug(savedDebug_);
    rtc::LogMessage::LogTimestamps(false);
    rtc::LogMessage::LogThreads(false);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder_))
      files.push_back(entry.path());
    return files;
  }

  std::string AllText() const {
    std::string text;
    for (const fs::path& file : LogFiles()) {
      std::ifstream in(file);
      text.append(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  static size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
      ++n;
    return n;
  }

  rtc::LoggingSeverity savedDebug_ = rtc::LS_NONE;
  fs::path folder_;
};

TEST_F(WebRtcLoggingTest, LevelsMapByName) {
  struct Case {
    int level;
    rtc::LoggingSeverity debug;
    rtc::LoggingSeverity files;
  } cases[] = {
      {-1, rtc::LS_WARNING, rtc::LS_INFO},
      {-7, rtc::LS_WARNING, rtc::LS_INFO},
      // Sensitive never goes below verbose, in files or anywhere else.
      {0, rtc::LS_VERBOSE, rtc::LS_VERBOSE},
      {1, rtc::LS_VERBOSE, rtc::LS_VERBOSE},
      {2, rtc::LS_INFO, rtc::LS_INFO},
      {3, rtc::LS_WARNING, rtc::LS_WARNING},
      {4, rtc::LS_ERROR, rtc::LS_ERROR},
      {5, rtc::LS_NONE, rtc::LS_NONE},
      {6, rtc::LS_WARNING, rtc::LS_WARNING},
      {100, rtc::LS_WARNING, rtc::LS_WARNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto sink = SetUpWebRtcLogging(folder_.string(), c.level);
    ASSERT_NE(sink, nullptr);
    // WebRTC's own debug output is replaced by the limited one.
    EXPECT_EQ(rtc::LogMessage::GetLogToDebug(), rtc::LS_NONE);
    EXPECT_EQ(GetLimitedDebugOutput(), c.debug);
    EXPECT_EQ(rtc::LogMessage::GetLogToStream(sink.get()), c.files);
  }
}

TEST_F(WebRtcLoggingTest, NoFilesWithoutAnExistingFolder) {
  std::ofstream(folder_ / "plain") << "x";
  for (const std::string& path :
       {std::string(), (folder_ / "missing").string(),
        (folder_ / "plain").string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(SetUpWebRtcLogging(path, -1), nullptr);
    EXPECT_EQ(GetLimitedDebugOutput(), rtc::LS_WARNING);
  }
  EXPECT_EQ(LogFiles().size(), 1u);
}

// An existing folder where the log files cannot be made writes no files.
TEST_F(WebRtcLoggingTest, NoSinkWhenTheFilesCannotBeOpened) {
  rtc::FileRotatingStream names(folder_.string(), kWebRtcLogFilePrefix,
                                kWebRtcLogFileMaxBytes, kWebRtcLogFileCount);
  for (size_t i = 0; i < kWebRtcLogFileCount; ++i)
    ASSERT_TRUE(fs::create_directory(names.GetFilePath(i)));
  EXPECT_EQ(SetUpWebRtcLogging(folder_.string(), -1), nullptr);
}

// Another user's folder, a folder anyone may write, a link for the folder
// or in place of a log file: no files, and nothing written through a link.
// The chown row runs as root only.
TEST_F(WebRtcLoggingTest, OnlyTheUsersOwnFolderAndFilesAreWritten) {
  rtc::FileRotatingStream names(folder_.string(), kWebRtcLogFilePrefix,
                                kWebRtcLogFileMaxBytes, kWebRtcLogFileCount);
  const fs::path logs = folder_ / "logs";
  const fs::path target = folder_ / "target";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"0777", [&] { fs::permissions(logs, fs::perms::all); }},
      {"another user's", [&] { ASSERT_EQ(chown(logs.c_str(), 65534, 65534), 0); }},
      {"a link to an own folder",
       [&] {
         fs::rename(logs, folder_ / "real");
         fs::create_directory_symlink(folder_ / "real", logs);
       }},
      {"a log file name links out",
       [&] {
         rtc::FileRotatingStream inLogs(logs.string(), kWebRtcLogFilePrefix,
                                        kWebRtcLogFileMaxBytes, kWebRtcLogFileCount);
         fs::create_symlink(target, inLogs.GetFilePath(0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's" && geteuid() != 0) continue;
    for (const fs::path& p : {logs, folder_ / "real", target}) fs::remove_all(p);
    fs::create_directory(logs);
    std::ofstream(target) << "kept";
    c.arrange();
    auto sink = SetUpWebRtcLogging(logs.string(), -1);
    EXPECT_EQ(sink, nullptr);
    RTC_LOG(LS_WARNING) << "a line for the files";
    sink.reset();
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  }
  fs::remove_all(logs);
  fs::create_directory(logs);
  EXPECT_NE(SetUpWebRtcLogging(logs.string(), -1), nullptr);
}

TEST_F(WebRtcLoggingTest, FilesCarryLinesWithTimestampAndThread) {
  auto sink = SetUpWebRtcLogging(folder_.string(), -1);
  ASSERT_NE(sink, nullptr);
  RTC_LOG(LS_INFO) << "info line reaches the file";
  RTC_LOG(LS_VERBOSE) << "verbose line stays out";
  sink.reset();
  RTC_LOG(LS_WARNING) << "after the sink is gone";

  std::vector<fs::path> files = LogFiles();
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files)
    EXPECT_TRUE(file.filename().string().starts_with(kWebRtcLogFilePrefix));
  std::string text = AllText();
  EXPECT_NE(text.find("info line reaches the file"), std::string::npos);
  EXPECT_EQ(text.find("verbose line stays out"), std::string::npos);
  EXPECT_EQ(text.find("after the sink is gone"), std::string::npos);
  // "[mm:ss:mmm]" timestamp, then "[pid:tid]".
  size_t line = text.find("info line reaches the file");
  std::string head = text.substr(text.rfind('\n', line) + 1,
                                 line - text.rfind('\n', line) - 1);
  EXPECT_EQ(head.front(), '[') << head;
  EXPECT_GE(std::count(head.begin(), head.end(), '['), 2) << head;
}

// Fed straight into the sink: through WebRTC's log, lines from one place
// would be thinned out.
TEST_F(WebRtcLoggingTest, RotatesWithinTwoFilesOfAMegabyte) {
  auto sink = SetUpWebRtcLogging(folder_.string(), 2);
  ASSERT_NE(sink, nullptr);
  const std::string filler(1000, 'x');
  for (int i = 0; i < 3000; ++i)
    sink->OnLogMessage(std::to_string(i) + " " + filler + "\n");
  sink.reset();

  std::vector<fs::path> files = LogFiles();
  EXPECT_GE(files.size(), 1u);
  EXPECT_LE(files.size(), kWebRtcLogFileCount);
  for (const fs::path& file : files)
    EXPECT_LE(fs::file_size(file), kWebRtcLogFileMaxBytes) << file;
  EXPECT_NE(AllText().find("2999 x"), std::string::npos);
}

// A place that logs over and over (WebRTC warns of every hostile RTCP
// packet) writes its first ten lines, then one per thousand with the count;
// other places are not held back by it.
TEST_F(WebRtcLoggingTest, RepeatedLinesFromOnePlaceAreThinnedOut) {
  auto sink = SetUpWebRtcLogging(folder_.string(), 3);
  ASSERT_NE(sink, nullptr);
  for (int i = 1; i <= 2500; ++i) {
    RTC_LOG(LS_WARNING) << "flood " << i << ".";
    if (i % 1000 == 0)
      RTC_LOG(LS_WARNING) << "elsewhere " << i << ".";
  }
  sink.reset();

  const std::string text = AllText();
  auto lines = [&](const std::string& needle) { return Occurrences(text, needle); };
  EXPECT_EQ(lines("flood "), 12u);
  EXPECT_EQ(lines("flood 10.\n"), 1u);
  EXPECT_EQ(lines("flood 11."), 0u);
  EXPECT_EQ(lines("flood 1000. (1000 lines from here so far)\n"), 1u);
  EXPECT_EQ(lines("flood 2000. (2000 lines from here so far)\n"), 1u);
  EXPECT_EQ(lines("elsewhere "), 2u);
}

// The limit holds per minute: a place that logs now and then (a failed
// connection every 20 s) is never held back, and one that flooded speaks
// again once a minute has passed since its minute began.
TEST_F(WebRtcLoggingTest, APlaceSpeaksAgainAfterAMinute) {
  corvane::testing::ManualClock clock;
  auto sink = SetUpWebRtcLogging(folder_.string(), 3);
  ASSERT_NE(sink, nullptr);
  auto log = [](int i) { RTC_LOG(LS_WARNING) << "attempt " << i << " failed."; };
  for (int i = 1; i <= 15; ++i) {
    log(i);
    clock.AdvanceMs(20'000);
  }
  for (int i = 16; i <= 2515; ++i)
    log(i);
  clock.AdvanceMs(59'999);
  log(2516);
  clock.AdvanceMs(1);
  log(2517);
  sink.reset();

  const std::string text = AllText();
  const std::pair<const char*, size_t> expected[] = {
      {"attempt ", 15 + 12 + 1},
      {"attempt 10 failed.\n", 1},
      {"attempt 15 failed. (15 lines from here so far)\n", 1},
      // The flood's minute: its first ten, its thousandth and two thousandth.
      {"attempt 25 failed. (25 lines from here so far)\n", 1},
      {"attempt 26 failed.", 0},
      {"attempt 1015 failed. (1015 lines from here so far)\n", 1},
      {"attempt 2015 failed. (2015 lines from here so far)\n", 1},
      {"attempt 2516 failed.", 0},
      {"attempt 2517 failed. (2517 lines from here so far)\n", 1},
  };
  for (const auto& [needle, n] : expected)
    EXPECT_EQ(Occurrences(text, needle), n) << needle;
}

}  // namespace
}  // namespace corvane::media
