#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/value.h"
#include "platform/services/http_client.h"

namespace cvn {

// Names later launches and the script read; spelt as they are stored.
inline constexpr std::string_view kBundleDownloadedNotification = "BundleDownloaded";
inline constexpr std::string_view kBundleDownloadedLaunchOptionsKey =
    "BunldleDownloadedLaunchOptions";
inline constexpr std::string_view kVersionRequiredKey = "versionRequired";
inline constexpr std::string_view kETagDefaultsKey = "ETAG";
inline constexpr std::string_view kUpdateQueueLabel = "ota_queue";
inline constexpr std::string_view kBundleFileName = "main.jsbundle";

// Retries of a failed request: 1 s, doubling, at most 60 s apart; a request
// is given up after this many attempts.
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kLongestRetryDelay{60};
inline constexpr int kMaxRequestAttempts = 8;
// A manifest larger than this is refused unread.
inline constexpr size_t kMaxManifestBytes = 1024 * 1024;
// A file of a build larger than this is refused; the update server
// publishes no build with one.
inline constexpr size_t kMaxBundleFileBytes = 256 * 1024 * 1024;

// The delay before attempt `attempt + 1` (attempts count from 1).
foundation::Duration RetryDelay(int attempt);

// One GET of the updater. Blocks run on the update queue.
struct CVNBundleUpdateRequest {
  std::string url;
  std::filesystem::path filePath;
  // Response header names handed to successBlock (in any case).
  std::vector<std::string> headers;
  // True: neither cancels nor becomes the current operation.
  bool keepCurrent = false;
  std::function<void()> preDownloadBlock;
  std::function<void(const foundation::Value& headers)> successBlock;

  // Sent with the request.
  services::HttpHeaders requestHeaders;
  // Looks at the body before anything is written; false (with a reason)
  // fails the request.
  std::function<bool(std::string_view body, std::string* reason)> validateBlock;
  // True: a body validateBlock refuses is retried like a transport failure.
  bool retryWhenInvalid = false;
  // True: the body goes to filePath as it arrives, hashed on the way, never
  // held whole (validateBlock is not asked); at most kMaxBundleFileBytes.
  // Otherwise a body over maxBodyBytes (0: the client's limit) is refused
  // unread.
  bool streamed = false;
  size_t maxBodyBytes = 0;
  // Streamed bodies: the SHA-256 (hex, either case) the body must have, or
  // empty for any; a mismatch is retried like a transport failure.
  std::string sha256;
  // Streamed bodies: an empty one fails the request.
  bool refuseEmpty = false;
  // The request ended without success: the status when one arrived, and a
  // reason. Not called for cancelled requests.
  std::function<void(int status, const std::string& reason)> failureBlock;
  // The check the request belongs to (0: none); results and retries of a
  // check that is over are dropped.
  uint64_t check = 0;
  int attempt = 1;
};

// A downloaded manifest as the updater reads it.
struct CVNBundleManifest {
  // "metadata"/"build": the folder of the build's files under the base.
  std::string build;
  // "metadata"/"confirm_update", told to the script as "versionRequired".
  bool versionRequired = false;
  // "hashes": file name -> hash string, every name a safe one.
  foundation::Value hashes;
};

// How one update check ended.
struct CVNBundleCheckResult {
  enum class Outcome {
    kApplied,        // changed files stored and the new set in place
    kNotModified,    // 304 to the manifest request
    kUnchanged,      // a new manifest, but no file changed
    kNonePublished,  // 403 or 404 to the manifest request
    kFailed,
    kSuperseded,     // a newer check took over
    kBusy,           // another updater is checking the same caches folder
  };
  uint64_t check = 0;
  Outcome outcome = Outcome::kFailed;
  std::string reason;
  size_t files = 0;
  std::optional<std::string> etag;
  bool versionRequired = false;
};

// "applied", "notModified", "unchanged", "nonePublished", "failed", "superseded",
// "busy".
std::string_view CheckOutcomeName(CVNBundleCheckResult::Outcome outcome);

struct CVNBundleUpdaterOptions {
  // Certificate authorities for HTTPS; empty: the system store.
  std::string caFile;
  // A slow but steady link must still fetch a large bundle: a request fails
  // (and is retried) when it stalls, below a byte a second for this long,
  // and only past the backstop in any case.
  std::chrono::milliseconds stallTime{30000};
  std::chrono::milliseconds transferLimit{std::chrono::hours(1)};
};

// Keeps the script bundle and its files current: fetches the manifest of
// the application's version, downloads the files whose hash changed into a
// staging folder and, once all are stored, moves them into the caches folder
// under a commit journal (bundle last, manifest after it), so a failure or a
// kill at any point leaves the previous consistent set or completes the new
// one at the next start. Announces a stored update with "BundleDownloaded".
//
// Threads: network callbacks, checks and commits run on the serial queue
// "ota_queue"; retries are issued from the main queue; the finishing steps
// of an update with changed files run on the global high-priority queue.
// Public operations may be called from any thread.
class CVNBundleUpdater : public std::enable_shared_from_this<CVNBundleUpdater> {
 public:
  using Options = CVNBundleUpdaterOptions;
  using CheckObserver = std::function<void(const CVNBundleCheckResult&)>;

  // `urlString`: the update base, ".../apps/ios/<version>". Completes an
  // update commit that a kill interrupted, and drops unfinished downloads,
  // before returning.
  static std::shared_ptr<CVNBundleUpdater> initWithURLString(std::string urlString,
                                                             foundation::Value launchOptions,
                                                             Options options = {});
  ~CVNBundleUpdater();
  CVNBundleUpdater(const CVNBundleUpdater&) = delete;
  CVNBundleUpdater& operator=(const CVNBundleUpdater&) = delete;

