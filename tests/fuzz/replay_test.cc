// Replays every seed and every input a fuzzer once found through the same
// entries the fuzz build runs, so an ordinary test run catches a fault that
// comes back. A broken property aborts the program and names its file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fuzz/fuzz_target.h"
#include "tests/support/child_program.h"

namespace corvane::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputsOf(const std::string& name) {
  std::vector<fs::path> inputs;
  for (const char* folder : {"seeds", "regressions"}) {
    fs::path dir = fs::path(CORVANE_FUZZ_DIR) / folder / name;
    if (!fs::is_directory(dir))
      continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file())
        inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

}  // namespace

// Test listings show the target's name, not its bytes.
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

namespace {

TEST_P(FuzzReplay, EverySeedAndFindingRunsClean) {
  const Target& target = GetParam();
  std::vector<fs::path> inputs = InputsOf(target.name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << target.name;
  for (const fs::path& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // On stderr first: an abort inside the entry ends the program here.
    std::fprintf(stderr, "replay %s\n", path.lexically_relative(CORVANE_FUZZ_DIR).c_str());
    static const uint8_t kNothing = 0;
    target.entry(bytes.empty() ? &kNothing : bytes.data(), bytes.size());
  }
}

// Inputs whose fault shows only in real time: WebRTC times video frames by
// its own clock. The target sleeps each arrival step. In a program of its
// own: the target's connection lives on until its program ends, and other
// targets here set WebRTC's clock back to zero for their inputs, which that
// connection's timers would then read.
TEST(FuzzReplayRealClockChild, TimingRegressions) {
  if (std::getenv("CORVANE_FUZZ_REAL_CLOCK") == nullptr)
    GTEST_SKIP() << "runs as FuzzReplayRealClock's child";
  const auto& targets = Targets();
  auto target = std::find_if(targets.begin(), targets.end(), [](const Target& t) {
    return std::string_view(t.name) == "rtp_receive";
  });
  ASSERT_NE(target, targets.end());
  const fs::path dir = fs::path(CORVANE_FUZZ_DIR) / "regressions" / "rtp_receive" / "real_clock";
  ASSERT_TRUE(fs::is_directory(dir));
  size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++replayed;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    std::fprintf(stderr, "replay on the real clock %s\n",
                 entry.path().lexically_relative(CORVANE_FUZZ_DIR).c_str());
    target->entry(bytes.data(), bytes.size());
  }
  // An empty folder would pass without replaying anything.
  EXPECT_GT(replayed, 0u);
}

TEST(FuzzReplayRealClock, TimingRegressionsRunClean) {
  std::string pattern = (fs::temp_directory_path() / "replay-real-clock-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const pid_t child = corvane::testing::SpawnChild(
      {"/usr/bin/env", "CORVANE_FUZZ_REAL_CLOCK=1", fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=FuzzReplayRealClockChild.*"},
      root / "out", root / "err");
  const int status = corvane::testing::WaitForChild(child, std::chrono::seconds(240), "the real-clock replay");
  EXPECT_EQ(status, 0);
  if (status != 0) {
    for (const char* name : {"out", "err"}) {
      std::ifstream in(root / name);
      std::cerr << std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  fs::remove_all(root);
}

// The updater's targets work in a folder of their own under TMPDIR, and
// a run leaves nothing there (every test run replays them).
TEST(FuzzReplayFolders, UpdateTargetsLeaveNothingInTheTemporaryFolder) {
  std::string pattern = (fs::temp_directory_path() / "replay-folders-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern, tmp = root / "tmp";
  fs::create_directory(tmp);
  const pid_t child = corvane::testing::SpawnChild(
      {"/usr/bin/env", "TMPDIR=" + tmp.string(), fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=Doors/FuzzReplay.*/manifest:Doors/FuzzReplay.*/update_responses"},
      root / "out", root / "err");
  EXPECT_EQ(corvane::testing::WaitForChild(child, std::chrono::seconds(120), "the updater's replays"), 0);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp))
    left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Doors, FuzzReplay, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace corvane::fuzz
