// The program corvane: three launches on one data folder against the
// loopback update server, and how it meets a bad bundle and commands.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/foundation/base64.h"
#include "tests/app/updater/bundle_update_fixture.h"
#include "tests/support/child_program.h"
#include "tests/support/scoped_umask.h"
#include "tools/program_support.h"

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
  // Runs the host until its output holds what `done` looks for (60 s at
  // most), `linger` longer, then ends it with SIGTERM: a loaded machine
  // starts it late, so no fixed run time fits.
  Run RunHostUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds linger = 0ms) {
    Write(root_ / "in", "");
    const pid_t pid = corvane::testing::SpawnChild(
        {CORVANE_HOST_PROGRAM, "--resources", resources_.string(), "--data-dir", data_.string(),
         "--run-for", "60"},
        root_ / "out", root_ / "err", root_ / "in");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !done(Read(root_ / "out").value_or("")))
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(linger);
    if (pid > 0)
      kill(pid, SIGTERM);
    Run run;
    run.exit = corvane::testing::WaitForChild(pid, 90s, "corvane");
    run.out = Read(root_ / "out").value_or("");
    run.err = Read(root_ / "err").value_or("");
    return run;
  }
  std::vector<std::string> UpdateArgs() {
    return {"--update-origin", server_->baseUrl(), "--exit-after-update"};
  }

  // Build "2": the built-in bundle saying "served", with the ETag "M1".
  void PublishServedBuild2() {
    std::string served = builtIn_;
    served.replace(served.find("'built-in'"), 10, "'served'");
    Publish(R"({"metadata": {"build": "2"}, "hashes": {"main.jsbundle": "served-1"}})", "2",
            {{"main.jsbundle", served}});
    server_->setETag(SitePath("manifest.json"), "\"M1\"");
  }

  std::string builtIn_;
};

TEST_F(AppHostTest, ThreeLaunchesOnOneDataFolder) {
  PublishServedBuild2();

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

// Under umask 002 (users with private groups) the host makes a data folder
// whose parents are missing, holds it, applies an update in it, and the
// next launch runs the cached bundle.
TEST_F(AppHostTest, UnderUmask002ADataFolderItMakesIsHeldAndUpdated) {
  PublishServedBuild2();
  data_ = root_ / "home" / ".local" / "share" / "corvane";
  caches_ = data_ / "caches";
  corvane::testing::ScopedUmask umask(002);

  Run first = RunHost(UpdateArgs());
  EXPECT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.err.find("refused"), std::string::npos) << first.err;
  EXPECT_TRUE(first.Has("corvane: update applied 1 file, etag \"M1\"")) << first.out;
  for (const fs::path& made : {root_ / "home", root_ / "home/.local", data_, caches_}) {
    EXPECT_EQ(static_cast<int>(fs::status(made).permissions()), 0700) << made;
  }
  Run second = RunHost({"--run-for", "1"});
  EXPECT_EQ(second.err.find("refused"), std::string::npos) << second.err;
  EXPECT_TRUE(second.Has("corvane: bundle cached " + (caches_ / "main.jsbundle.1.0").string()))
      << second.out;
}

// A cached bundle that cannot start is set aside with its manifest and
// ETag: the built-in bundle starts in the same launch, the next check
// downloads again, and the failed build is not taken a second time. One
// case a test: each launches the host four times, slow under a sanitizer.
struct BrokenBundle {
  const char* label;
  std::optional<std::string> cached;  // none: a folder in its place
};
void PrintTo(const BrokenBundle& bundle, std::ostream* out) {
  *out << bundle.label;
}

class CachedBundleThatCannotStart : public AppHostTest, public ::testing::WithParamInterface<BrokenBundle> {};

