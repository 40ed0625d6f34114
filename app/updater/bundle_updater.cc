#include "app/updater/bundle_updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <utility>

#include "app/updater/file_utils.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/digest.h"
#include "platform/services/url_rules.h"

namespace cvn {

namespace fs = std::filesystem;
using foundation::FileManager;
using foundation::Log;
using foundation::LogLevel;
using foundation::Queue;
using foundation::Value;
using Outcome = CVNBundleCheckResult::Outcome;

// The exclusive lock on LockFile(), while it lives.
class CachesLock {
 public:
  // Null when another updater holds the lock (or it cannot be taken).
  static std::unique_ptr<CachesLock> TryAcquire() {
    const fs::path path = CVNBundleUpdater::LockFile();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      Log(LogLevel::kError, "Cannot open the bundle update lock " + path.string());
      return nullptr;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<CachesLock>(new CachesLock(fd));
  }
  ~CachesLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  CachesLock(const CachesLock&) = delete;
  CachesLock& operator=(const CachesLock&) = delete;

 private:
  explicit CachesLock(int fd) : fd_(fd) {}
  const int fd_;
};

// One update check. Guarded by the updater's mutex except `changed`,
// `previousManifest`, `hashes`, `etag` and `versionRequired`, which only the
// update queue touches.
struct CVNBundleUpdater::Check {
  uint64_t id = 0;
  bool finished = false;
  // The new set is in place; a newer check no longer supersedes this one.
  bool committed = false;
  std::vector<services::HttpOperationPtr> operations;
  // Held from the start of the check until its commit or its end.
  std::unique_ptr<CachesLock> lock;

