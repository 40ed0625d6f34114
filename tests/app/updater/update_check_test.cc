// The program corvane_update_check against the loopback update server.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "tests/app/updater/bundle_update_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/resident_memory.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateCheckTest : public testing::BundleUpdateFixture {
 protected:
  // Starts the program over the fixture's folders; output goes to files.
  pid_t Spawn(const std::string& base = "") {
    std::vector<std::string> args = {CORVANE_UPDATE_CHECK_PROGRAM, "--base",
                                     base.empty() ? Base() : base, "--data-dir",
                                     data_.string(), "--resources", resources_.string()};
    return corvane::testing::SpawnChild(args, root_ / "out", root_ / "err");
  }
  // Waits for the program's exit status (-1 when it had to be killed).
  static int Wait(pid_t pid) {
    return corvane::testing::WaitForChild(pid, 60s, "the program");
  }
  struct Run {
    int exit = -1;
    std::string out;
  };
  Run RunProgram() {
    Run run;
    run.exit = Wait(Spawn());
    run.out = Read(root_ / "out").value_or("");
    return run;
  }
  std::string Expected(const std::string& update, const fs::path& bundle) {
    return "update: " + update + "\nbundle: " + bundle.string() + "\n";
  }
};

// A base whose origin is not scheme, host and a port 1-65535 is refused
// before anything is asked; one without the scheme says so.
TEST_F(UpdateCheckTest, MalformedBaseIsAUsageError) {
  const std::string port = std::to_string(server_->port());
  const std::string bad = "bad argument --base";
  const std::string scheme = "--base must start with http:// or https://, not ";
  const std::pair<std::string, std::string> bases[] = {
      {"http://127.0.0.1:/apps/ios/1.0", bad},
      {"http://127.0.0.1:0/apps/ios/1.0", bad},
      {"http://127.0.0.1:65536/apps/ios/1.0", bad},
      {"ftp://127.0.0.1:" + port + "/apps/ios/1.0", scheme + "ftp://127.0.0.1:" + port},
      {"127.0.0.1:" + port, scheme + "127.0.0.1:" + port},
      {"http://user@127.0.0.1:" + port + "/apps/ios/1.0", bad},
      {"http:///apps/ios/1.0", bad}};
  for (const auto& [base, said] : bases) {
    EXPECT_EQ(Wait(Spawn(base)), 2) << base;
    const std::string err = Read(root_ / "err").value_or("");
    EXPECT_NE(err.find("usage:"), std::string::npos) << base;
    EXPECT_NE(err.find("corvane_update_check: " + said), std::string::npos) << err;
  }
  EXPECT_TRUE(server_->requests().empty());
}

// A --resources folder without info.json (mistyped, say) is named as such,
// not as a missing key; one whose info.json lacks the version names the key.
TEST_F(UpdateCheckTest, ResourcesWithoutTheInfoFileOrItsVersionAreNamed) {
  const std::string folder = resources_.string();
  const struct {
    const char* info;  // nullptr: no info.json
    std::string expected;
  } cases[] = {
      {nullptr, "corvane_update_check: no info.json in " + folder + " (--resources"},
      {"{}", "corvane_update_check: no ShortVersionString in " + folder + "/info.json"},
  };
  for (const auto& c : cases) {
    fs::remove(resources_ / "info.json");
    if (c.info) Write(resources_ / "info.json", c.info);
    EXPECT_EQ(Wait(Spawn()), 2) << c.expected;
    EXPECT_NE(Read(root_ / "err").value_or("").find(c.expected), std::string::npos)
        << Read(root_ / "err").value_or("");
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateCheckTest, AppliesThenFindsNothingModified) {
  PublishBuild101();
  Run run = RunProgram();
  EXPECT_EQ(run.exit, 0) << Read(root_ / "err").value_or("");
  EXPECT_EQ(run.out, Expected("applied 2 files, etag \"E1\", versionRequired true",
                              caches_ / "main.jsbundle.1.0"));
  run = RunProgram();
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.out, Expected("not modified", caches_ / "main.jsbundle.1.0"));

  corvane::tools::UpdateServerFault missing;
  missing.status = 404;
  server_->setFault(SitePath("manifest.json"), missing);
  run = RunProgram();
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.out, Expected("none published", caches_ / "main.jsbundle.1.0"));
}

