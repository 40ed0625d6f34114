#include "app/updater/bundle_updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "platform/foundation/clock.h"
#include "tests/app/updater/bundle_update_fixture.h"
#include "tests/support/scoped_mount.h"
#include "tests/support/scoped_umask.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using corvane::tools::UpdateServerFault;
using foundation::Value;
using Outcome = CVNBundleCheckResult::Outcome;
using testing::kBuiltInBundle;
using testing::kServedBundle;
using testing::RefuseEntries;
using testing::SetImmutable;
using Files = std::map<std::string, std::string>;

// Writes past `bytes` fail (EFBIG, the signal ignored) while it lives: a
// full disk for this process alone.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    savedSignal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, savedSignal_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*savedSignal_)(int) = SIG_DFL;
};

class BundleUpdaterTest : public testing::BundleUpdateFixture {
 protected:
  static UpdateServerFault Fault(UpdateServerFault::Kind kind, int times = -1, int status = 500) {
    UpdateServerFault fault;
    fault.kind = kind;
    fault.times = times;
    fault.status = status;
    fault.cutAfter = 5;
    return fault;
  }
  std::string Cached(const std::string& name) const { return (caches_ / name).string(); }
};

TEST_F(BundleUpdaterTest, FirstInstallThenRestartThenPurgedCache) {
  // Left by another version: cached assets start again from the built-in ones.
  Write(caches_ / "assets/a.png", "stale a");
  Write(caches_ / "assets/old.png", "old");
  Write(caches_ / "main.jsbundle.0.9", "older version");
  // Another version's unfinished download goes; its cached files stay.
  Write(caches_ / ".bundle-update.0.9/files/main.jsbundle", "older staging");
  // Users with private groups, whose checkouts give resources mode 0664:
  // what the app makes is still its own alone.
  corvane::testing::ScopedUmask umask(002);
  std::filesystem::permissions(resources_ / "assets/a.png", std::filesystem::perms(0664));
  HoldData();
  PublishBuild101();
  StartUpdater(foundation::MakeDictionary({{"launched", true}}));
  EXPECT_FALSE(std::filesystem::exists(caches_ / ".bundle-update.0.9"));
  EXPECT_EQ(updater_->bundleURL(), (resources_ / "main.jsbundle").string());

  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(result.files, 2u);
  EXPECT_EQ(result.etag, "\"E1\"");
  EXPECT_TRUE(result.versionRequired);

  std::vector<std::string> paths = RequestPaths();
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], SitePath("manifest.json"));
  EXPECT_EQ(std::set<std::string>(paths.begin() + 1, paths.end()),
            (std::set<std::string>{SitePath("101/main.jsbundle"), SitePath("101/assets/b.png")}));
  EXPECT_FALSE(server_->requests()[0].ifNoneMatch);

  Files expected = {{"main.jsbundle.1.0", kServedBundle},
                    {"assets/a.png", "built-in a"},
                    {"assets/b.png", "served b"},
                    {"main.jsbundle.0.9", "older version"}};
  Files cached = CachedFiles();
  std::string manifest = cached["manifest.json.1.0"];
  cached.erase("manifest.json.1.0");
  EXPECT_EQ(cached, expected);
  EXPECT_NE(manifest.find("\"101\""), std::string::npos);
  EXPECT_EQ(StoredETag(), "\"E1\"");
  EXPECT_EQ(updater_->launchOptions(),
            *Value::ParseJson(
                R"({"launched": true, "BunldleDownloadedLaunchOptions": {"versionRequired": true}})"));
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0], *Value::ParseJson(R"({"versionRequired": true})"));
  EXPECT_EQ(updater_->bundleURL(), Cached("main.jsbundle.1.0"));
  EXPECT_TRUE(CVNBundleUpdater::otaApplied());
  EXPECT_EQ(CVNBundleUpdater::manifestETag(), "\"E1\"");

  // A new process asks with the stored ETag and changes nothing.
  updater_.reset();
  UseDataFolder();
  StartUpdater();
  Files before = CachedFiles();
  EXPECT_EQ(Check().outcome, Outcome::kNotModified);
  EXPECT_EQ(server_->requests().back().ifNoneMatch, "\"E1\"");
  EXPECT_EQ(server_->requests().back().status, 304);
  EXPECT_EQ(CachedFiles(), before);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_TRUE(updater_->launchOptions().isNull());

  // With the caches purged the stored ETag no longer names what is here.
  std::filesystem::remove_all(caches_);
  EXPECT_EQ(CVNBundleUpdater::manifestETag(), "");
  result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_FALSE(server_->requests()[server_->requests().size() - 3].ifNoneMatch);
  EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), kServedBundle);
}

TEST_F(BundleUpdaterTest, UnchangedManifestStillStoresTheETagAndAnnounces) {
  PublishBuild101();
  StartUpdater();
  ASSERT_EQ(Check().outcome, Outcome::kApplied);
  size_t requests = server_->requests().size();

  // Same hashes, b.png no longer listed, a new ETag.
  Publish(R"({"metadata": {"build": "102"}, "hashes": {"main.jsbundle": ")" +
          services::Sha256Hex(kServedBundle) + R"(", "assets/a.png": "p1"}})");
  server_->setETag(SitePath("manifest.json"), "\"E2\"");
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kUnchanged) << result.reason;
  EXPECT_EQ(server_->requests().size(), requests + 1);
  EXPECT_EQ(StoredETag(), "\"E2\"");
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1], *Value::ParseJson(R"({"versionRequired": false})"));
  EXPECT_EQ(Read(caches_ / "assets/b.png"), "served b");
  EXPECT_NE(Read(caches_ / "manifest.json.1.0")->find("\"102\""), std::string::npos);
}

// The previous set is the cached manifest itself: a "temp.json" another user
// planted in the temporary folder, with the new hashes, changes nothing.
TEST_F(BundleUpdaterTest, PlantedTempJsonDoesNotSuppressAnUpdate) {
  PublishBuild101();
  StartUpdater();
  ASSERT_EQ(Check().outcome, Outcome::kApplied);

  // Build 102 changes the bundle alone; the assets keep build 101's hashes.
  const std::string build102 =
      R"({"metadata": {"build": "102"}, "hashes": {"main.jsbundle": "h3", "assets/a.png": "p1", "assets/b.png": ")" +
      services::Sha256Hex("served b") + R"("}})";
  Publish(build102, "102", {{"main.jsbundle", "var origin = 'build 102';\n"}});
  server_->setETag(SitePath("manifest.json"), "\"E2\"");
  const std::filesystem::path planted = data_ / "tmp" / "temp.json";
  Write(planted, build102);
  // Without attributes (not root, tmpfs) the file is only planted: the
  // outcome is checked all the same.
  const bool immutable = SetImmutable(planted, true);
  CVNBundleCheckResult result = Check();
  if (immutable) SetImmutable(planted, false);
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(result.files, 1u);
  EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), "var origin = 'build 102';\n");
  EXPECT_EQ(StoredETag(), "\"E2\"");
}