  // Read before the new manifest can replace it; never through a shared
  // file another user could plant.
  Value previousManifest;
  Value hashes;  // of the new manifest
  std::vector<std::string> changed;
  std::optional<std::string> etag;
  bool versionRequired = false;
};

namespace {

constexpr std::string_view kStagedFiles = "files";
constexpr std::string_view kStagedManifest = "manifest.json";
constexpr std::string_view kJournal = "journal.json";

std::string ShortVersion() {
  return foundation::Bundle::Main().infoValue(foundation::kInfoShortVersion).toString().value_or("");
}

std::string CachedFileName(std::string_view name, std::string_view extention) {
  return std::string(name) + "." + std::string(extention) + "." + ShortVersion();
}

fs::path CachesFolder() { return FileManager::Default().cachesDirectory(); }

fs::path BuiltInAssetsFolder() {
  std::string manifest = CVNBundleUpdater::localManifestURL();
  if (manifest.empty()) return foundation::Bundle::Main().resourceFolder() / "assets";
  return fs::path(manifest).parent_path() / "assets";
}

// Names from the network go into log lines quoted and escaped.
std::string Quoted(std::string_view text) { return Value(text).toJsonText(); }

// The first segments no manifest name may have: our own files and folders in
// the caches folder. Made once per manifest, not per name.
struct ReservedNames {
  ReservedNames()
      : names{CachedFileName("manifest", "json"), CachedFileName("main", "jsbundle"),
              CVNBundleUpdater::StagingFolder().filename().string(),
              CVNBundleUpdater::FailedBundleFolder().filename().string(),
              CVNBundleUpdater::LockFile().filename().string()} {}
  bool contains(std::string_view segment) const {
    return std::find(names.begin(), names.end(), segment) != names.end();
  }
  const std::array<std::string, 5> names;
};

// A name the manifest may use for a file (or the build's folder): relative,
// plain segments, nothing that could reach another file of ours.
constexpr size_t kMaxSegmentBytes = 255;

bool CheckName(std::string_view name, const ReservedNames& reserved, std::string* reason) {
  auto refuse = [&](std::string_view why) {
    *reason = "refused file name " + Quoted(name) + " (" + std::string(why) + ")";
    return false;
  };
  if (name.empty()) return refuse("empty");
  if (name.front() == '/') return refuse("absolute");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return refuse("control character");
    if (c == '\\') return refuse("backslash");
  }
  size_t start = 0;
  std::string_view first;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view segment = name.substr(start, slash == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return refuse("bad segment");
    // No file system here holds a longer name. Refused up front, or the
    // answer would turn on what the folder holds: the kernel measures a
    // segment only once the folders before it exist.
    if (segment.size() > kMaxSegmentBytes) return refuse("segment longer than 255 bytes");
    if (start == 0) first = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Nothing may sit under the cached manifest's or bundle's name either: a
  // folder there is taken for the bundle and wedges every later commit.
  if (reserved.contains(first)) return refuse("reserved");
  return true;
}

// The relative place of a manifest's file in the caches folder.
std::string CachedName(std::string_view name) {
  return name == kBundleFileName ? CachedFileName("main", "jsbundle") : std::string(name);
}

std::optional<fs::path> StagedPath(std::string_view name, const ReservedNames& reserved,
                                   std::string* reason) {
  if (!CheckName(name, reserved, reason)) return std::nullopt;
  std::optional<fs::path> path =
      foundation::ResolveInside(CVNBundleUpdater::StagingFolder() / kStagedFiles, name);
  if (!path) *reason = "refused file name " + Quoted(name) + " (outside the staging folder)";
  return path;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each segment percent-encoded, the slashes between them kept.
std::string EncodePathSegments(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c == '/' || IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One "/" between the parts; the scheme's "//" stays as it is.
std::string JoinURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

std::mutex& CommitHookMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<bool(size_t)>& CommitHook() {
  static auto* hook = new std::function<bool(size_t)>();
  return *hook;
}

constexpr std::string_view kFolderKind = "folder";
constexpr std::string_view kFileKind = "file";

// What keeps a file from being renamed to `target` (a path inside
// `caches`): a non-folder where a folder is needed on the way, or a folder
// at the target itself.
std::optional<fs::path> BlockingEntry(const fs::path& caches, const fs::path& target) {
  std::error_code ec;
  fs::path at = caches;
  for (const fs::path& part : target.lexically_relative(caches)) {
    at /= part;
    fs::file_status status = fs::symlink_status(at, ec);
    if (!fs::exists(status)) return std::nullopt;
    if (at == target) return fs::is_directory(status) ? std::optional(at) : std::nullopt;
    if (!fs::is_directory(status)) return at;
  }
  return std::nullopt;
}

// Whether the manifest's names include `name`, or a folder `name` holds one.
bool ManifestNames(const Value& hashes, const std::string& name, bool folder) {
  const foundation::Dictionary* all = hashes.dictionary();
  if (!all) return false;
  for (const auto& [key, hash] : *all) {
    if (folder ? key.rfind(name + "/", 0) == 0 : key == name) return true;
  }
  return false;
}

// Held while files of the cached set move: a commit and a set-aside never
// interleave.
std::mutex& CachedSetMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::optional<std::pair<uint64_t, uint64_t>> FileIdentity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
}

// Moves whatever is at the cached bundle's name, the cached manifest and
// the ETag into the failed-bundle folder (the previous one goes). A bundle
// that cannot be moved is removed: the next launch must not meet it again.
void SetAsideCachedSet(const std::string& reason) {
  const fs::path failed = CVNBundleUpdater::FailedBundleFolder();
  const fs::path bundle = CVNBundleUpdater::cacheBundleURL();
  std::error_code ec;
  fs::remove_all(failed, ec);
  fs::create_directories(failed, ec);
  fs::rename(bundle, failed / kBundleFileName, ec);
  if (ec) fs::remove_all(bundle, ec);
  fs::rename(CVNBundleUpdater::cacheManifestURL(), failed / kStagedManifest, ec);
  auto defaults = foundation::UserDefaults::Standard();
  if (std::optional<std::string> etag = defaults->string(kETagDefaultsKey)) {
    std::string error;
    FileManager::Default().writeAtomically(failed / "etag", *etag, &error);
    defaults->remove(kETagDefaultsKey);
  }
  Log(LogLevel::kError, "Cached bundle set aside (" + reason + "); the built-in bundle starts");
}

// The build of a set-aside bundle comes back with the same bundle: refused.
// A set-aside copy that was not the bytes its SHA-256 names (stored before
// downloads were checked) blames the copy, not the build.
bool IsFailedBuild(const CVNBundleManifest& manifest) {
  const fs::path folder = CVNBundleUpdater::FailedBundleFolder();
  if (!FileManager::Default().fileExists(folder / kStagedManifest)) return false;
  Value failed = CVNFileUtils::getDictionaryFromJSONDataAtPath(folder / kStagedManifest);
  const std::string* build = failed["metadata"]["build"].string();
  const std::string* hash = failed["hashes"][kBundleFileName].string();
  if (!build || !hash || *build != manifest.build ||
      failed["hashes"][kBundleFileName] != manifest.hashes[kBundleFileName]) {
    return false;
  }
  if (!services::IsSha256Hex(*hash)) return true;
  std::optional<std::string> bytes = foundation::ReadFile(folder / kBundleFileName);
  return !bytes || services::EqualsIgnoringCase(services::Sha256Hex(*bytes), *hash);
}

enum class Replay { kDone, kFailed, kStopped };

// Moves the journal's files into place, in its order, skipping those moved
// already (a replay after a kill), then drops the journal and the staging
// folder. Stops early only for the test hook.
Replay ReplayJournal(std::string* reason) {
  const fs::path staging = CVNBundleUpdater::StagingFolder();
  const fs::path caches = CachesFolder();
  Value journal = CVNFileUtils::getDictionaryFromJSONDataAtPath(staging / kJournal);
  const foundation::Array* renames = journal["renames"].array();
  bool ok = renames != nullptr;
  if (!ok) *reason = "unreadable commit journal";
  // Entries in the way go first; one whose place already holds the new
  // entry (of the other kind) is left alone, so a replay removes nothing new.
  if (const foundation::Array* removals = journal["removals"].array()) {
    for (const Value& entry : *removals) {
      std::optional<fs::path> path =
          entry[0].string() ? foundation::ResolveInside(caches, *entry[0].string()) : std::nullopt;
      if (!path) continue;
      std::error_code ec;
      fs::file_status status = fs::symlink_status(*path, ec);
      if (!fs::exists(status)) continue;
      bool folder = entry[1].string() && *entry[1].string() == kFolderKind;
      if (fs::is_directory(status) == folder) fs::remove_all(*path, ec);
    }
  }
  for (size_t i = 0; ok && i < renames->size(); ++i) {
    {
      std::lock_guard<std::mutex> lock(CommitHookMutex());
      if (CommitHook() && !CommitHook()(i)) return Replay::kStopped;
    }
    const Value& entry = (*renames)[i];
    std::optional<fs::path> from =
        entry[0].string() ? foundation::ResolveInside(staging, *entry[0].string()) : std::nullopt;
    std::optional<fs::path> to =
        entry[1].string() ? foundation::ResolveInside(caches, *entry[1].string()) : std::nullopt;
    if (!from || !to) {
      *reason = "bad commit journal entry";
      ok = false;
      break;
    }
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(*from, ec))) continue;
    fs::create_directories(to->parent_path(), ec);
    fs::rename(*from, *to, ec);
    if (ec) {
      *reason = "cannot move " + to->string() + " into place: " + ec.message();
      ok = false;
    }
  }
  std::error_code ec;
  fs::remove(staging / kJournal, ec);
  fs::remove_all(staging, ec);
  return ok ? Replay::kDone : Replay::kFailed;
}

// At creation: a journalled commit is finished, anything else staged is an
// unfinished download and goes.
void RecoverStaging() {
  if (!foundation::CheckOwnFolder(CachesFolder(), foundation::FolderPrivacy::kNoOthersWrite)) return;
  const fs::path staging = CVNBundleUpdater::StagingFolder();
  std::error_code ec;
  if (fs::exists(staging / kJournal, ec)) {
    Log(LogLevel::kInfo, "Completing an interrupted bundle update");
    std::string reason;
    if (ReplayJournal(&reason) == Replay::kFailed) {
      Log(LogLevel::kError, "Bundle update could not be completed: " + reason);
    }
  } else if (fs::exists(staging, ec)) {
    fs::remove_all(staging, ec);
  }
}

// Staging folders of other versions: a version that is no longer installed
// never finishes them.
void RemoveOtherStaging() {
  const fs::path own = CVNBundleUpdater::StagingFolder();
  const std::string prefix = ".bundle-update.";
  std::error_code ec;
  for (fs::directory_iterator it(CachesFolder(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    std::error_code removeError;
    if (path != own && path.filename().string().rfind(prefix, 0) == 0 &&
        fs::is_directory(fs::symlink_status(path, removeError))) {
      fs::remove_all(path, removeError);
    }
  }
}

std::string DescribeFailure(const services::HttpError& error) {
  if (error.kind == services::HttpErrorKind::kStatus) {
    return "status " + std::to_string(error.statusCode);
  }
  return std::string(services::HttpErrorKindName(error.kind)) + ": " + error.message;
}

bool IsRetried(const services::HttpError& error) {
  switch (error.kind) {
    case services::HttpErrorKind::kStatus:
      return error.statusCode != 403 && error.statusCode != 404 && error.statusCode != 304;
    case services::HttpErrorKind::kTransport:
      return true;
    default:
      return false;
  }
}

}  // namespace

foundation::Duration RetryDelay(int attempt) {
  foundation::Duration delay = kFirstRetryDelay;
  for (int i = 1; i < attempt && delay < kLongestRetryDelay; ++i) delay *= 2;
  return std::min<foundation::Duration>(delay, kLongestRetryDelay);
}

std::string_view CheckOutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kApplied: return "applied";
    case Outcome::kNotModified: return "notModified";
    case Outcome::kUnchanged: return "unchanged";
    case Outcome::kNonePublished: return "nonePublished";
    case Outcome::kFailed: return "failed";
    case Outcome::kSuperseded: return "superseded";
    case Outcome::kBusy: return "busy";
  }
  return "failed";
}

