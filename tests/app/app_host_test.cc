// The program corvane: three launches on one data folder against the
// loopback update server, and how it meets a bad bundle and commands.

#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/base64.h"
#include "tests/app/updater/bundle_update_fixture.h"
#include "tests/support/child_program.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppHostTest : public testing::BundleUpdateFixture {
 protected:
  void SetUp() override {
    BundleUpdateFixture::SetUp();
    // The application's own resources, with its built-in bundle.
    for (const auto& entry : fs::recursive_directory_iterator(CORVANE_SOURCE_RESOURCES)) {
      fs::path target = resources_ / fs::relative(entry.path(), CORVANE_SOURCE_RESOURCES);
      if (entry.is_directory()) {
        fs::create_directories(target);
      } else {
        fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
      }
    }
    fs::remove(resources_ / "assets/a.png");
    builtIn_ = Read(resources_ / "main.jsbundle").value_or("");
  }

  struct Run {
    int exit = -1;
    std::string out;
    std::string err;
    bool Has(const std::string& line) const {
      return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
    }
  };
  Run RunHost(std::vector<std::string> extra, const std::string& input = "") {
    Write(root_ / "in", input);
    std::vector<std::string> args = {CORVANE_HOST_PROGRAM, "--resources", resources_.string(),
                                     "--data-dir", data_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    Run run;
    run.exit = corvane::testing::WaitForChild(
        corvane::testing::SpawnChild(args, root_ / "out", root_ / "err", root_ / "in"), 90s,
        "corvane");
    run.out = Read(root_ / "out").value_or("");
    run.err = Read(root_ / "err").value_or("");
    return run;
  }
  std::vector<std::string> UpdateArgs() {
    return {"--update-origin", server_->baseUrl(), "--exit-after-update"};
  }

  std::string builtIn_;
};

TEST_F(AppHostTest, ThreeLaunchesOnOneDataFolder) {
  std::string served = builtIn_;
  served.replace(served.find("'built-in'"), 10, "'served'");
  Publish(R"({"metadata": {"build": "2"}, "hashes": {"main.jsbundle": "served-1"}})", "2",
          {{"main.jsbundle", served}});
  server_->setETag(SitePath("manifest.json"), "\"M1\"");

  Run first = RunHost(UpdateArgs());
  EXPECT_EQ(first.exit, 0) << first.err;
  EXPECT_TRUE(first.Has("corvane: bundle built-in " + (resources_ / "main.jsbundle").string()))
      << first.out;
  EXPECT_TRUE(first.Has("js: Corvane started (built-in)")) << first.out;
  EXPECT_TRUE(first.Has("corvane: first content")) << first.out;
  EXPECT_TRUE(first.Has("corvane: update applied 1 file, etag \"M1\"")) << first.out;
  EXPECT_EQ(first.out.rfind("corvane: bundle built-in", 0), 0u) << first.out;

  Run second = RunHost(UpdateArgs());
  EXPECT_EQ(second.exit, 0) << second.err;
  EXPECT_TRUE(second.Has("corvane: bundle cached " + (caches_ / "main.jsbundle.1.0").string()))
      << second.out;
  EXPECT_TRUE(second.Has("js: Corvane started (served)")) << second.out;
  EXPECT_TRUE(second.Has("corvane: first content")) << second.out;

  Run third = RunHost(UpdateArgs());
  EXPECT_EQ(third.exit, 0) << third.err;
  EXPECT_TRUE(third.Has("corvane: bundle cached " + (caches_ / "main.jsbundle.1.0").string()));
  EXPECT_TRUE(third.Has("corvane: update not modified")) << third.out;
}