  // Told how every check ends (any thread, once per check).
  void setCheckObserver(CheckObserver observer);

  // Starts a check and returns at once; a check still running is superseded.
  void checkForUpdate();
  // Downloads `names` of the current build into the staging folder; the
  // completion runs once all are stored (at once, here, for no names). A
  // failure ends the current check.
  void downloadFiles(const std::vector<std::string>& names, std::function<void()> completionBlock);
  // Copies the built-in assets to the cached assets folder unless an update
  // is applied; false when the folder could not be made or a file was not
  // copied whole.
  bool copyAssets();
  void downloadUpdate(CVNBundleUpdateRequest request);
  // The listed headers found among `allHeaderFields` (names in any case),
  // under the listed names.
  static foundation::Value getHeaderFields(const std::vector<std::string>& names,
                                           const foundation::Value& allHeaderFields);
  // Replaces the launch options by a copy with the download entry set.
  void updateLaunchOptions(bool versionRequired);
  foundation::Value launchOptions() const;
  // The cached bundle when an update is applied, else the built-in one.
  std::string bundleURL() const;
  // The cached bundle chosen by bundleURL() could not start: unless a newer
  // set was committed since, moves it aside with its cached manifest and
  // ETag, so launches start the built-in bundle and the next check fetches
  // everything again. Its build (with its bundle's hash) is remembered and
  // never applied again; a later build is.
  void setAsideCachedBundle(const std::string& reason);

  const std::string& URLString() const { return urlString_; }
  const std::string& manifestURLString() const { return manifestURLString_; }
  std::string buildNumber() const;

  // Class operations.
  static std::string localManifestURL();
  static std::string localBundleURL();
  static std::string cacheBundleURL();
  static std::string cacheManifestURL();
  // "<name>.<extention>.<short version>" in the caches folder.
  static std::string cacheURL(std::string_view name, std::string_view extention);
  static bool otaApplied();
  // "ETAG" while an update is applied, else "".
  static std::string manifestETag();

  // Where the downloads of the running version wait for their commit.
  static std::filesystem::path StagingFolder();
  // Where a cached bundle that could not start is kept, with its manifest
  // ("manifest.json") and ETag ("etag").
  static std::filesystem::path FailedBundleFolder();
  // Locked (flock, exclusive) by the updater that checks or completes a
  // commit, so two updaters on one data folder never share the staging
  // folder; the other skips its check.
  static std::filesystem::path LockFile();

  // Reads a downloaded manifest body the way a check does before anything
  // of it is stored: null (with a reason) when it is too large, not a JSON
  // object, without a build or hashes, or names a file or build that
  // CheckFileName refuses or that would lie outside the caches folder.
  static std::optional<CVNBundleManifest> ReadManifest(std::string_view body, std::string* reason);
  // Whether a manifest may use `name` for a file (or the build's folder):
  // relative, plain segments, not under one of the updater's own files.
  static bool CheckFileName(std::string_view name, std::string* reason);
  // Where the file `name` of a manifest waits for its commit, and where the
  // commit puts it (the cached bundle for "main.jsbundle"); null for a name
  // CheckFileName refuses or that resolves outside the folder.
  static std::optional<std::filesystem::path> StagedFilePath(std::string_view name,
                                                             std::string* reason);
  static std::optional<std::filesystem::path> CachedFilePath(std::string_view name);

  // Test hook, asked before each rename of a commit with the number of
  // renames done; false stops the commit there as a kill would.
  static void SetCommitHookForTesting(std::function<bool(size_t renamesDone)> hook);
  // Test hook, told of each file or folder a commit flushes to the disk.
  static void SetSyncHookForTesting(std::function<void(const std::filesystem::path&)> hook);
  // Test hook, called while a download makes its folders in the staging
  // folder: after "partial/", before the file's own folder.
  static void SetStagingHookForTesting(std::function<void()> hook);

 private:
  struct Check;
  CVNBundleUpdater(std::string urlString, foundation::Value launchOptions, Options options);

  void beginCheck();
  void onManifestStored(const std::shared_ptr<Check>& check, const foundation::Value& headers);
  void commit(const std::shared_ptr<Check>& check);
  void finishStored(const std::shared_ptr<Check>& check);
  // Ends `check` once; false when it had ended already.
  bool finish(const std::shared_ptr<Check>& check, CVNBundleCheckResult result);
  void fail(const std::shared_ptr<Check>& check, std::string reason);
  bool isCurrent(uint64_t check) const;
  // Makes `folder` in the staging folder for `check` while it runs and
  // holds the caches lock; false once it has ended or committed.
  bool makeStagingFolder(uint64_t check, const std::filesystem::path& folder, std::string* error);
  // `reason`: in place of the error's own description.
  void onRequestFailure(CVNBundleUpdateRequest request, const services::HttpError& error,
                        std::string reason = {});

  const std::string urlString_;
  const std::string manifestURLString_;
  const std::shared_ptr<foundation::Queue> queue_;
  const std::unique_ptr<services::HttpClient> manager_;

  // Held while a folder is made in the staging folder or the staging folder
  // is removed, so a check that ends never leaves one made behind it.
  std::mutex stagingMutex_;

  mutable std::mutex mutex_;
  foundation::Value launchOptions_;  // replaced, never changed in place
  std::string buildNumber_;
  services::HttpOperationPtr currentOperation_;
  std::shared_ptr<Check> check_;  // the latest check
  uint64_t lastCheck_ = 0;
  CheckObserver observer_;
  // The file bundleURL() last chose (device, inode), to tell it from a
  // newer one committed since.
  mutable std::optional<std::pair<uint64_t, uint64_t>> chosenBundle_;
};

}  // namespace cvn
