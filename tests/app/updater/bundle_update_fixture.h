#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/updater/bundle_updater.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/digest.h"
#include "tests/support/platform_log_capture.h"
#include "tools/update_server/lib/update_server.h"

namespace cvn::testing {

using namespace std::chrono_literals;

// Every wait of these tests is bounded by this.
constexpr foundation::Duration kWait = 20s;

constexpr char kVersion[] = "1.0";
constexpr char kBuiltInBundle[] = "var origin = 'built-in';\n";
constexpr char kServedBundle[] = "var origin = 'served';\n";

// Sets or clears the immutable flag (root only): the stand-in for another
// user's file in a sticky folder, which this user can neither remove nor
// replace.
inline bool SetImmutable(const std::filesystem::path& path, bool on) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
}

// Makes `folder` refuse new entries and renames out of it, or lifts that:
// immutable for root (whom modes do not stop), else mode 0555.
inline bool RefuseEntries(const std::filesystem::path& folder, bool on) {
  if (::geteuid() == 0) return SetImmutable(folder, on);
  std::error_code ec;
  std::filesystem::permissions(folder,
                               on ? std::filesystem::perms(0555) : std::filesystem::perms(0755), ec);
  return !ec;
}

// An application of version 1.0 whose built-in manifest names build "100"
// (main.jsbundle h1, assets/a.png p1), over a data folder (caches, temporary
// files, user defaults) and the loopback update server; a canary file sits
// beside the data folder.
class BundleUpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-update-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
    caches_ = data_ / "caches";
    resources_ = root_ / "resources";
    for (const char* folder : {"caches", "tmp", "defaults"}) {
      std::filesystem::create_directories(data_ / folder);
    }
    Write(resources_ / "info.json", R"({"ShortVersionString": "1.0"})");
    Write(resources_ / "manifest.json",
          R"({"metadata": {"build": "100"}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1"}})");
    Write(resources_ / "main.jsbundle", kBuiltInBundle);
    Write(resources_ / "assets/a.png", "built-in a");
    Write(root_ / "canary", "canary");
    UseDataFolder();

    corvane::tools::UpdateServerOptions options;
    options.root = (root_ / "site").string();
    options.durationMs = 5 * 60 * 1000;
    std::filesystem::create_directories(options.root);
    server_ = std::make_unique<corvane::tools::UpdateServer>(options);
    std::string error;
    ASSERT_TRUE(server_->start(&error)) << error;

    foundation::NotificationCenter::Default().addObserver(
        this, kBundleDownloadedNotification, [this](const foundation::Notification& n) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back(n.object);
        });
  }

  void TearDown() override {
    if (updater_) updater_->setCheckObserver(nullptr);
    updater_.reset();
    CVNBundleUpdater::SetCommitHookForTesting(nullptr);
    CVNBundleUpdater::SetSyncHookForTesting(nullptr);
    CVNBundleUpdater::SetStagingHookForTesting(nullptr);
    foundation::SetMountHookForTesting(nullptr);
    if (held_) foundation::ReleaseDataFolder();
    foundation::NotificationCenter::Default().removeObserver(this);
    if (server_) server_->stop();
    EXPECT_EQ(Read(root_ / "canary"), "canary");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Points the platform at the data folder; user defaults are read again,
  // as by a new process.
  void UseDataFolder() {
    foundation::FileManager::Default().setCachesDirectory(caches_);
    foundation::FileManager::Default().setTemporaryDirectory(data_ / "tmp");
    foundation::UserDefaults::SetStorageFolder(data_ / "defaults");
    foundation::Bundle::Main().setResourceFolder(resources_);
  }

  // Holds the data folder as the host does, so that every file in it is
  // reached beneath its descriptor and each folder on the way is checked.
  void HoldData() {
    std::string error;
    held_ = true;
    ASSERT_TRUE(foundation::HoldDataFolder(data_, &error)) << error;
    UseDataFolder();
  }

  static void Write(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(foundation::WriteFileAtomically(
        path, contents, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  }
  static std::optional<std::string> Read(const std::filesystem::path& path) {
    return foundation::ReadFile(path);
  }

  std::string Base() const { return server_->baseUrl() + "/apps/ios/1.0"; }
  std::string SitePath(const std::string& relative) const { return "/apps/ios/1.0/" + relative; }

  // Publishes a manifest (text as given) and the build's files.
  void Publish(const std::string& manifest, const std::string& build = "",
               const std::map<std::string, std::string>& files = {}) {
    Write(root_ / "site/apps/ios/1.0/manifest.json", manifest);
    for (const auto& [name, contents] : files) {
      Write(root_ / "site/apps/ios/1.0" / build / name, contents);
    }
  }
  // Build "101": confirm_update, main.jsbundle and assets/b.png with their
  // SHA-256 hashes (so each body is checked), assets/a.png p1 (as built in);
  // served with the ETag "E1".
  void PublishBuild101() {
    Publish(R"({"metadata": {"build": "101", "confirm_update": true},
                "hashes": {"main.jsbundle": ")" + services::Sha256Hex(kServedBundle) +
                R"(", "assets/a.png": "p1", "assets/b.png": ")" + services::Sha256Hex("served b") +
                R"("}})",
            "101", {{"main.jsbundle", kServedBundle}, {"assets/b.png", "served b"}});
    server_->setETag(SitePath("manifest.json"), "\"E1\"");
  }

  std::shared_ptr<CVNBundleUpdater> StartUpdater(foundation::Value launchOptions = {},
                                                 CVNBundleUpdater::Options options = {}) {
    updater_ = CVNBundleUpdater::initWithURLString(Base(), std::move(launchOptions), options);
    updater_->setCheckObserver([this](const CVNBundleCheckResult& result) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(result);
    });
    return updater_;
  }

  // Waits, running the main loop (retries are issued there), until `count`
  // checks have ended.
  bool WaitForResults(size_t count) {
    return foundation::RunLoop::Main()->runUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return results_.size() >= count;
        },
        kWait);
  }
  // Runs one check to its end.
  CVNBundleCheckResult Check() {
    size_t before = Results().size();
    updater_->checkForUpdate();
    if (!WaitForResults(before + 1)) {
      ADD_FAILURE() << "the check did not end in time";
      return {};
    }
    return Results()[before];
  }
  bool WaitForLog(std::string_view needle, size_t count) {
    return foundation::RunLoop::Main()->runUntil([&] { return logs_.Count(needle) >= count; },
                                                 kWait);
  }

  std::vector<CVNBundleCheckResult> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<foundation::Value> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::optional<std::string> StoredETag() {
    return foundation::UserDefaults::Standard()->string(kETagDefaultsKey);
  }
  // Request paths the server saw, in order.
  std::vector<std::string> RequestPaths() const {
    std::vector<std::string> paths;
    for (const auto& r : server_->requests()) paths.push_back(r.path);
    return paths;
  }
  // Every file under the caches folder (but the updaters' lock), relative,
  // with its contents.
  std::map<std::string, std::string> CachedFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(caches_)) {
      if (entry.is_regular_file() && entry.path() != CVNBundleUpdater::LockFile()) {
        files[std::filesystem::relative(entry.path(), caches_).string()] =
            Read(entry.path()).value_or("?");
      }
    }
    return files;
  }
  // Whether the caches folder holds nothing but the updaters' lock.
  bool CachesEmpty() const {
    for (const auto& entry : std::filesystem::directory_iterator(caches_)) {
      if (entry.path() != CVNBundleUpdater::LockFile()) return false;
    }
    return true;
  }

  corvane::testing::PlatformLogCapture logs_;
  std::filesystem::path root_, data_, caches_, resources_;
  std::unique_ptr<corvane::tools::UpdateServer> server_;
  std::shared_ptr<CVNBundleUpdater> updater_;
  std::mutex mutex_;
  std::vector<CVNBundleCheckResult> results_;
  std::vector<foundation::Value> events_;
  bool held_ = false;
};

}  // namespace cvn::testing