TEST_P(CachedBundleThatCannotStart, GivesWayToTheBuiltInOne) {
  std::string served = builtIn_;
  served.replace(served.find("'built-in'"), 10, "'served'");
  const BrokenBundle& c = GetParam();
  fs::remove_all(caches_);
  const std::string broken = c.cached.value_or("");
  if (c.cached) {
    Write(caches_ / "main.jsbundle.1.0", broken);
  } else {
    fs::create_directories(caches_ / "main.jsbundle.1.0/x");
  }
  const std::string failedManifest =
      R"({"metadata": {"build": "2"}, "hashes": {"main.jsbundle": ")" +
      services::Sha256Hex(broken) + R"("}})";
  Write(caches_ / "manifest.json.1.0", failedManifest);
  foundation::UserDefaults::Standard()->set(kETagDefaultsKey, "\"M1\"");
  foundation::UserDefaults::Standard()->synchronize();
  // The failed build is still published: it is not taken again.
  Publish(failedManifest, "2", {{"main.jsbundle", broken}});
  server_->setETag(SitePath("manifest.json"), "\"M1\"");

  Run run = RunHost(UpdateArgs());
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(run.Has("corvane: bundle built-in " + (resources_ / "main.jsbundle").string())) << run.out;
  EXPECT_TRUE(run.Has("js: Corvane started (built-in)")) << run.out;
  EXPECT_TRUE(run.Has("corvane: first content")) << run.out;
  EXPECT_FALSE(fs::exists(caches_ / "main.jsbundle.1.0")) << run.out;
  EXPECT_TRUE(fs::exists(CVNBundleUpdater::FailedBundleFolder() / "main.jsbundle"));

  // The next check asks without the old ETag and refuses the same build...
  Run again = RunHost(UpdateArgs());
  EXPECT_TRUE(again.Has("corvane: bundle built-in " + (resources_ / "main.jsbundle").string())) << again.out;
  EXPECT_NE(again.out.find("did not start here before"), std::string::npos) << again.out;
  EXPECT_FALSE(server_->requests().back().ifNoneMatch);

  // ...and takes a later one.
  Publish(R"({"metadata": {"build": "3"}, "hashes": {"main.jsbundle": ")" + services::Sha256Hex(served) +
              R"("}})",
          "3", {{"main.jsbundle", served}});
  server_->setETag(SitePath("manifest.json"), "\"M2\"");
  Run later = RunHost(UpdateArgs());
  EXPECT_TRUE(later.Has("corvane: update applied 1 file, etag \"M2\"")) << later.out;
  Run fixed = RunHost({"--run-for", "2"});
  EXPECT_TRUE(fixed.Has("js: Corvane started (served)")) << fixed.out;
}

INSTANTIATE_TEST_SUITE_P(AppHostTest, CachedBundleThatCannotStart,
                         ::testing::Values(BrokenBundle{"folder", std::nullopt},
                                           BrokenBundle{"throws", "throw new Error('broken bundle');"},
                                           BrokenBundle{"registers_nothing", "console.log('no component');"}),
                         [](const ::testing::TestParamInfo<BrokenBundle>& info) { return info.param.label; });

TEST_F(AppHostTest, MalformedUpdateOriginIsAUsageError) {
  const std::string port = std::to_string(server_->port());
  const std::string origins[] = {"http://127.0.0.1:",         "http://127.0.0.1:99999",
                                 "http://127.0.0.1:" + port + "/x", "127.0.0.1:" + port,
                                 "http://[::1:" + port,        "http://127.0.0.1:" + port + "?q"};
  for (const std::string& origin : origins) {
    Run run = RunHost({"--update-origin", origin, "--run-for", "1"});
    EXPECT_EQ(run.exit, 2) << origin;
    EXPECT_NE(run.err.find("usage:"), std::string::npos) << origin << ": " << run.err;
  }
  // Slashes after the port are only trimmed.
  Run trailing = RunHost({"--update-origin", server_->baseUrl() + "/", "--exit-after-update"});
  EXPECT_EQ(trailing.exit, 0) << trailing.err;
  EXPECT_TRUE(trailing.Has("corvane: update none published")) << trailing.out;
}