std::shared_ptr<CVNBundleUpdater> CVNBundleUpdater::initWithURLString(std::string urlString,
                                                                      Value launchOptions,
                                                                      Options options) {
  // While another updater checks, its staging folder is its own.
  if (std::unique_ptr<CachesLock> lock = CachesLock::TryAcquire()) {
    RecoverStaging();
    RemoveOtherStaging();
    std::error_code ec;
    fs::file_status bundle = fs::symlink_status(cacheBundleURL(), ec);
    if (fs::exists(bundle) && !fs::is_regular_file(bundle)) {
      std::lock_guard<std::mutex> setLock(CachedSetMutex());
      SetAsideCachedSet("not a regular file");
    }
  }
  return std::shared_ptr<CVNBundleUpdater>(
      new CVNBundleUpdater(std::move(urlString), std::move(launchOptions), std::move(options)));
}

namespace {

services::HttpClient::Config ManagerConfig(std::shared_ptr<Queue> queue,
                                           const CVNBundleUpdater::Options& options) {
  services::HttpClient::Config config;
  config.completionQueue = std::move(queue);
  config.cachePolicy = services::CachePolicy::kReloadIgnoringLocalCacheData;
  config.maxConcurrentOperations = 1;
  config.caFile = options.caFile;
  config.stallTime = options.stallTime;
  config.timeout = options.transferLimit;
  return config;
}

}  // namespace