TEST_F(BundleUpdaterTest, OrdinaryNamesAreStoredAndAddressedSafely) {
  Publish(R"({"metadata": {"build": "b 1"}, "hashes": {"main.jsbundle": "h2",
             "ic_close_24px": "i", "node_modules/x.js": "x", "a b%.png": "s"}})",
          "b 1",
          {{"main.jsbundle", kServedBundle}, {"ic_close_24px", "icon"},
           {"node_modules/x.js", "module"}, {"a b%.png", "spaced"}});
  StartUpdater();
  CVNBundleCheckResult result = Check();
  ASSERT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(result.files, 4u);
  EXPECT_EQ(Read(caches_ / "ic_close_24px"), "icon");
  EXPECT_EQ(Read(caches_ / "node_modules/x.js"), "module");
  EXPECT_EQ(Read(caches_ / "a b%.png"), "spaced");
  EXPECT_EQ(server_->requestCount(SitePath("b 1/a b%.png")), 1);
}

// Manifests that must be refused before anything is written.
TEST_F(BundleUpdaterTest, BadManifestsFailWithoutWritingAnything) {
  const std::string big = R"({"metadata": {"build": "101"}, "hashes": {"x": ")" +
                          std::string(kMaxManifestBytes, 'h') + R"("}})";
  const struct {
    const char* label;
    std::string manifest;
    const char* reason;
  } cases[] = {
      {"empty", "", "not a JSON object"},
      {"array", "[]", "not a JSON object"},
      // Refused by the request, never read whole.
      {"too large", big, "response body larger than 1048576 bytes"},
      {"no metadata", R"({"hashes": {}})", "no build"},
      {"numeric build", R"({"metadata": {"build": 101}, "hashes": {}})", "no build"},
      {"empty build", R"({"metadata": {"build": ""}, "hashes": {}})", "no build"},
      {"build climbs out", R"({"metadata": {"build": ".."}, "hashes": {}})", "refused file name"},
      {"hashes array", R"({"metadata": {"build": "101"}, "hashes": ["main.jsbundle"]})", "no hashes"},
      {"numeric hash", R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": 2}})",
       "not a string"},
  };
  const std::string names[] = {"../x", "/abs", "a/../../b", "", "a\\\\b", "main.jsbundle.1.0",
                               "manifest.json.1.0", "a//b", "./a", "x\\u0001",
                               ".bundle-update.1.0/x", "main.jsbundle.1.0/x", "manifest.json.1.0/x",
                               // Every version's staging and set-aside folders.
                               ".bundle-update.0.9/x", ".bundle-update.other", ".bundle-failed.2/x",
                               // No file system here can hold the second segment.
                               "a/" + std::string(256, 'x')};
  StartUpdater();
  auto expectNothingWritten = [&](const std::string& label) {
    EXPECT_TRUE(CachesEmpty()) << label;
    EXPECT_FALSE(std::filesystem::exists(data_ / "x")) << label;
    EXPECT_FALSE(StoredETag()) << label;
    EXPECT_TRUE(Events().empty()) << label;
  };
  for (const auto& c : cases) {
    Publish(c.manifest);
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kFailed) << c.label;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << c.label << ": " << result.reason;
    expectNothingWritten(c.label);
  }
  for (const std::string& name : names) {
    Publish(R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": "h2", ")" + name +
                R"(": "n"}})",
            "101", {{"main.jsbundle", kServedBundle}});
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kFailed) << name;
    EXPECT_NE(result.reason.find("refused file name"), std::string::npos) << result.reason;
    expectNothingWritten(name);
  }
  server_->setFault(SitePath("manifest.json"), Fault(UpdateServerFault::Kind::kHtml));
  EXPECT_EQ(Check().outcome, Outcome::kFailed);
  expectNothingWritten("html");
  for (const auto& r : server_->requests()) EXPECT_EQ(r.path, SitePath("manifest.json"));
}