TEST_F(AppHostTest, BadBundlesAndCommands) {
  // No update origin: no request at all. A built-in bundle that never
  // registers its component fails the run, its first exception named.
  const struct {
    const char* bundle;
    const char* cause;
  } unregistered[] = {
      {"console.log('before'); throw new Error('bad bundle');", "bad bundle"},
      {"console.log('before');\nfunction (", "must have a name"},
      {"console.log('before');", "has not been registered"},
  };
  for (const auto& c : unregistered) {
    Write(resources_ / "main.jsbundle", c.bundle);
    Run run = RunHost({"--run-for", "60"});
    EXPECT_EQ(run.exit, 1) << c.bundle << ": " << run.err;
    const std::string last = "corvane: exiting: the bundle did not register \"Corvane\": ";
    EXPECT_NE(run.out.find(last), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(c.cause, run.out.find(last)), std::string::npos) << run.out;
  }

  fs::rename(resources_ / "info.json", root_ / "info.json");
  Run noInfo = RunHost({"--run-for", "1"});
  EXPECT_EQ(noInfo.exit, 2);
  EXPECT_NE(noInfo.err.find("corvane: no info.json in " + resources_.string()), std::string::npos)
      << noInfo.err;
  fs::rename(root_ / "info.json", resources_ / "info.json");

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
  const auto ticks = [](const std::string& out) {
    size_t count = 0;
    for (size_t at = 0; (at = out.find("js: CVNTimer {\"key\":7}\n", at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  // Three ticks, then the script clears its timer: none comes in three more
  // of its periods.
  Run run = RunHostUntil([&](const std::string& out) { return ticks(out) >= 3; }, 1500ms);
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_NE(run.out.find("js: InfoDictionaryManager {\"Identifier\":\"app.corvane.client\","
                         "\"Version\":\"1.0\",\"Build\":\"1\",\"Manifest\":\"\""),
            std::string::npos)
      << run.out;
  for (const char* module : {"DeviceManager", "LocalizationManager", "CVNSafeAreaInsets"}) {
    EXPECT_NE(run.out.find(std::string("js: ") + module + " {"), std::string::npos) << run.out;
  }
  EXPECT_EQ(ticks(run.out), 3u) << run.out;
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
  Run run = RunHostUntil([](const std::string& out) {
    return out.find("js: jpeg ") != std::string::npos && out.find("js: refused ") != std::string::npos;
  });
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

// Another user's bundle planted in the caches: started only from a folder
// and file that are the user's own, else the built-in bundle runs. A data
// folder someone else owns is refused outright. The rows that chown run
// as root only.
TEST_F(AppHostTest, StartsCachedBundlesOnlyFromTheUsersOwnFolder) {
  const bool root = geteuid() == 0;
  const std::string attacker = "console.log(\"attacker bundle running\");";
  const fs::path planted = caches_ / "main.jsbundle.1.0";
  auto reset = [&] {
    fs::remove_all(caches_);
    fs::remove_all(root_ / "elsewhere");
  };
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"caches 0777", false,
       [&] {
         Write(planted, attacker);
         fs::permissions(caches_, fs::perms::all);
       }},
      {"caches of another user", true,
       [&] {
         Write(planted, attacker);
         ASSERT_EQ(chown(caches_.c_str(), 65534, 65534), 0);
       }},
      {"caches a symlink", false,
       [&] {
         fs::remove_all(caches_);
         Write(root_ / "elsewhere" / "main.jsbundle.1.0", attacker);
         fs::create_directory_symlink(root_ / "elsewhere", caches_);
       }},
      {"bundle of another user", true,
       [&] {
         Write(planted, attacker);
         ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    reset();
    c.plant();
    Run run = RunHost({"--run-for", "1"});
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_TRUE(run.Has("corvane: bundle built-in " + (resources_ / "main.jsbundle").string()))
        << run.out;
    EXPECT_EQ(run.out.find("attacker"), std::string::npos) << run.out;
  }

  // A data folder someone else owns, or under a folder others may write
  // (who could swap it): refused with one line, and the built-in bundle runs.
  const fs::path above = data_.parent_path();
  const std::vector<std::pair<bool, std::string>> refusals = {
      {false, above.string() + " has mode 0777 (writable by others, not sticky)"},
      {true, data_.string() + " is owned by uid 65534"},
  };
  for (const auto& [needsRoot, reason] : refusals) {
    SCOPED_TRACE(reason);
    if (needsRoot && !root) continue;
    reset();
    Write(planted, attacker);
    if (needsRoot) {
      ASSERT_EQ(chown(data_.c_str(), 65534, 65534), 0);
    } else {
      fs::permissions(above, fs::perms::all);
    }
    Run refused = RunHost({"--run-for", "1"});
    fs::permissions(above, fs::perms::owner_all);
    EXPECT_EQ(refused.exit, 0);
    EXPECT_NE(refused.err.find("corvane: refused data folder: " + reason), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("user-defaults"), std::string::npos) << refused.err;  // said once
    EXPECT_TRUE(
        refused.Has("corvane: bundle built-in " + (resources_ / "main.jsbundle").string()))
        << refused.out;
    EXPECT_EQ(refused.out.find("attacker"), std::string::npos) << refused.out;
  }
}

// A full disk at launch (here a data folder that takes no new entry): each
// folder the host cannot make is one line, the built-in bundle runs as with
// a refused data folder, and a later launch makes the folder.
TEST_F(AppHostTest, AFolderThatCannotBeMadeRunsTheBuiltInBundle) {
  for (const char* folder : {"caches", "tmp", "defaults"}) {
    SCOPED_TRACE(folder);
    fs::remove_all(data_ / folder);
    ASSERT_TRUE(testing::RefuseEntries(data_, true));
    Run full = RunHost({"--run-for", "1"});
    testing::RefuseEntries(data_, false);
    EXPECT_EQ(full.exit, 0) << full.err;
    EXPECT_NE(full.err.find("corvane: cannot create " + (data_ / folder).string() + ": "),
              std::string::npos)
        << full.err;
    EXPECT_NE(full.err.find("; running without the data folder\n"), std::string::npos) << full.err;
    EXPECT_EQ(full.err.find("user-defaults"), std::string::npos) << full.err;  // said once
    EXPECT_TRUE(full.Has("corvane: bundle built-in " + (resources_ / "main.jsbundle").string()))
        << full.out;

    Run later = RunHost({"--run-for", "1"});
    EXPECT_EQ(later.exit, 0) << later.err;
    EXPECT_EQ(later.err.find("cannot create"), std::string::npos) << later.err;
    EXPECT_TRUE(fs::is_directory(data_ / folder));
  }
}

// Whatever stands where the standard defaults file should be, the host
// starts on empty defaults with the built-in bundle, saying why, and never
// crashes or waits. The hosts run side by side, one data folder each.
TEST_F(AppHostTest, StartsWhateverStandsInPlaceOfTheDefaultsFile) {
  const fs::path outside = root_ / "dotfiles" / "standard.json";
  Write(outside, R"({"SELECTED_BROWSER": 1})");
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"link outside", [&](const fs::path& f) { fs::create_symlink(outside, f); }},
      {"link to itself", [&](const fs::path& f) { fs::create_symlink("standard.json", f); }},
      {"FIFO", [&](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
      {"directory", [&](const fs::path& f) { fs::create_directory(f); }},
      {"200 MB", [&](const fs::path& f) {
         Write(f, "{}");
         fs::resize_file(f, uintmax_t{200} << 20);  // sparse
       }},
  };
  std::vector<pid_t> hosts;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path data = root_ / ("data" + std::to_string(i));
    fs::create_directories(data / "defaults");
    fs::permissions(data, fs::perms::owner_all);
    fs::permissions(data / "defaults", fs::perms::owner_all);
    cases[i].second(data / "defaults" / "standard.json");
    hosts.push_back(corvane::testing::SpawnChild(
        {CORVANE_HOST_PROGRAM, "--resources", resources_.string(), "--data-dir", data.string(),
         "--run-for", "1"},
        data.string() + ".out", data.string() + ".err"));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    const fs::path data = root_ / ("data" + std::to_string(i));
    EXPECT_EQ(corvane::testing::WaitForChild(hosts[i], 60s, "corvane"), 0);
    const std::string out = Read(data.string() + ".out").value_or("");
    const std::string err = Read(data.string() + ".err").value_or("");
    EXPECT_NE(out.find("corvane: bundle built-in"), std::string::npos) << out;
    const size_t line = err.find("refused user-defaults file: ");
    ASSERT_NE(line, std::string::npos) << err;
    EXPECT_NE(err.substr(line, err.find('\n', line) - line)
                  .find((data / "defaults" / "standard.json").string()),
              std::string::npos)
        << err;
  }
  EXPECT_EQ(Read(outside), R"({"SELECTED_BROWSER": 1})");
}

// The programs that hold the token or the media keys leave no core dump,
// unless asked for one while debugging. Checked in a child: the switch is
// for the process's life.
TEST(CoreDumpTest, SecretsHoldersAreNotDumpableUnlessAsked) {
  for (const char* wanted : {static_cast<const char*>(nullptr), "0", "1"}) {
    SCOPED_TRACE(wanted ? wanted : "(unset)");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (wanted) {
        setenv("CORVANE_CORE_DUMPS", wanted, 1);
      } else {
        unsetenv("CORVANE_CORE_DUMPS");
      }
      corvane::tools::KeepSecretsOutOfCoreDumps();
      _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), wanted && std::string(wanted) == "1" ? 1 : 0);
  }
}

}  // namespace
}  // namespace cvn