CVNBundleUpdater::CVNBundleUpdater(std::string urlString, Value launchOptions, Options options)
    : urlString_(std::move(urlString)),
      manifestURLString_(JoinURL(urlString_, "manifest.json")),
      queue_(Queue::Serial(std::string(kUpdateQueueLabel))),
      manager_(std::make_unique<services::HttpClient>(ManagerConfig(queue_, options))),
      launchOptions_(std::move(launchOptions)) {}

CVNBundleUpdater::~CVNBundleUpdater() = default;

void CVNBundleUpdater::setCheckObserver(CheckObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void CVNBundleUpdater::checkForUpdate() {
  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  queue_->async([weak] {
    if (auto self = weak.lock()) self->beginCheck();
  });
}

void CVNBundleUpdater::beginCheck() {
  FOUNDATION_CHECK(queue_->isCurrent());
  auto check = std::make_shared<Check>();
  std::shared_ptr<Check> previous;
  bool supersede = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    check->id = ++lastCheck_;
    previous = std::exchange(check_, check);
    supersede = previous && !previous->committed;
  }
  if (supersede) {
    CVNBundleCheckResult result;
    result.outcome = Outcome::kSuperseded;
    finish(previous, std::move(result));
  }
  // Nothing is stored in, or later started from, a folder others can change.
  std::string refused;
  if (!FileManager::Default().ownCachesDirectory(&refused)) {
    return fail(check, "refused caches folder: " + refused);
  }
  std::unique_ptr<CachesLock> lock = CachesLock::TryAcquire();
  if (!lock) {
    CVNBundleCheckResult result;
    result.outcome = Outcome::kBusy;
    result.reason = "another updater is checking this caches folder";
    finish(check, std::move(result));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    check->lock = std::move(lock);
  }
  // Whatever an earlier check left: a journalled commit is completed.
  RecoverStaging();

  // Asking for "not modified" makes sense only while the set it names is
  // here: a purged cache must fetch the manifest again.
  CVNBundleUpdateRequest request;
  if (FileManager::Default().fileExists(cacheManifestURL())) {
    std::optional<std::string> etag =
        foundation::UserDefaults::Standard()->string(kETagDefaultsKey);
    if (etag && !etag->empty()) request.requestHeaders.emplace_back("If-None-Match", *etag);
  }
  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  request.url = manifestURLString_;
  request.filePath = StagingFolder() / kStagedManifest;
  request.headers = {"Etag"};
  request.check = check->id;
  request.validateBlock = [](std::string_view body, std::string* reason) {
    return ReadManifest(body, reason).has_value();
  };
  request.preDownloadBlock = [check] {
    fs::path cached = cacheManifestURL();
    // Unreadable: an empty previous set, so every file is fetched again.
    check->previousManifest = CVNFileUtils::getDictionaryFromJSONDataAtPath(
        FileManager::Default().fileExists(cached) ? cached : fs::path(localManifestURL()));
  };
  request.successBlock = [weak, check](const Value& headers) {
    if (auto self = weak.lock()) self->onManifestStored(check, headers);
  };
  request.failureBlock = [weak, check](int status, const std::string& reason) {
    auto self = weak.lock();
    if (!self) return;
    CVNBundleCheckResult result;
    if (status == 304) {
      result.outcome = Outcome::kNotModified;
    } else if (status == 403 || status == 404) {
      result.outcome = Outcome::kNonePublished;
    } else {
      return self->fail(check, "manifest: " + reason);
    }
    self->finish(check, std::move(result));
  };
  downloadUpdate(std::move(request));
}