TEST_F(BundleUpdaterTest, ManifestStatusesEndTheCheckQuietly) {
  StartUpdater();
  for (int status : {403, 404}) {
    server_->setFault(SitePath("manifest.json"),
                      Fault(UpdateServerFault::Kind::kStatus, -1, status));
    EXPECT_EQ(Check().outcome, Outcome::kNonePublished) << status;
  }
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(logs_.Count("retrying"), 0u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(BundleUpdaterTest, FailedFileKeepsThePreviousSetUntilTheNextCheck) {
  // An empty bundle is never put in place.
  Publish(R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": "h2"}})", "101",
          {{"main.jsbundle", ""}});
  StartUpdater();
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_NE(result.reason.find("empty bundle"), std::string::npos) << result.reason;

  PublishBuild101();
  server_->setFault(SitePath("101/assets/b.png"), Fault(UpdateServerFault::Kind::kStatus, 1, 404));
  result = Check();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_NE(result.reason.find("status 404"), std::string::npos) << result.reason;
  EXPECT_EQ(CachedFiles(), (Files{{"assets/a.png", "built-in a"}}));
  EXPECT_FALSE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));
  EXPECT_EQ(updater_->bundleURL(), (resources_ / "main.jsbundle").string());
  EXPECT_FALSE(StoredETag());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(updater_->launchOptions().isNull());

  result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(server_->requestCount(SitePath("101/assets/b.png")), 2);
  EXPECT_EQ(Read(caches_ / "assets/b.png"), "served b");
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(BundleUpdaterTest, FailedRequestsRetryFromOneSecondDoublingToAMinute) {
  foundation::ScopedFakeClock clock;
  server_->setFault(SitePath("manifest.json"), Fault(UpdateServerFault::Kind::kStatus));
  StartUpdater();
  updater_->checkForUpdate();
  const int delays[] = {1, 2, 4, 8, 16, 32, 60};
  for (size_t i = 0; i < std::size(delays); ++i) {
    ASSERT_TRUE(WaitForLog("retrying in", i + 1)) << i;
    EXPECT_EQ(logs_.Count("retrying in " + std::to_string(delays[i]) + " s"), 1u) << i;
    EXPECT_EQ(RetryDelay(static_cast<int>(i) + 1), std::chrono::seconds(delays[i]));
    clock.advance(std::chrono::seconds(delays[i]));
  }
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(Results()[0].outcome, Outcome::kFailed);
  EXPECT_EQ(Results()[0].reason, "manifest: status 500");
  EXPECT_EQ(server_->requestCount(SitePath("manifest.json")), kMaxRequestAttempts);
}

// An origin with credentials: they reach the server, never a log line.
TEST_F(BundleUpdaterTest, LoggedAddressesCarryNoCredentials) {
  foundation::ScopedFakeClock clock;
  PublishBuild101();
  server_->setFault(SitePath("manifest.json"), Fault(UpdateServerFault::Kind::kStatus, 1));
  server_->setFault(SitePath("101/main.jsbundle"), Fault(UpdateServerFault::Kind::kStatus, -1, 404));
  std::string base = Base();
  base.insert(base.find("://") + 3, "deploy:S3cretPassw0rd@");
  updater_ = CVNBundleUpdater::initWithURLString(base, Value());
  updater_->checkForUpdate();
  ASSERT_TRUE(WaitForLog("retrying in 1 s", 1));
  clock.advance(1s);
  ASSERT_TRUE(WaitForLog("failed: status 404", 1));
  bool named = false;
  for (const auto& line : logs_.Lines()) {
    EXPECT_EQ(line.second.find("S3cret"), std::string::npos) << line.second;
    EXPECT_EQ(line.second.find("deploy"), std::string::npos) << line.second;
    named = named || line.second.find(server_->baseUrl() + "/apps/ios/1.0") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

TEST_F(BundleUpdaterTest, RetryWaitsOneSecondThenCompletesTheCheck) {
  foundation::ScopedFakeClock clock;
  PublishBuild101();
  server_->setFault(SitePath("manifest.json"), Fault(UpdateServerFault::Kind::kStatus, 1));
  server_->setFault(SitePath("101/main.jsbundle"), Fault(UpdateServerFault::Kind::kCut, 1));
  StartUpdater();
  updater_->checkForUpdate();
  ASSERT_TRUE(WaitForLog("retrying in 1 s", 1));
  clock.advance(999ms);
  foundation::RunLoop::Main()->runFor(300ms);
  EXPECT_EQ(server_->requestCount(SitePath("manifest.json")), 1);
  clock.advance(1ms);

  // The cut bundle is retried too, and never reaches its place.
  ASSERT_TRUE(WaitForLog("retrying in 1 s", 2));
  EXPECT_FALSE(std::filesystem::exists(caches_ / "main.jsbundle.1.0"));
  clock.advance(1s);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(Results()[0].outcome, Outcome::kApplied) << Results()[0].reason;
  EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), kServedBundle);
  EXPECT_EQ(server_->requestCount(SitePath("101/main.jsbundle")), 2);
}

// A body that is not the file the manifest names is retried like a broken
// transfer and, should it stay wrong, never stored or pinned by the ETag.
TEST_F(BundleUpdaterTest, BadDownloadsAreRetriedAndNeverStored) {
  foundation::ScopedFakeClock clock;
  const std::string hash = services::Sha256Hex(kServedBundle);
  const std::string manifest =
      R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": ")" + hash + R"("}})";
  const struct {
    const char* label;
    std::optional<UpdateServerFault> fault;
    std::string served;
  } cases[] = {
      {"maintenance page", Fault(UpdateServerFault::Kind::kHtml), kServedBundle},
      {"cut, no length", Fault(UpdateServerFault::Kind::kEof), kServedBundle},
      {"other bytes", std::nullopt, "var origin = 'tampered';\n"},
  };
  StartUpdater();
  for (const auto& c : cases) {
    std::filesystem::remove_all(caches_);
    std::filesystem::create_directories(caches_);
    const int before = server_->requestCount(SitePath("101/main.jsbundle"));
    const size_t retries = logs_.Count("retrying in");
    const size_t results = Results().size();
    Publish(manifest, "101", {{"main.jsbundle", c.served}});
    server_->setETag(SitePath("manifest.json"), "\"E1\"");
    if (c.fault) server_->setFault(SitePath("101/main.jsbundle"), *c.fault);
    updater_->checkForUpdate();
    for (int attempt = 1; attempt < kMaxRequestAttempts; ++attempt) {
      ASSERT_TRUE(WaitForLog("retrying in", retries + attempt)) << c.label << " " << attempt;
      clock.advance(RetryDelay(attempt));
    }
    ASSERT_TRUE(WaitForResults(results + 1)) << c.label;
    CVNBundleCheckResult result = Results()[results];
    EXPECT_EQ(result.outcome, Outcome::kFailed) << c.label;
    EXPECT_NE(result.reason.find(hash), std::string::npos) << c.label << ": " << result.reason;
    EXPECT_EQ(server_->requestCount(SitePath("101/main.jsbundle")) - before, kMaxRequestAttempts)
        << c.label;
    EXPECT_FALSE(std::filesystem::exists(caches_ / "main.jsbundle.1.0")) << c.label;
    EXPECT_FALSE(StoredETag()) << c.label;
    EXPECT_TRUE(Events().empty()) << c.label;

    server_->clearFaults();
    Publish(manifest, "101", {{"main.jsbundle", kServedBundle}});
    result = Check();
    EXPECT_EQ(result.outcome, Outcome::kApplied) << c.label << ": " << result.reason;
    EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), kServedBundle) << c.label;
    EXPECT_EQ(StoredETag(), "\"E1\"") << c.label;
    foundation::UserDefaults::Standard()->remove(kETagDefaultsKey);
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
}

// A bundle that arrives slowly but steadily is fetched whole, however much
// longer than the stall limit the transfer takes.
TEST_F(BundleUpdaterTest, SlowButSteadyLinkFetchesTheBundle) {
  const std::string bundle = kServedBundle + std::string(1000, ' ');
  Publish(R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": ")" +
              services::Sha256Hex(bundle) + R"("}})",
          "101", {{"main.jsbundle", bundle}});
  UpdateServerFault slow = Fault(UpdateServerFault::Kind::kRate);
  slow.bytesPerSecond = 300;
  server_->setFault(SitePath("101/main.jsbundle"), slow);
  CVNBundleUpdater::Options options;
  options.stallTime = 1s;
  StartUpdater({}, options);
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), bundle);
  EXPECT_EQ(server_->requestCount(SitePath("101/main.jsbundle")), 1);
}

// A build whose bundle did not start is not applied again, unless the copy
// set aside was not the bytes the build names (it was damaged, not the build).
TEST_F(BundleUpdaterTest, ASetAsideBuildIsNotTakenAgain) {
  const struct {
    const char* label;
    std::string setAside;
    Outcome outcome;
  } cases[] = {
      {"the build's own bytes", kServedBundle, Outcome::kFailed},
      {"a damaged copy", "<html>", Outcome::kApplied},
  };
  PublishBuild101();
  StartUpdater();
  for (const auto& c : cases) {
    std::filesystem::remove_all(caches_);
    const std::filesystem::path failed = CVNBundleUpdater::FailedBundleFolder();
    Write(failed / "main.jsbundle", c.setAside);
    Write(failed / "manifest.json", *Read(root_ / "site/apps/ios/1.0/manifest.json"));
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, c.outcome) << c.label << ": " << result.reason;
    EXPECT_EQ(CVNBundleUpdater::otaApplied(), c.outcome == Outcome::kApplied) << c.label;
  }
}

TEST_F(BundleUpdaterTest, NewerCheckSupersedesTheRunningOne) {
  PublishBuild101();
  server_->setFault(SitePath("101/main.jsbundle"), Fault(UpdateServerFault::Kind::kHold, 1));
  StartUpdater();
  updater_->checkForUpdate();
  ASSERT_TRUE(server_->waitForRequest(SitePath("101/main.jsbundle"), std::chrono::seconds(20)));
  updater_->checkForUpdate();
  ASSERT_TRUE(WaitForResults(2));
  server_->release(SitePath("101/main.jsbundle"));
  std::vector<CVNBundleCheckResult> results = Results();
  EXPECT_EQ(results[0].outcome, Outcome::kSuperseded);
  EXPECT_EQ(results[1].outcome, Outcome::kApplied) << results[1].reason;
  EXPECT_LT(results[0].check, results[1].check);
  // The old check's late answers change nothing more.
  foundation::RunLoop::Main()->runFor(300ms);
  EXPECT_EQ(Results().size(), 2u);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), kServedBundle);
}

