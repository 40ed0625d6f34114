// The program corvane_update_check against the loopback update server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "bundle_update_fixture.h"

// The child gets the test's environment through posix_spawn.
extern char** environ;

namespace cvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// root_, data_, resources_, caches_, server_ and the publish helpers are inherited from
// BundleUpdateFixture.
class UpdateCheckTest : public testing::BundleUpdateFixture {
 protected:
  // Starts the program over the fixture's folders; output goes to files.
  pid_t Spawn() {
    std::vector<std::string> args = {CORVANE_UPDATE_CHECK_PROGRAM, "--base", Base(), "--data-dir",
                                     data_.string(), "--resources", resources_.string()};
    std::vector<char*> argv;
    // argv holds pointers into args, so args must live until posix_spawn returns.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to root_/out and root_/err, truncated on every spawn so each
    // run's output stands alone.
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // argv[0] is used as the path; posix_spawn does not search PATH.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }
  // Waits for the program's exit status (-1 when it had to be killed).
  static int Wait(pid_t pid) {
    // Polls every 20 ms without blocking; after 60 seconds the child is killed and reaped so no
    // process is left behind.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not finish in time";
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    // A child ended by a signal also reports -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  struct Run {
    int exit = -1;
    std::string out;
  };
  Run RunProgram() {
    Run run;
    run.exit = Wait(Spawn());
    // A missing output file reads as empty.
    run.out = Read(root_ / "out").value_or("");
    return run;
  }
  std::string Expected(const std::string& update, const fs::path& bundle) {
    return "update: " + update + "\nbundle: " + bundle.string() + "\n";
  }
};

TEST_F(UpdateCheckTest, AppliesThenFindsNothingModified) {
  // The first run applies the two published files; the second finds nothing modified and keeps the
  // cached bundle; once the manifest returns 404 the program reports none published, still exiting
  // 0 and naming the same bundle.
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
  // The manifest names "../x", which climbs out of the target folder; the program exits 1 and
  // names the refused file, and neither the test root nor the data folder gains anything beyond
  // the fixture's entries and the two output files.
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
  // The run is killed after the first file has reached the staging folder, while the server holds
  // the request for the second.
  PublishBuild101();
  // Files are fetched one at a time in name order: hold the second.
  corvane::tools::UpdateServerFault hold;
  hold.kind = corvane::tools::UpdateServerFault::Kind::kHold;
  server_->setFault(SitePath("101/main.jsbundle"), hold);
  pid_t pid = Spawn();
  ASSERT_TRUE(server_->waitForRequest(SitePath("101/main.jsbundle"), 20s));
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [] { return fs::exists(CVNBundleUpdater::StagingFolder() / "files/assets/b.png"); },
      testing::kWait));
  kill(pid, SIGKILL);
  Wait(pid);
  // Faults are cleared before the held request is released, so later requests are served normally.
  server_->clearFaults();
  server_->release(SitePath("101/main.jsbundle"));

  // A fresh updater discards the half-filled staging folder and keeps the built-in bundle and
  // assets.
  StartUpdater();
  EXPECT_EQ(updater_->bundleURL(), (resources_ / "main.jsbundle").string());
  EXPECT_FALSE(fs::exists(CVNBundleUpdater::StagingFolder()));
  EXPECT_EQ(CachedFiles(), (std::map<std::string, std::string>{{"assets/a.png", "built-in a"}}));
  updater_.reset();

  // A later full run still applies both files.
  Run run = RunProgram();
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.out, Expected("applied 2 files, etag \"E1\", versionRequired true",
                              caches_ / "main.jsbundle.1.0"));
}

}  // namespace
}  // namespace cvn