void CVNBundleUpdater::onManifestStored(const std::shared_ptr<Check>& check,
                                        const Value& headers) {
  FOUNDATION_CHECK(queue_->isCurrent());
  if (!isCurrent(check->id)) return;
  // Cached assets belong to one version's set: without an applied manifest
  // of this version they start again from the built-in ones.
  if (!FileManager::Default().fileExists(cacheManifestURL())) {
    std::error_code ec;
    fs::remove_all(CachesFolder() / "assets", ec);
  }
  if (!copyAssets()) return fail(check, "cannot copy the built-in assets");

  const Value& previous = check->previousManifest;
  // The stored body, read as it was checked.
  std::string reason;
  std::optional<std::string> body =
      FileManager::Default().contents(StagingFolder() / kStagedManifest, &reason);
  std::optional<CVNBundleManifest> manifest = body ? ReadManifest(*body, &reason) : std::nullopt;
  if (!manifest) return fail(check, "stored manifest: " + reason);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    buildNumber_ = manifest->build;
  }
  check->versionRequired = manifest->versionRequired;
  if (IsFailedBuild(*manifest)) {
    return fail(check, "build " + Quoted(manifest->build) +
                           " did not start here before; not applied again");
  }
  check->hashes = manifest->hashes;
  check->changed = CVNFileUtils::compareJSONData(previous["hashes"], check->hashes);
  check->etag = headers["Etag"].toString();

  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  downloadFiles(check->changed, [weak, check] {
    if (auto self = weak.lock()) self->commit(check);
  });
}

void CVNBundleUpdater::downloadFiles(const std::vector<std::string>& names,
                                     std::function<void()> completionBlock) {
  if (names.empty()) {
    completionBlock();
    return;
  }
  std::shared_ptr<Check> check;
  std::string build;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    check = check_;
    build = buildNumber_;
  }
  const std::string buildURL = JoinURL(urlString_, EncodePathSegments(build));
  auto completion = std::make_shared<std::function<void()>>(std::move(completionBlock));
  auto pending = std::make_shared<std::atomic<size_t>>(names.size());
  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  const ReservedNames reserved;
  for (const std::string& name : names) {
    std::string reason;
    std::optional<fs::path> path = StagedPath(name, reserved, &reason);
    if (!path) {
      if (check) fail(check, reason);
      return;
    }
    CVNBundleUpdateRequest request;
    request.url = JoinURL(buildURL, EncodePathSegments(name));
    request.filePath = *path;
    request.keepCurrent = true;
    request.check = check ? check->id : 0;
    // A hash of SHA-256's form is checked; any other stays opaque.
    const std::string* hash = check ? check->hashes[name].string() : nullptr;
    std::string expected = hash && services::IsSha256Hex(*hash) ? *hash : std::string();
    const bool isBundle = name == kBundleFileName;
    if (isBundle || !expected.empty()) {
      request.validateBlock = [isBundle, expected](std::string_view body, std::string* why) {
        if (isBundle && body.empty()) {
          *why = "empty bundle";
          return false;
        }
        if (expected.empty()) return true;
        std::string digest = services::Sha256Hex(body);
        if (services::EqualsIgnoringCase(digest, expected)) return true;
        *why = "body does not match the manifest hash " + expected + " (SHA-256 " + digest + ")";
        return false;
      };
      // A cut or replaced body may come right on the next try.
      request.retryWhenInvalid = !expected.empty();
    }
    request.successBlock = [pending, completion](const Value&) {
      if (--*pending == 0) (*completion)();
    };
    request.failureBlock = [weak, check, name](int, const std::string& why) {
      auto self = weak.lock();
      if (self && check) self->fail(check, Quoted(name) + ": " + why);
      if (!check) Log(LogLevel::kError, "Bundle file " + Quoted(name) + " failed: " + why);
    };
    downloadUpdate(std::move(request));
  }
}

bool CVNBundleUpdater::copyAssets() {
  if (otaApplied()) return true;
  return CVNFileUtils::copyFilesAtPath(BuiltInAssetsFolder(), CachesFolder() / "assets");
}