// A check that fails while a retried download (on the main queue) makes
// its folders leaves no staging folder behind: here the failure falls
// between "partial/" and the file's own folder.
TEST_F(BundleUpdaterTest, ACheckFailingWhileADownloadMakesItsFoldersLeavesNoStaging) {
  foundation::ScopedFakeClock clock;
  Publish(R"({"metadata": {"build": "101"}, "hashes": {"assets/b.png": ")" +
              services::Sha256Hex("served b") + R"(", "c.png": "c1"}})",
          "101", {{"assets/b.png", "served b"}});
  server_->setFault(SitePath("101/assets/b.png"), Fault(UpdateServerFault::Kind::kStatus, 1));
  // Not published: a 404 once released, which fails the check.
  server_->setFault(SitePath("101/c.png"), Fault(UpdateServerFault::Kind::kHold, 1));
  CVNBundleUpdater::SetStagingHookForTesting([this] {
    if (!foundation::IsMainThread()) return;
    server_->release(SitePath("101/c.png"));
    const auto deadline = std::chrono::steady_clock::now() + testing::kWait;
    while (Results().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  });
  StartUpdater();
  updater_->checkForUpdate();
  ASSERT_TRUE(WaitForLog("retrying in 1 s", 1));
  ASSERT_TRUE(server_->waitForRequest(SitePath("101/c.png"), std::chrono::seconds(20)));
  clock.advance(1s);
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(Results()[0].outcome, Outcome::kFailed);
  EXPECT_NE(Results()[0].reason.find("status 404"), std::string::npos) << Results()[0].reason;
  // The retry, which the failure came in, has ended too.
  EXPECT_FALSE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));
}

// A name may change from a file to a folder and back: the entry in the
// way goes when the new manifest names nothing as it or under it.
TEST_F(BundleUpdaterTest, AFileAndAFolderMayTradePlaces) {
  StartUpdater();
  const struct {
    const char* build;
    const char* name;
    const char* gone;  // what the old entry held, now gone
  } steps[] = {
      {"2", "data", nullptr}, {"3", "data/file.txt", nullptr}, {"4", "data", "data/file.txt"}};
  for (const auto& step : steps) {
    const std::string contents = std::string("build ") + step.build;
    Publish(R"({"metadata": {"build": ")" + std::string(step.build) +
                R"("}, "hashes": {"main.jsbundle": "h1", ")" + step.name + R"(": ")" +
                services::Sha256Hex(contents) + R"("}})",
            step.build, {{step.name, contents}});
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kApplied) << step.build << ": " << result.reason;
    EXPECT_EQ(Read(caches_ / step.name), contents) << step.build;
    if (step.gone) {
      EXPECT_FALSE(std::filesystem::exists(caches_ / step.gone)) << step.build;
    }
  }
  // An entry the new manifest still names stays, and the commit is refused.
  Publish(R"({"metadata": {"build": "5"}, "hashes": {"main.jsbundle": "h1", "data": ")" +
              services::Sha256Hex("build 4") + R"(", "data/x": "x"}})",
          "5", {{"data/x", "x"}});
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_NE(result.reason.find("cannot place \"data/x\""), std::string::npos) << result.reason;
  EXPECT_EQ(Read(caches_ / "data"), "build 4");
}

// Two updaters on one data folder (two processes, say): while one checks,
// the other neither touches its staging folder nor checks.
TEST_F(BundleUpdaterTest, TwoUpdatersOnOneCachesFolderNeverMix) {
  PublishBuild101();
  server_->setFault(SitePath("101/main.jsbundle"), Fault(UpdateServerFault::Kind::kHold, 1));
  StartUpdater();
  updater_->checkForUpdate();
  ASSERT_TRUE(server_->waitForRequest(SitePath("101/main.jsbundle"), 20s));

  std::vector<CVNBundleCheckResult> other;
  std::mutex otherMutex;
  auto second = CVNBundleUpdater::initWithURLString(Base(), Value());
  second->setCheckObserver([&](const CVNBundleCheckResult& result) {
    std::lock_guard<std::mutex> lock(otherMutex);
    other.push_back(result);
  });
  second->checkForUpdate();
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] {
        std::lock_guard<std::mutex> lock(otherMutex);
        return !other.empty();
      },
      testing::kWait));
  EXPECT_EQ(other[0].outcome, Outcome::kBusy);
  EXPECT_TRUE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));

  server_->release(SitePath("101/main.jsbundle"));
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_EQ(Results()[0].outcome, Outcome::kApplied) << Results()[0].reason;
  EXPECT_EQ(Events().size(), 1u);
  // The manifest in place names exactly the files in place.
  Value manifest = *Value::ParseJson(*Read(caches_ / "manifest.json.1.0"));
  for (const char* name : {"main.jsbundle", "assets/b.png"}) {
    const std::string file = name == kBundleFileName ? "main.jsbundle.1.0" : name;
    EXPECT_EQ(manifest["hashes"][name], Value(services::Sha256Hex(*Read(caches_ / file)))) << name;
  }
  // Once the lock is free the other checks as usual.
  second->checkForUpdate();
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] {
        std::lock_guard<std::mutex> lock(otherMutex);
        return other.size() == 2;
      },
      testing::kWait));
  EXPECT_EQ(other[1].outcome, Outcome::kNotModified);
  second->setCheckObserver(nullptr);
}