TEST_F(AppHostTest, BadBundlesAndCommands) {
  // No update origin: no request at all.
  Write(resources_ / "main.jsbundle", "console.log('before'); throw new Error('bad bundle');");
  Run throwing = RunHost({"--run-for", "1"});
  EXPECT_EQ(throwing.exit, 0) << throwing.err;
  EXPECT_TRUE(throwing.Has("js: before")) << throwing.out;
  EXPECT_NE(throwing.out.find("corvane: script exception: "), std::string::npos) << throwing.out;
  EXPECT_NE(throwing.out.find("bad bundle"), std::string::npos) << throwing.out;

  fs::remove(resources_ / "main.jsbundle");
  Run missing = RunHost({"--run-for", "10"});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_EQ(missing.out.rfind("corvane: bundle failed", 0), 0u) << missing.out;

  Write(resources_ / "main.jsbundle", builtIn_);
  Run commands = RunHost({"--run-for", "60"},
                         "open-url corvane://x\nbackground\nforeground\nnonsense\nquit\n");
  EXPECT_EQ(commands.exit, 0) << commands.err;
  EXPECT_TRUE(commands.Has("corvane: open-url handled")) << commands.out;
  EXPECT_NE(commands.err.find("corvane: unknown command nonsense"), std::string::npos);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(AppHostTest, BuiltInBundleLogsConstantsAndTimerTicks) {
  Run run = RunHost({"--run-for", "6"});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.out.find("js: InfoDictionaryManager {\"Identifier\":\"app.corvane.client\","
                         "\"Version\":\"1.0\",\"Build\":\"1\",\"Manifest\":\"\""),
            std::string::npos)
      << run.out;
  for (const char* module : {"DeviceManager", "LocalizationManager", "CVNSafeAreaInsets"}) {
    EXPECT_NE(run.out.find(std::string("js: ") + module + " {"), std::string::npos) << run.out;
  }
  // Three ticks, then the script clears its timer.
  size_t ticks = 0;
  for (size_t at = 0; (at = run.out.find("js: CVNTimer {\"key\":7}\n", at)) != std::string::npos;
       ++at) {
    ++ticks;
  }
  EXPECT_EQ(ticks, 3u) << run.out;
}

// Under the host, base64 JPEG data from the script becomes a file of
// exactly those bytes; text that is no base64 is refused.
TEST_F(AppHostTest, ImageManagerWritesBase64DataToATemporaryFile) {
  const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00 host bytes \xff\xd9", 22);
  Write(resources_ / "main.jsbundle",
        "var I = NativeModules.ImageManager;\n"
        "I.convertBase64ToJPEG('" + foundation::Base64Encode(jpeg) + "').then(function (p) {\n"
        "  console.log('jpeg ' + p); });\n"
        "I.convertBase64ToJPEG('!!! ?\?\?').catch(function (e) {\n"
        "  console.log('refused ' + e.code); });\n"
        "AppRegistry.registerComponent('Corvane', function () { return function () {}; });\n");
  // Ended (SIGTERM) once both answers are out, not after a fixed time.
  Write(root_ / "in", "");
  const pid_t pid = corvane::testing::SpawnChild(
      {CORVANE_HOST_PROGRAM, "--resources", resources_.string(), "--data-dir", data_.string(),
       "--run-for", "60"},
      root_ / "out", root_ / "err", root_ / "in");
  Run run;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    run.out = Read(root_ / "out").value_or("");
    if (run.out.find("js: jpeg ") != std::string::npos &&
        run.out.find("js: refused ") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (pid > 0) kill(pid, SIGTERM);
  run.exit = corvane::testing::WaitForChild(pid, 90s, "corvane");
  run.out = Read(root_ / "out").value_or("");
  run.err = Read(root_ / "err").value_or("");
  EXPECT_EQ(run.exit, 0) << run.err;
  size_t at = run.out.find("js: jpeg ");
  ASSERT_NE(at, std::string::npos) << run.out;
  std::string path = run.out.substr(at + 9, run.out.find('\n', at) - at - 9);
  EXPECT_EQ(fs::path(path).parent_path(), data_ / "tmp");
  EXPECT_EQ(Read(path), jpeg);
  EXPECT_TRUE(run.Has("js: refused write_fail")) << run.out;
}

TEST_F(AppHostTest, BuiltInBundlePlaysTheShippedSound) {
  Run run = RunHost({"--run-for", "3"});
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(run.Has("js: sound tone duration 0.250 channels 1")) << run.out;
  EXPECT_TRUE(run.Has("js: sound tone finished true")) << run.out;
}

// The properties file carries keys: only a JSON object its owner alone can
// read is taken. A websocket feed must hold whole messages.
TEST_F(AppHostTest, RefusesUnsafePropsAndBrokenFeeds) {
  struct Case {
    const char* props;
    fs::perms mode;
    std::string feed;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"({"demo": {}})", fs::perms::owner_read | fs::perms::group_read, "", "make it mode 0600"},
      {"[1, 2]", fs::perms::owner_read, "", "is not a JSON object"},
      {"{}", fs::perms::owner_read, std::string("\0\0\0\x09" "abc", 7), "does not fit"},
      {"{}", fs::perms::owner_read, std::string("\0\0", 2), "cut short"},
  };
  for (const Case& c : cases) {
    const fs::path props = root_ / "props.json";
    fs::remove(props);
    Write(props, c.props);
    fs::permissions(props, c.mode);
    std::vector<std::string> args = {"--props", props.string(), "--run-for", "5"};
    if (!c.feed.empty()) {
      Write(root_ / "feed", c.feed);
      args.insert(args.end(), {"--websocket-feed", (root_ / "feed").string()});
    }
    Run run = RunHost(args);
    EXPECT_EQ(run.exit, 2) << c.expected;
    EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace cvn