TEST_F(UpdateCheckTest, ClimbingNameFailsAndWritesNothingOutside) {
  Publish(R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": "h2", "../x": "x"}})", "101",
          {{"main.jsbundle", testing::kServedBundle}});
  Run run = RunProgram();
  EXPECT_EQ(run.exit, 1);
  EXPECT_EQ(run.out.rfind("update: failed: ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("refused file name \"../x\""), std::string::npos) << run.out;
  std::set<std::string> top, data;
  for (const auto& e : fs::directory_iterator(root_)) top.insert(e.path().filename());
  for (const auto& e : fs::directory_iterator(data_)) data.insert(e.path().filename());
  EXPECT_EQ(top, (std::set<std::string>{"canary", "data", "err", "out", "resources", "site"}));
  EXPECT_EQ(data, (std::set<std::string>{"caches", "defaults", "tmp"}));
  EXPECT_TRUE(CachedFiles().empty());
}

TEST_F(UpdateCheckTest, KilledCheckLeavesThePreviousSet) {
  PublishBuild101();
  // Files are fetched one at a time in the manifest's order: hold the second.
  corvane::tools::UpdateServerFault hold;
  hold.kind = corvane::tools::UpdateServerFault::Kind::kHold;
  server_->setFault(SitePath("101/assets/b.png"), hold);
  pid_t pid = Spawn();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server_->waitForRequest(SitePath("101/assets/b.png"), 20s));
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [] { return fs::exists(CVNBundleUpdater::StagingFolder() / "files/main.jsbundle"); },
      testing::kWait));
  kill(pid, SIGKILL);
  Wait(pid);
  server_->clearFaults();
  server_->release(SitePath("101/assets/b.png"));

  StartUpdater();
  EXPECT_EQ(updater_->bundleURL(), (resources_ / "main.jsbundle").string());
  EXPECT_FALSE(fs::exists(CVNBundleUpdater::StagingFolder()));
  EXPECT_EQ(CachedFiles(), (std::map<std::string, std::string>{{"assets/a.png", "built-in a"}}));
  updater_.reset();

  Run run = RunProgram();
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.out, Expected("applied 2 files, etag \"E1\", versionRequired true",
                              caches_ / "main.jsbundle.1.0"));
}

// "VmHWM:" of process `pid` in bytes; 0 once it is gone.
size_t PeakResidentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A file far over what a body may hold in memory is streamed into place:
// the program's peak resident size grows well under its size.
TEST_F(UpdateCheckTest, AFileLargerThanAnyBodyIsAppliedInLittleMemory) {
  if (!corvane::testing::kResidentFiguresHold) GTEST_SKIP() << "resident figures do not hold here";
  constexpr size_t kLarge = 70 * 1024 * 1024;
  auto peakOfARun = [&](const std::string& build, size_t bytes) {
    {
      std::string contents(bytes, '\0');
      for (size_t i = 0; i < contents.size(); i += 4096) contents[i] = static_cast<char>(i / 4096);
      Publish(R"({"metadata": {"build": ")" + build +
                  R"("}, "hashes": {"main.jsbundle": "h1", "big.bin": ")" +
                  services::Sha256Hex(contents) + R"("}})",
              build, {{"big.bin", contents}});
    }
    // Read from the program itself while it runs: its rusage would also
    // count this process's memory, which posix_spawn shares until the exec.
    const pid_t pid = Spawn();
    size_t peak = 0;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not finish in time";
        break;
      }
      peak = std::max(peak, PeakResidentOf(pid));
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Read(root_ / "err").value_or("");
    EXPECT_EQ(Read(root_ / "out").value_or("").rfind("update: applied 1 file, ", 0), 0u)
        << Read(root_ / "out").value_or("");
    return peak;
  };
  const size_t small = peakOfARun("101", 5);
  const size_t large = peakOfARun("102", kLarge);
  EXPECT_EQ(fs::file_size(caches_ / "big.bin"), kLarge);
  RecordProperty("peak_resident_small", std::to_string(small));
  RecordProperty("peak_resident_70MiB", std::to_string(large));
  EXPECT_LT(large, small + kLarge / 4) << "small " << small << ", large " << large;
}

}  // namespace
}  // namespace cvn