TEST_F(BundleUpdaterTest, InterruptedCommitIsCompletedAtTheNextStart) {
  // The applied set has a file "data"; build 101 puts a folder there.
  Publish(R"({"metadata": {"build": "100"}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1",
                "data": "d1"}})",
          "100", {{"data", "old data"}});
  StartUpdater();
  ASSERT_EQ(Check().outcome, Outcome::kApplied);
  Publish(R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": ")" +
              services::Sha256Hex(kServedBundle) + R"(", "assets/a.png": "p1", "assets/b.png": ")" +
              services::Sha256Hex("served b") + R"(", "data/file.txt": "f"}})",
          "101",
          {{"main.jsbundle", kServedBundle},
           {"assets/b.png", "served b"},
           {"data/file.txt", "new"}});
  CVNBundleUpdater::SetCommitHookForTesting([](size_t done) { return done < 1; });
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.reason, "commit stopped");
  // The file in the way went, every folder was made and the first file
  // moved; the rest did not.
  EXPECT_TRUE(std::filesystem::is_directory(caches_ / "data"));
  EXPECT_FALSE(std::filesystem::exists(caches_ / "data/file.txt"));
  EXPECT_EQ(Read(caches_ / "assets/b.png"), "served b");
  EXPECT_FALSE(CVNBundleUpdater::otaApplied());
  EXPECT_NE(Read(caches_ / "manifest.json.1.0")->find("\"100\""), std::string::npos);

  CVNBundleUpdater::SetCommitHookForTesting(nullptr);
  updater_.reset();
  StartUpdater();
  EXPECT_EQ(updater_->bundleURL(), Cached("main.jsbundle.1.0"));
  EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), kServedBundle);
  EXPECT_EQ(Read(caches_ / "data/file.txt"), "new");
  EXPECT_NE(Read(caches_ / "manifest.json.1.0")->find("\"101\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));
  EXPECT_EQ(Check().outcome, Outcome::kUnchanged);
}

// A commit that cannot finish leaves the previous set whole, or its journal
// to complete it at the next start: never a mix of two builds.
TEST_F(BundleUpdaterTest, AFailedCommitNeverLeavesAMixedSet) {
  const Files build10 = {{"main.jsbundle", "var origin = 10;\n"}, {"assets/a.png", "a10"},
                         {"assets/b.png", "b10"}};
  const Files build11 = {{"main.jsbundle", "var origin = 11;\n"}, {"assets/a.png", "a11"},
                         {"assets/b.png", "b11"}, {"newdir/s1/s2/z.txt", "z11"}};
  auto publish = [&](const std::string& build, const Files& files) {
    std::string hashes;
    for (const auto& [name, contents] : files) {
      hashes += (hashes.empty() ? "\"" : ", \"") + name + "\": \"" + services::Sha256Hex(contents) + "\"";
    }
    Publish(R"({"metadata": {"build": ")" + build + R"("}, "hashes": {)" + hashes + "}}", build, files);
  };
  // The cached set as the manifest names it.
  auto cachedSet = [&] {
    Files set = CachedFiles();
    Files named;
    for (const auto& [path, contents] : set) {
      if (path == "manifest.json.1.0") continue;
      named[path == "main.jsbundle.1.0" ? "main.jsbundle" : path] = contents;
    }
    Value manifest = *Value::ParseJson(set["manifest.json.1.0"]);
    return std::make_pair(*manifest["metadata"]["build"].string(), named);
  };
  const std::filesystem::path journal = CVNBundleUpdater::StagingFolder() / "journal.json";
  const struct {
    const char* label;
    const char* refused;  // the caches folder that refuses entries, if any
    bool beforeCommit;    // refused from the start, else from the second rename on
  } cases[] = {
      {"a folder cannot be made", "newdir", true},
      {"a rename fails", "assets", false},
      // The journal is in place but may not survive a power cut.
      {"the journal's folder cannot be flushed", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(caches_);
    StartUpdater();
    publish("10", build10);
    ASSERT_EQ(Check().outcome, Outcome::kApplied);
    ASSERT_EQ(cachedSet(), std::make_pair(std::string("10"), build10));

    const std::filesystem::path refused = caches_ / (c.refused ? c.refused : "");
    if (c.refused) std::filesystem::create_directories(refused);
    if (c.refused && c.beforeCommit) {
      ASSERT_TRUE(RefuseEntries(refused, true));
    }
    CVNBundleUpdater::SetCommitHookForTesting([&](size_t done) {
      if (done == 1 && c.refused && !c.beforeCommit) {
        EXPECT_TRUE(RefuseEntries(refused, true));
      }
      return true;
    });
    // The commit's first flush comes just before the journal is written.
    CVNBundleUpdater::SetSyncHookForTesting([&](const std::filesystem::path&) {
      if (!c.refused) {
        foundation::SetAtomicWriteFaultForTesting([](std::string_view s) { return s != "dirsync"; });
      }
    });
    publish("11", build11);
    CVNBundleCheckResult result = Check();
    CVNBundleUpdater::SetCommitHookForTesting(nullptr);
    CVNBundleUpdater::SetSyncHookForTesting(nullptr);
    foundation::SetAtomicWriteFaultForTesting(nullptr);
    EXPECT_EQ(result.outcome, Outcome::kFailed);
    const bool journalled = std::filesystem::exists(journal);
    EXPECT_EQ(journalled, !c.beforeCommit);
    if (!journalled) {
      EXPECT_EQ(cachedSet(), std::make_pair(std::string("10"), build10));
    } else if (c.refused) {
      // While the step still fails, starts and checks leave the journal,
      // and nothing staged is fetched over.
      updater_.reset();
      StartUpdater();
      // Such a start runs the built-in bundle, never the part-new set.
      EXPECT_EQ(updater_->bundleURL(), (resources_ / "main.jsbundle").string());
      EXPECT_EQ(Check().outcome, Outcome::kFailed);
      EXPECT_TRUE(std::filesystem::exists(journal));
      EXPECT_EQ(Read(CVNBundleUpdater::StagingFolder() / "files/newdir/s1/s2/z.txt"), "z11");
    }
    if (c.refused) RefuseEntries(refused, false);
    updater_.reset();
    StartUpdater();
    EXPECT_FALSE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));
    if (journalled) {
      EXPECT_EQ(cachedSet(), std::make_pair(std::string("11"), build11));
    } else {
      EXPECT_EQ(cachedSet(), std::make_pair(std::string("10"), build10));
      EXPECT_EQ(Check().outcome, Outcome::kApplied);
      EXPECT_EQ(cachedSet(), std::make_pair(std::string("11"), build11));
    }
    updater_.reset();
  }
}

// A folder the files go to on another mount than the staging folder (a
// tmpfs or a bind mount at caches/assets) is found before the journal is
// written: the check fails with the previous set whole, and the next start
// runs it, at a first install and at an update alike.
TEST_F(BundleUpdaterTest, AFolderOnAnotherMountFailsTheCheckBeforeTheJournal) {
  const std::filesystem::path journal = CVNBundleUpdater::StagingFolder() / "journal.json";
  const std::string bundle10 = "var origin = 10;\n";
  auto publish = [&](const std::string& build, const std::string& bundle, const std::string& b) {
    Publish(R"({"metadata": {"build": ")" + build + R"("}, "hashes": {"main.jsbundle": ")" +
                services::Sha256Hex(bundle) + R"(", "assets/a.png": "p1", "assets/b.png": ")" +
                services::Sha256Hex(b) + R"("}})",
            build, {{"main.jsbundle", bundle}, {"assets/b.png", b}});
  };
  // caches/assets as a mount of its own.
  auto assetsElsewhere = [&](bool on) {
    if (!on) return foundation::SetMountHookForTesting(nullptr);
    const std::filesystem::path assets = caches_ / "assets";
    foundation::SetMountHookForTesting(
        [assets](const std::filesystem::path& p, bool, foundation::MountIdentity* mount) {
          if (p == assets || foundation::StrictlyInside(assets, p)) mount->id = ~uint64_t{0};
        });
  };
  for (const bool firstInstall : {true, false}) {
    SCOPED_TRACE(firstInstall ? "first install" : "update");
    std::filesystem::remove_all(caches_);
    std::filesystem::create_directories(caches_);
    StartUpdater();
    if (!firstInstall) {
      publish("10", bundle10, "b10");
      ASSERT_EQ(Check().outcome, Outcome::kApplied);
    }
    const Files before = CachedFiles();
    assetsElsewhere(true);
    publish("11", "var origin = 11;\n", "b11");
    CVNBundleCheckResult result = Check();
    assetsElsewhere(false);
    EXPECT_EQ(result.outcome, Outcome::kFailed);
    EXPECT_NE(result.reason.find("another mount"), std::string::npos) << result.reason;
    EXPECT_FALSE(std::filesystem::exists(journal));
    Files after = CachedFiles();
    if (firstInstall) {
      // The built-in assets copied for the set are all it left.
      EXPECT_EQ(after, (Files{{"assets/a.png", "built-in a"}}));
    } else {
      EXPECT_EQ(after, before);
    }
    updater_.reset();
    StartUpdater();
    EXPECT_EQ(updater_->bundleURL(), firstInstall ? (resources_ / "main.jsbundle").string()
                                                  : Cached("main.jsbundle.1.0"));
    if (!firstInstall) {
      EXPECT_EQ(Read(caches_ / "main.jsbundle.1.0"), bundle10);
    }
    EXPECT_FALSE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));
    updater_.reset();
  }
}