void CVNBundleUpdater::commit(const std::shared_ptr<Check>& check) {
  FOUNDATION_CHECK(queue_->isCurrent());
  if (!isCurrent(check->id)) return;
  const fs::path staging = StagingFolder();
  const fs::path caches = CachesFolder();

  // Every file first, then the bundle, then the manifest: a later launch
  // that finds this version's manifest finds its whole set.
  std::vector<std::pair<std::string, std::string>> renames;
  bool hasBundle = false;
  for (const std::string& name : check->changed) {
    if (name == kBundleFileName) {
      hasBundle = true;
    } else {
      renames.emplace_back(std::string(kStagedFiles) + "/" + name, CachedName(name));
    }
  }
  if (hasBundle) {
    renames.emplace_back(std::string(kStagedFiles) + "/" + std::string(kBundleFileName),
                         CachedName(kBundleFileName));
  }
  renames.emplace_back(std::string(kStagedManifest), CachedFileName("manifest", "json"));

  // Refuse before anything moves what a rename could not do; nothing is
  // created or removed before the journal is written. An entry in the way
  // that the new manifest no longer names (a file that became a folder, or
  // the reverse) is removed by the journal; any other refuses the commit.
  Value journal = Value::NewArray();
  Value removals = Value::NewArray();
  for (const auto& [from, to] : renames) {
    std::optional<fs::path> target = foundation::ResolveInside(caches, to);
    std::error_code ec;
    std::optional<fs::path> blocking = target ? BlockingEntry(caches, *target) : std::nullopt;
    if (blocking) {
      const std::string name = blocking->lexically_relative(caches).generic_string();
      const bool folder = fs::is_directory(fs::symlink_status(*blocking, ec));
      if (ManifestNames(check->hashes, name, folder)) target.reset();
      removals.array()->push_back(foundation::MakeArray(
          {Value(name), Value(folder ? kFolderKind : kFileKind)}));
    }
    if (!target) {
      return fail(check, "cannot place " + Quoted(to) + " in the caches folder");
    }
    if (!fs::is_regular_file(staging / from, ec)) {
      return fail(check, Quoted(to) + " was not stored");
    }
    journal.array()->push_back(foundation::MakeArray({Value(from), Value(to)}));
  }
  std::string error;
  Replay replay;
  {
    std::lock_guard<std::mutex> setLock(CachedSetMutex());
    if (!FileManager::Default().writeAtomically(
            staging / kJournal,
            foundation::MakeDictionary({{"removals", removals}, {"renames", journal}}).toJsonText(),
            &error)) {
      return fail(check, "cannot write the commit journal: " + error);
    }
    replay = ReplayJournal(&error);
  }
  switch (replay) {
    case Replay::kStopped:
      return fail(check, "commit stopped");
    case Replay::kFailed:
      return fail(check, error);
    case Replay::kDone:
      break;
  }
  std::unique_ptr<CachesLock> lock;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    check->committed = true;
    lock = std::move(check->lock);
  }
  lock.reset();
  if (check->changed.empty()) {
    finishStored(check);
    return;
  }
  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  Queue::Global(foundation::QueuePriority::kHigh)->async([weak, check] {
    if (auto self = weak.lock()) self->finishStored(check);
  });
}

void CVNBundleUpdater::finishStored(const std::shared_ptr<Check>& check) {
  auto defaults = foundation::UserDefaults::Standard();
  bool stored = check->etag ? defaults->set(kETagDefaultsKey, *check->etag)
                            : (defaults->remove(kETagDefaultsKey), true);
  if (!stored) Log(LogLevel::kError, "Bundle update: cannot store the ETag");
  updateLaunchOptions(check->versionRequired);
  foundation::NotificationCenter::Default().post(
      kBundleDownloadedNotification,
      foundation::MakeDictionary({{std::string(kVersionRequiredKey), check->versionRequired}}));
  CVNBundleCheckResult result;
  result.outcome = check->changed.empty() ? Outcome::kUnchanged : Outcome::kApplied;
  result.files = check->changed.size();
  result.etag = check->etag;
  result.versionRequired = check->versionRequired;
  finish(check, std::move(result));
}

bool CVNBundleUpdater::finish(const std::shared_ptr<Check>& check, CVNBundleCheckResult result) {
  std::vector<services::HttpOperationPtr> operations;
  CheckObserver observer;
  std::unique_ptr<CachesLock> lock;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (check->finished) return false;
    check->finished = true;
    operations = std::move(check->operations);
    observer = observer_;
    lock = std::move(check->lock);
  }
  for (const auto& op : operations) op->cancel();
  // A journal left by a stopped commit stays for the next start. Only the
  // lock's holder may touch the staging folder.
  std::error_code ec;
  if (result.outcome == Outcome::kFailed && lock && !fs::exists(StagingFolder() / kJournal, ec)) {
    fs::remove_all(StagingFolder(), ec);
  }
  lock.reset();
  result.check = check->id;
  std::string line = "Bundle update check " + std::to_string(check->id) + ": " +
                     std::string(CheckOutcomeName(result.outcome));
  if (!result.reason.empty()) line += ": " + result.reason;
  Log(result.outcome == Outcome::kFailed ? LogLevel::kError : LogLevel::kInfo, line);
  if (observer) observer(result);
  return true;
}

void CVNBundleUpdater::fail(const std::shared_ptr<Check>& check, std::string reason) {
  CVNBundleCheckResult result;
  result.outcome = Outcome::kFailed;
  result.reason = std::move(reason);
  finish(check, std::move(result));
}