// The check compares folders, as a rename needs: an overlay whose files
// show their layer's device (a tmpfs upper) updates; a bind mount (same
// device, another mount id) or a btrfs subvolume (another device) at
// caches/assets is refused before the journal.
TEST_F(BundleUpdaterTest, TheMountCheckComparesFoldersAsARenameDoes) {
  using Hook = std::function<void(const std::filesystem::path&, bool, foundation::MountIdentity*)>;
  const std::filesystem::path assets = caches_ / "assets";
  auto inAssets = [assets](const std::filesystem::path& p) {
    return p == assets || foundation::StrictlyInside(assets, p);
  };
  struct Case {
    const char* name;
    Hook hook;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"overlay, tmpfs upper",
       [](const std::filesystem::path&, bool folder, foundation::MountIdentity* m) {
         if (!folder) m->device += 1;
       },
       true},
      {"bind mount",
       [inAssets](const std::filesystem::path& p, bool, foundation::MountIdentity* m) {
         if (inAssets(p)) m->id = ~uint64_t{0};
       },
       false},
      {"btrfs subvolume",
       [inAssets](const std::filesystem::path& p, bool, foundation::MountIdentity* m) {
         if (inAssets(p)) m->device += 7;
       },
       false},
  };
  auto publish = [&](const std::string& build) {
    const std::string bundle = "var origin = " + build + ";\n";
    Publish(R"({"metadata": {"build": ")" + build + R"("}, "hashes": {"main.jsbundle": ")" +
                services::Sha256Hex(bundle) + R"(", "assets/a.png": "p1", "assets/b.png": ")" +
                services::Sha256Hex("b" + build) + R"("}})",
            build, {{"main.jsbundle", bundle}, {"assets/b.png", "b" + build}});
  };
  for (const Case& c : cases) {
    for (const bool firstInstall : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (firstInstall ? ", first install" : ", update"));
      std::filesystem::remove_all(caches_);
      std::filesystem::create_directories(caches_);
      StartUpdater();
      if (!firstInstall) {
        publish("10");
        ASSERT_EQ(Check().outcome, Outcome::kApplied);
      }
      foundation::SetMountHookForTesting(c.hook);
      publish("11");
      CVNBundleCheckResult result = Check();
      foundation::SetMountHookForTesting(nullptr);
      EXPECT_EQ(result.outcome, c.applies ? Outcome::kApplied : Outcome::kFailed) << result.reason;
      const std::optional<std::string> b =
          c.applies ? "b11" : firstInstall ? std::nullopt : std::optional<std::string>("b10");
      EXPECT_EQ(Read(caches_ / "assets/b.png"), b);
      updater_.reset();
    }
  }
}

// Real mounts (root only, else skipped): an overlay with a tmpfs upper
// layer updates; a user's folder bound at caches/assets, or inside a folder
// an update must remove, loses no file and fails the check before the
// journal, the previous set whole.
TEST_F(BundleUpdaterTest, RealMountsAreUpdatedOrLeftWhole) {
  const std::filesystem::path journal = CVNBundleUpdater::StagingFolder() / "journal.json";
  {
    SCOPED_TRACE("overlay");
    corvane::testing::ScopedMount upper("tmpfs", root_ / "upper", "tmpfs");
    if (!upper.ok()) GTEST_SKIP() << "cannot mount here";
    std::filesystem::create_directories(root_ / "upper/u");
    std::filesystem::create_directories(root_ / "upper/w");
    std::filesystem::create_directories(root_ / "lower");
    corvane::testing::ScopedMount overlay(
        "overlay", caches_, "overlay", 0,
        "lowerdir=" + (root_ / "lower").string() + ",upperdir=" + (root_ / "upper/u").string() +
            ",workdir=" + (root_ / "upper/w").string());
    if (!overlay.ok()) GTEST_SKIP() << "cannot mount an overlay here";
    StartUpdater();
    PublishBuild101();
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
    EXPECT_EQ(Read(caches_ / "assets/b.png"), "served b");
    Publish(R"({"metadata": {"build": "102"}, "hashes": {"main.jsbundle": ")" +
                services::Sha256Hex(kServedBundle) + R"(", "assets/a.png": "p1", "assets/b.png": ")" +
                services::Sha256Hex("b2") + R"("}})",
            "102", {{"assets/b.png", "b2"}});
    server_->setETag(SitePath("manifest.json"), "\"E2\"");
    result = Check();
    EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
    EXPECT_EQ(Read(caches_ / "assets/b.png"), "b2");
    updater_.reset();
  }
  std::filesystem::remove_all(caches_);
  std::filesystem::create_directories(caches_);
  const std::filesystem::path mine = root_ / "mine";
  Write(mine / "keep.txt", "the user's");
  {
    SCOPED_TRACE("bind mount at caches/assets, first install");
    corvane::testing::ScopedMount bind(mine.string(), caches_ / "assets", nullptr, MS_BIND);
    ASSERT_TRUE(bind.ok());
    StartUpdater();
    PublishBuild101();
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kFailed);
    EXPECT_NE(result.reason.find("another mount"), std::string::npos) << result.reason;
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(Read(mine / "keep.txt"), "the user's");
    updater_.reset();
  }
  {
    SCOPED_TRACE("bind mount inside a folder the update removes");
    // Build 10 has the folder assets/d, build 11 a file in its place.
    Publish(R"({"metadata": {"build": "10"}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1", "assets/d/x.png": ")" +
                services::Sha256Hex("x10") + R"("}})",
            "10", {{"assets/d/x.png", "x10"}});
    server_->setETag(SitePath("manifest.json"), "\"E10\"");
    StartUpdater();
    ASSERT_EQ(Check().outcome, Outcome::kApplied);
    corvane::testing::ScopedMount bind(mine.string(), caches_ / "assets/d/m", nullptr, MS_BIND);
    ASSERT_TRUE(bind.ok());
    Publish(R"({"metadata": {"build": "11"}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1", "assets/d": ")" +
                services::Sha256Hex("d11") + R"("}})",
            "11", {{"assets/d", "d11"}});
    server_->setETag(SitePath("manifest.json"), "\"E11\"");
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kFailed);
    EXPECT_NE(result.reason.find("another mount"), std::string::npos) << result.reason;
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(Read(mine / "keep.txt"), "the user's");
    EXPECT_EQ(Read(caches_ / "assets/d/x.png"), "x10");
    // Even asked outright, the removal stays on its mount.
    std::string error;
    EXPECT_FALSE(foundation::RemoveTree(caches_ / "assets/d", &error));
    EXPECT_NE(error.find("mount point"), std::string::npos) << error;
    EXPECT_EQ(Read(mine / "keep.txt"), "the user's");
    EXPECT_FALSE(foundation::RemoveTree(caches_ / "assets/d/m", &error));
    EXPECT_EQ(Read(mine / "keep.txt"), "the user's");
    updater_.reset();
  }
  {
    SCOPED_TRACE("a journal an earlier version left stuck on another mount");
    std::filesystem::remove_all(caches_);
    std::filesystem::create_directories(caches_);
    corvane::testing::ScopedMount tmpfs("tmpfs", caches_ / "assets", "tmpfs");
    ASSERT_TRUE(tmpfs.ok());
    const std::filesystem::path staging = CVNBundleUpdater::StagingFolder();
    Write(staging / "files/assets/b.png", "staged b");
    Write(journal, R"({"removals": [], "renames": [["files/assets/b.png", "assets/b.png"]]})");
    // An earlier start killed during the copy left its temporary copy.
    const pid_t killed = fork();
    if (killed == 0) _exit(0);
    ASSERT_GT(killed, 0);
    ASSERT_EQ(waitpid(killed, nullptr, 0), killed);
    Write(caches_ / ("assets/b.png.tmp." + std::to_string(killed) + ".0"), "staged");
    StartUpdater();
    EXPECT_EQ(Read(caches_ / "assets/b.png"), "staged b");
    EXPECT_FALSE(std::filesystem::exists(staging));
    std::vector<std::string> assets;
    for (const auto& entry : std::filesystem::directory_iterator(caches_ / "assets")) {
      assets.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(assets, std::vector<std::string>{"b.png"});
    updater_.reset();
  }
}

// What survives a power cut: the staged files and their folders reach the
// disk before the journal and the renames, the folders the renames went to
// after them, while the journal still names the commit.
TEST_F(BundleUpdaterTest, ACommitFlushesInTheJournalsOrder) {
  PublishBuild101();
  StartUpdater();
  const std::filesystem::path staging = CVNBundleUpdater::StagingFolder();
  std::mutex eventsMutex;
  std::vector<std::string> events;  // "sync PATH" (journal there: "+") or "rename N"
  CVNBundleUpdater::SetSyncHookForTesting([&](const std::filesystem::path& path) {
    const bool journal = std::filesystem::exists(staging / "journal.json");
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back("sync " + std::filesystem::relative(path, caches_).string() +
                     (journal ? " +" : ""));
  });
  CVNBundleUpdater::SetCommitHookForTesting([&](size_t done) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back("rename " + std::to_string(done));
    return true;
  });
  CVNBundleCheckResult result = Check();
  CVNBundleUpdater::SetSyncHookForTesting(nullptr);
  ASSERT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  const std::string stage = staging.filename().string();
  const auto firstRename = at("rename 0");
  ASSERT_LT(firstRename, static_cast<long>(events.size()));
  // A first install: the built-in assets copied for this set are on the
  // disk before the journal vouches for them.
  for (const std::string& before :
       {stage + "/files/main.jsbundle", stage + "/files/assets/b.png", stage + "/manifest.json",
        stage + "/files/assets", stage + "/files", stage, std::string("assets/a.png"),
        std::string("assets"), std::string(".")}) {
    EXPECT_LT(at("sync " + before), firstRename) << before;
  }
  const auto lastRename = at("rename 2");
  for (const std::string& after : {std::string("assets +"), std::string(". +")}) {
    const auto index = at("sync " + after);
    EXPECT_LT(index, static_cast<long>(events.size())) << after;
    EXPECT_GT(index, lastRename) << after;
  }
  EXPECT_FALSE(std::filesystem::exists(staging));
}

// A data folder named through a link of the user's own (a home folder
// reached that way, say), or a caches folder spelt with a trailing slash,
// held as the host holds it: a first install and an update, with a file
// that becomes a folder, each end applied with no journal left, nothing
// flushed above the caches folder, and the next start runs the cached
// bundle.
class DataFolderSpellingTest : public BundleUpdaterTest,
                               public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(ThroughALinkOrWithATrailingSlash, DataFolderSpellingTest,
                         ::testing::Bool());

TEST_P(DataFolderSpellingTest, UpdatesAsAnyOther) {
  if (GetParam()) {
    std::filesystem::create_directory_symlink(root_, root_ / "home");
    data_ = root_ / "home" / "data";
    caches_ = data_ / "caches";
  } else {
    caches_ = data_ / "caches" / "";
  }
  HoldData();
  std::mutex flushedMutex;
  std::vector<std::filesystem::path> flushed;
  CVNBundleUpdater::SetSyncHookForTesting([&](const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(flushedMutex);
    flushed.push_back(path);
  });
  PublishBuild101();
  StartUpdater();
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_FALSE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));

  updater_.reset();
  UseDataFolder();
  StartUpdater();
  EXPECT_EQ(updater_->bundleURL(), Cached("main.jsbundle.1.0"));
  Publish(R"({"metadata": {"build": "102"}, "hashes": {"main.jsbundle": ")" +
              services::Sha256Hex(kServedBundle) + R"(", "assets/a.png": "p1",
                "assets/b.png/c.png": ")" + services::Sha256Hex("served c") + R"("}})",
          "102", {{"assets/b.png/c.png", "served c"}});
  server_->setETag(SitePath("manifest.json"), "\"E2\"");
  result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(Read(caches_ / "assets/b.png/c.png"), "served c");
  EXPECT_FALSE(std::filesystem::exists(CVNBundleUpdater::StagingFolder()));

  updater_.reset();
  UseDataFolder();
  StartUpdater();
  EXPECT_EQ(updater_->bundleURL(), Cached("main.jsbundle.1.0"));
  EXPECT_EQ(Check().outcome, Outcome::kNotModified);
  CVNBundleUpdater::SetSyncHookForTesting(nullptr);
  EXPECT_FALSE(flushed.empty());
  const std::filesystem::path caches = GetParam() ? caches_ : caches_.parent_path();
  for (const std::filesystem::path& path : flushed) {
    EXPECT_TRUE(path == caches || foundation::StrictlyInside(caches, path)) << path;
  }
}

// A cached file that no longer matches the manifest (file data never
// flushed comes back empty after a power cut) is fetched again by the next
// check, even while the manifest itself is not modified.
TEST_F(BundleUpdaterTest, ACachedFileThatNoLongerMatchesIsFetchedAgain) {
  PublishBuild101();
  StartUpdater();
  ASSERT_EQ(Check().outcome, Outcome::kApplied);
  const std::optional<std::string> whole = Read(caches_ / "assets/b.png");
  std::filesystem::resize_file(caches_ / "assets/b.png", 0);
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(result.files, 1u);
  EXPECT_EQ(Read(caches_ / "assets/b.png"), whole);
  EXPECT_EQ(Check().outcome, Outcome::kNotModified);
}