bool CVNBundleUpdater::isCurrent(uint64_t check) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return check_ && check_->id == check && !check_->finished;
}

void CVNBundleUpdater::downloadUpdate(CVNBundleUpdateRequest request) {
  auto shared = std::make_shared<const CVNBundleUpdateRequest>(std::move(request));
  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  services::HttpOperationPtr op = manager_->get(
      shared->url, shared->requestHeaders,
      [weak, shared](const services::HttpOperationPtr& op, std::string body) {
        auto self = weak.lock();
        if (!self || (shared->check != 0 && !self->isCurrent(shared->check))) return;
        auto failed = [&](std::string reason) {
          Log(LogLevel::kError,
              "Bundle update request " + services::UrlForLogs(shared->url) + " failed: " + reason);
          if (shared->failureBlock) shared->failureBlock(op->statusCode(), reason);
        };
        std::string reason;
        if (shared->validateBlock && !shared->validateBlock(body, &reason)) {
          if (!shared->retryWhenInvalid) return failed(std::move(reason));
          services::HttpError error{services::HttpErrorKind::kTransport, op->statusCode(), reason};
          return self->onRequestFailure(*shared, error, std::move(reason));
        }
        if (shared->preDownloadBlock) shared->preDownloadBlock();
        std::string error;
        if (!FileManager::Default().createDirectory(shared->filePath.parent_path(), true, &error) ||
            !FileManager::Default().writeAtomically(shared->filePath, body, &error)) {
          return failed("cannot write " + shared->filePath.string() + ": " + error);
        }
        if (shared->successBlock) {
          shared->successBlock(getHeaderFields(shared->headers, op->allHeaderFields()));
        }
      },
      [weak, shared](const services::HttpOperationPtr&, const services::HttpError& error) {
        if (auto self = weak.lock()) self->onRequestFailure(*shared, error);
      });

  services::HttpOperationPtr replaced;
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shared->keepCurrent) {
      replaced = std::exchange(currentOperation_, op);
    }
    if (shared->check != 0) {
      if (check_ && check_->id == shared->check && !check_->finished) {
        check_->operations.push_back(op);
      } else {
        stale = true;
      }
    }
  }
  if (replaced && replaced != op) replaced->cancel();
  if (stale) op->cancel();
}

void CVNBundleUpdater::onRequestFailure(CVNBundleUpdateRequest request,
                                        const services::HttpError& error, std::string reason) {
  // A cancelled request belongs to a check that is over.
  if (error.kind == services::HttpErrorKind::kCancelled) return;
  if (request.check != 0 && !isCurrent(request.check)) return;
  if (reason.empty()) reason = DescribeFailure(error);
  if (IsRetried(error) && request.attempt < kMaxRequestAttempts) {
    foundation::Duration delay = RetryDelay(request.attempt);
    std::string line = "Bundle update request " + services::UrlForLogs(request.url) + " failed (" + reason +
                       "), retrying in " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count()) +
                       " s";
    ++request.attempt;
    std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
    Queue::Main()->after(delay, [weak, request = std::move(request)]() mutable {
      auto self = weak.lock();
      if (!self || (request.check != 0 && !self->isCurrent(request.check))) return;
      self->downloadUpdate(std::move(request));
    });
    // Logged once the retry's time is set, so a test's clock may move on.
    Log(LogLevel::kWarning, line);
    return;
  }
  Log(LogLevel::kError,
      "Bundle update request " + services::UrlForLogs(request.url) + " failed: " + reason);
  if (request.failureBlock) request.failureBlock(error.statusCode, reason);
}

Value CVNBundleUpdater::getHeaderFields(const std::vector<std::string>& names,
                                        const Value& allHeaderFields) {
  Value fields = Value::NewDictionary();
  const foundation::Dictionary* all = allHeaderFields.dictionary();
  if (!all) return fields;
  for (const std::string& name : names) {
    for (const auto& [key, value] : *all) {
      if (services::EqualsIgnoringCase(key, name)) {
        fields.dictionary()->set(name, value);
        break;
      }
    }
  }
  return fields;
}

void CVNBundleUpdater::updateLaunchOptions(bool versionRequired) {
  std::lock_guard<std::mutex> lock(mutex_);
  Value options = launchOptions_.isDictionary() ? launchOptions_.deepCopy() : Value::NewDictionary();
  options.dictionary()->set(
      kBundleDownloadedLaunchOptionsKey,
      foundation::MakeDictionary({{std::string(kVersionRequiredKey), versionRequired}}));
  launchOptions_ = std::move(options);
}

Value CVNBundleUpdater::launchOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return launchOptions_;
}

std::string CVNBundleUpdater::bundleURL() const {
  if (!otaApplied()) return localBundleURL();
  std::string url = cacheBundleURL();
  std::lock_guard<std::mutex> lock(mutex_);
  chosenBundle_ = FileIdentity(url);
  return url;
}

void CVNBundleUpdater::setAsideCachedBundle(const std::string& reason) {
  std::optional<std::pair<uint64_t, uint64_t>> chosen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chosen = chosenBundle_;
  }
  std::lock_guard<std::mutex> lock(CachedSetMutex());
  if (!chosen || FileIdentity(cacheBundleURL()) != chosen) {
    Log(LogLevel::kInfo, "A newer bundle was stored since the failed one started; kept");
    return;
  }
  SetAsideCachedSet(reason);
}

std::string CVNBundleUpdater::buildNumber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buildNumber_;
}

std::optional<CVNBundleManifest> CVNBundleUpdater::ReadManifest(std::string_view body,
                                                                std::string* reason) {
  if (body.size() > kMaxManifestBytes) {
    *reason = "manifest larger than " + std::to_string(kMaxManifestBytes) + " bytes";
    return std::nullopt;
  }
  std::optional<Value> manifest = Value::ParseJson(body);
  if (!manifest || !manifest->isDictionary()) {
    *reason = "manifest is not a JSON object";
    return std::nullopt;
  }
  const Value& metadata = (*manifest)["metadata"];
  const std::string* build = metadata["build"].string();
  if (!metadata.isDictionary() || !build || build->empty()) {
    *reason = "manifest has no build";
    return std::nullopt;
  }
  const ReservedNames reserved;
  if (!CheckName(*build, reserved, reason)) return std::nullopt;
  const Value& hashes = (*manifest)["hashes"];
  if (!hashes.isDictionary()) {
    *reason = "manifest has no hashes";
    return std::nullopt;
  }
  const fs::path caches = CachesFolder();
  for (const auto& [name, hash] : *hashes.dictionary()) {
    if (!hash.isString()) {
      *reason = "hash of " + Quoted(name) + " is not a string";
      return std::nullopt;
    }
    if (!CheckName(name, reserved, reason)) return std::nullopt;
    if (!foundation::ResolveInside(caches, CachedName(name))) {
      *reason = "refused file name " + Quoted(name) + " (outside the caches folder)";
      return std::nullopt;
    }
  }
  CVNBundleManifest read;
  read.build = *build;
  read.versionRequired = metadata["confirm_update"].toBool();
  read.hashes = hashes;
  return read;
}

bool CVNBundleUpdater::CheckFileName(std::string_view name, std::string* reason) {
  return CheckName(name, ReservedNames(), reason);
}

std::optional<fs::path> CVNBundleUpdater::StagedFilePath(std::string_view name,
                                                         std::string* reason) {
  return StagedPath(name, ReservedNames(), reason);
}

std::optional<fs::path> CVNBundleUpdater::CachedFilePath(std::string_view name) {
  return foundation::ResolveInside(CachesFolder(), CachedName(name));
}

std::string CVNBundleUpdater::localManifestURL() {
  auto path = foundation::Bundle::Main().pathForResource("manifest", "json");
  return path ? path->string() : std::string();
}

std::string CVNBundleUpdater::localBundleURL() {
  auto path = foundation::Bundle::Main().pathForResource("main", "jsbundle");
  return path ? path->string() : std::string();
}

std::string CVNBundleUpdater::cacheBundleURL() { return cacheURL("main", "jsbundle"); }

std::string CVNBundleUpdater::cacheManifestURL() { return cacheURL("manifest", "json"); }

std::string CVNBundleUpdater::cacheURL(std::string_view name, std::string_view extention) {
  return (CachesFolder() / CachedFileName(name, extention)).string();
}

// A cached bundle runs only from a regular file, in a folder, that are the
// user's own.
bool CVNBundleUpdater::otaApplied() {
  return foundation::CheckOwnFolder(CachesFolder(), foundation::FolderPrivacy::kNoOthersWrite) &&
         foundation::CheckOwnFile(cacheBundleURL());
}

std::string CVNBundleUpdater::manifestETag() {
  if (!otaApplied()) return "";
  return foundation::UserDefaults::Standard()->string(kETagDefaultsKey).value_or("");
}

fs::path CVNBundleUpdater::StagingFolder() {
  return CachesFolder() / (".bundle-update." + ShortVersion());
}

fs::path CVNBundleUpdater::LockFile() { return CachesFolder() / ".bundle-update.lock"; }

fs::path CVNBundleUpdater::FailedBundleFolder() {
  return CachesFolder() / (".bundle-failed." + ShortVersion());
}

void CVNBundleUpdater::SetCommitHookForTesting(std::function<bool(size_t)> hook) {
  std::lock_guard<std::mutex> lock(CommitHookMutex());
  CommitHook() = std::move(hook);
}

}  // namespace cvn