// A damaged copy of a built-in file that the cached manifest names by the
// built-in manifest's own hash (opaque, or a SHA-256) is restored from the
// built-in files, not downloaded: here the server serves it wrong, which
// would fail every check after eight tries.
TEST_F(BundleUpdaterTest, ADamagedBuiltInCopyIsRestoredFromTheBuiltInFiles) {
  const std::string s = services::Sha256Hex("built-in s");
  Write(resources_ / "manifest.json",
        R"({"metadata": {"build": "100"}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1",
            "assets/s.png": ")" + s + R"("}})");
  Write(resources_ / "assets/s.png", "built-in s");
  Publish(R"({"metadata": {"build": "101"}, "hashes": {"main.jsbundle": ")" +
              services::Sha256Hex(kServedBundle) + R"(", "assets/a.png": "p1", "assets/s.png": ")" +
              s + R"("}})",
          "101",
          {{"main.jsbundle", kServedBundle}, {"assets/a.png", "wrong"}, {"assets/s.png", "wrong"}});
  StartUpdater();
  ASSERT_EQ(Check().outcome, Outcome::kApplied);
  for (const char* name : {"assets/a.png", "assets/s.png"}) {
    std::filesystem::resize_file(caches_ / name, 0);
  }
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kNotModified) << result.reason;
  EXPECT_EQ(Read(caches_ / "assets/a.png"), "built-in a");
  EXPECT_EQ(Read(caches_ / "assets/s.png"), "built-in s");
  EXPECT_EQ(server_->requestCount(SitePath("101/assets/a.png")), 0);
  EXPECT_EQ(server_->requestCount(SitePath("101/assets/s.png")), 0);
}

// A built-in asset whose copy stops part way (a full disk; here the file
// size limit) fails the check rather than entering the applied set; the
// next check copies it again.
TEST_F(BundleUpdaterTest, AFailedCopyOfABuiltInAssetFailsTheCheck) {
  PublishBuild101();
  const std::string big(64 * 1024, 'b');
  Write(resources_ / "assets/big.png", big);
  StartUpdater();
  {
    ScopedFileSizeLimit limit(16 * 1024);
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kFailed);
    EXPECT_EQ(result.reason, "cannot copy the built-in assets");
    EXPECT_EQ(logs_.Count("Built-in asset \"big.png\" was not copied whole"), 1u);
  }
  EXPECT_FALSE(std::filesystem::exists(caches_ / "manifest.json.1.0"));
  EXPECT_EQ(updater_->bundleURL(), (resources_ / "main.jsbundle").string());
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kApplied) << result.reason;
  EXPECT_EQ(Read(caches_ / "assets/big.png"), big);
}

// Temporary copies a killed write left beside the updater's own files go at
// the next start; a writer that still runs keeps its own.
TEST_F(BundleUpdaterTest, StaleTemporaryCopiesAreRemovedAtStart) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::filesystem::path failed = CVNBundleUpdater::FailedBundleFolder();
  Write(failed / "etag", "\"E0\"");
  const std::filesystem::path stale = failed / ("etag.tmp." + std::to_string(dead) + ".0");
  const std::filesystem::path live = failed / ("etag.tmp." + std::to_string(getppid()) + ".0");
  Write(stale, "\"E0\"");
  Write(live, "\"E0\"");
  StartUpdater();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(live));
  EXPECT_EQ(Read(failed / "etag"), "\"E0\"");
}

// A caches folder others may write is refused before anything in it is
// made, moved or removed: its lock, staging folders and bundle included.
TEST_F(BundleUpdaterTest, NothingIsTouchedInARefusedCachesFolder) {
  Write(caches_ / ".bundle-update.0.9/files/main.jsbundle", "theirs");
  Write(caches_ / "main.jsbundle.1.0/x", "not a regular file");
  Write(caches_ / "manifest.json.1.0", "their manifest");
  std::filesystem::permissions(caches_, std::filesystem::perms(0777));
  const Files before = CachedFiles();
  PublishBuild101();
  StartUpdater();
  EXPECT_EQ(Check().outcome, Outcome::kFailed);
  EXPECT_EQ(CachedFiles(), before);
  std::set<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(caches_)) {
    entries.insert(entry.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{".bundle-update.0.9", "main.jsbundle.1.0",
                                            "manifest.json.1.0"}));
  EXPECT_EQ(updater_->bundleURL(), (resources_ / "main.jsbundle").string());
}

// Checks that find nothing wrong log no error: a set whose bundle is the
// built-in one keeps its cached assets, and "not modified" is no failure.
TEST_F(BundleUpdaterTest, ChecksThatFindNothingWrongLogNoError) {
  auto errors = [&] {
    std::vector<std::string> lines;
    for (const auto& [level, line] : logs_.Lines()) {
      if (level == foundation::LogLevel::kError) lines.push_back(line);
    }
    return lines;
  };
  StartUpdater();
  for (const char* build : {"101", "102"}) {
    const std::string b = std::string("b ") + build;
    Publish(R"({"metadata": {"build": ")" + std::string(build) +
                R"("}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1", "assets/b.png": ")" +
                services::Sha256Hex(b) + R"("}})",
            build, {{"assets/b.png", b}});
    CVNBundleCheckResult result = Check();
    EXPECT_EQ(result.outcome, Outcome::kApplied) << build << ": " << result.reason;
    EXPECT_EQ(Read(caches_ / "assets/b.png"), b);
  }
  EXPECT_EQ(Read(caches_ / "assets/a.png"), "built-in a");
  EXPECT_EQ(Check().outcome, Outcome::kNotModified);
  EXPECT_EQ(errors(), std::vector<std::string>());
}

// A lock that cannot be taken (a full disk, something else at its name) is
// a failure, not another updater at work.
TEST_F(BundleUpdaterTest, ALockThatCannotBeTakenIsNoOtherUpdater) {
  std::filesystem::create_directories(CVNBundleUpdater::LockFile());
  PublishBuild101();
  StartUpdater();
  CVNBundleCheckResult result = Check();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_NE(result.reason.find("cannot open the bundle update lock"), std::string::npos)
      << result.reason;
}

TEST_F(BundleUpdaterTest, HeaderFieldsAndLaunchOptions) {
  Value all = foundation::MakeDictionary({{"ETag", "\"E\""}, {"content-length", "3"}});
  EXPECT_EQ(CVNBundleUpdater::getHeaderFields({"Etag", "Content-Length", "Date"}, all),
            foundation::MakeDictionary({{"Etag", "\"E\""}, {"Content-Length", "3"}}));

  Value launch = foundation::MakeDictionary({{"url", "corvane://x"}});
  StartUpdater(launch);
  updater_->updateLaunchOptions(false);
  EXPECT_EQ(updater_->launchOptions(),
            *Value::ParseJson(
                R"({"url": "corvane://x", "BunldleDownloadedLaunchOptions": {"versionRequired": false}})"));
  // Replaced, not changed in place.
  EXPECT_EQ(launch, foundation::MakeDictionary({{"url", "corvane://x"}}));
  EXPECT_EQ(CVNBundleUpdater::cacheURL("main", "jsbundle"), Cached("main.jsbundle.1.0"));
  EXPECT_EQ(updater_->manifestURLString(), Base() + "/manifest.json");
}

}  // namespace
}  // namespace cvn
