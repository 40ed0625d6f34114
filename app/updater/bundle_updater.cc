#include "app/updater/bundle_updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "app/updater/commit_journal.h"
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
using namespace commit_journal;

// The exclusive lock on LockFile(), while it lives.
class CachesLock {
 public:
  // Null when another updater holds the lock, or (with the reason in
  // `error`) when it cannot be taken.
  static std::unique_ptr<CachesLock> TryAcquire(std::string* error) {
    std::string why;
    int fd = foundation::OpenLockFile(CVNBundleUpdater::LockFile(), &why);
    if (fd < 0) {
      *error = "cannot open the bundle update lock " + why;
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
  // Cached files that no longer match the cached manifest.
  std::vector<std::string> damaged;
  // The built-in assets were copied into the caches folder for this set.
  bool copiedAssets = false;
  std::optional<std::string> etag;
  bool versionRequired = false;
};

namespace {

constexpr std::string_view kFailedETag = "etag";
constexpr std::string_view kFailedPrefix = ".bundle-failed.";

std::string ShortVersion() {
  return foundation::Bundle::Main().infoValue(foundation::kInfoShortVersion).toString().value_or("");
}

std::string CachedFileName(std::string_view name, std::string_view extention) {
  return std::string(name) + "." + std::string(extention) + "." + ShortVersion();
}

fs::path BuiltInAssetsFolder() {
  std::string manifest = CVNBundleUpdater::localManifestURL();
  if (manifest.empty()) return foundation::Bundle::Main().resourceFolder() / "assets";
  return fs::path(manifest).parent_path() / "assets";
}

// The first segments no manifest name may have: our own files and folders in
// the caches folder. Made once per manifest, not per name.
struct ReservedNames {
  ReservedNames()
      : names{CachedFileName("manifest", "json"), CachedFileName("main", "jsbundle"),
              CVNBundleUpdater::StagingFolder().filename().string(),
              CVNBundleUpdater::FailedBundleFolder().filename().string(),
              CVNBundleUpdater::LockFile().filename().string()} {}
  // The staging and set-aside folders of every version are ours too: the
  // start-up drops other versions' staging folders.
  bool contains(std::string_view segment) const {
    for (std::string_view prefix : {kStagingPrefix, kFailedPrefix}) {
      if (segment.substr(0, prefix.size()) == prefix) return true;
    }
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

std::mutex& StagingHookMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<void()>& StagingHook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

void RunStagingHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(StagingHookMutex());
    hook = StagingHook();
  }
  if (hook) hook();
}

// Held while files of the cached set move: a commit and a set-aside never
// interleave.
std::mutex& CachedSetMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::optional<std::pair<uint64_t, uint64_t>> FileIdentity(const fs::path& path) {
  struct stat info {};
  if (!foundation::ExistsNoFollow(path, &info)) return std::nullopt;
  return std::make_pair(static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino));
}

// Moves whatever is at the cached bundle's name, the cached manifest and
// the ETag into the failed-bundle folder (the previous one goes). A bundle
// that cannot be moved is removed: the next launch must not meet it again.
void SetAsideCachedSet(const std::string& reason) {
  const fs::path failed = CVNBundleUpdater::FailedBundleFolder();
  const fs::path bundle = CVNBundleUpdater::cacheBundleURL();
  foundation::RemoveTree(failed);
  foundation::MakeFolders(failed);
  if (!foundation::RenameItem(bundle, failed / kBundleFileName)) foundation::RemoveTree(bundle);
  foundation::RenameItem(CVNBundleUpdater::cacheManifestURL(), failed / kStagedManifest);
  auto defaults = foundation::UserDefaults::Standard();
  if (std::optional<std::string> etag = defaults->string(kETagDefaultsKey)) {
    std::string error;
    FileManager::Default().writeAtomically(failed / kFailedETag, *etag, &error);
    defaults->remove(kETagDefaultsKey);
  }
  Log(LogLevel::kError, "Cached bundle set aside (" + reason + "); the built-in bundle starts");
}

// The build of a set-aside bundle comes back with the same bundle: refused.
// A set-aside copy that was not the bytes its SHA-256 names (stored before
// downloads were checked) blames the copy, not the build.
bool IsFailedBuild(const CVNBundleManifest& manifest) {
  const fs::path folder = CVNBundleUpdater::FailedBundleFolder();
  if (!Exists(folder / kStagedManifest)) return false;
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

// One file's body on its way into the staging folder: written as it
// arrives (on the client's thread) to a file of the staging folder's
// "partial" folder and hashed, then, once whole and checked, flushed and
// moved to its place.
class StagedFileWriter {
 public:
  using FolderMaker = std::function<bool(const fs::path& folder, std::string* error)>;

  // `makeFolder` makes a folder in the staging folder.
  static std::shared_ptr<StagedFileWriter> Open(const fs::path& path, const FolderMaker& makeFolder,
                                                std::string* error) {
    static std::atomic<uint64_t> counter{0};
    const fs::path partial = CVNBundleUpdater::StagingFolder() / kPartial;
    if (!makeFolder(partial, error)) return nullptr;
    RunStagingHook();
    if (!makeFolder(path.parent_path(), error)) return nullptr;
    const fs::path temp = partial / std::to_string(counter++);
    std::string leaf, why;
    bool beneath = false;
    int dir = foundation::OpenParentFolder(temp, &leaf, &beneath, &why);
    int fd = dir < 0 ? -1
                     : ::openat(dir, leaf.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && dir >= 0) why = std::strerror(errno);
    if (dir >= 0) ::close(dir);
    if (fd < 0) {
      *error = "cannot create " + temp.string() + ": " + why;
      return nullptr;
    }
    return std::shared_ptr<StagedFileWriter>(new StagedFileWriter(path, temp, fd));
  }
  ~StagedFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!stored_) foundation::RemoveTree(temp_);
  }
  StagedFileWriter(const StagedFileWriter&) = delete;
  StagedFileWriter& operator=(const StagedFileWriter&) = delete;

  bool write(std::string_view piece) {
    digest_.update(piece);
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = "cannot write " + path_.string() + ": " + std::strerror(n < 0 ? errno : EIO);
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
      size_ += static_cast<size_t>(n);
    }
    return true;
  }
  // Why a write failed; empty when none did.
  const std::string& error() const { return error_; }

  // The whole body arrived: checked against `sha256` (empty: any) and
  // `refuseEmpty`, then stored. False with the reason; `invalid` when the
  // body was not the one asked for.
  bool store(const std::string& sha256, bool refuseEmpty, std::string* reason, bool* invalid) {
    *invalid = true;
    if (refuseEmpty && size_ == 0) {
      *reason = "empty bundle";
      return false;
    }
    const std::string digest = digest_.hexDigest();
    if (!sha256.empty() && !services::EqualsIgnoringCase(digest, sha256)) {
      *reason = "body does not match the manifest hash " + sha256 + " (SHA-256 " + digest + ")";
      return false;
    }
    *invalid = false;
    const int fd = std::exchange(fd_, -1);
    const bool flushed = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    std::string error = std::strerror(errno);
    if (!flushed || !closed || !foundation::RenameItem(temp_, path_, &error)) {
      *reason = "cannot store " + path_.string() + ": " + error;
      return false;
    }
    stored_ = true;
    return true;
  }

 private:
  StagedFileWriter(fs::path path, fs::path temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {}

  const fs::path path_;
  const fs::path temp_;
  int fd_;
  services::Sha256 digest_;
  size_t size_ = 0;
  bool stored_ = false;
  std::string error_;
};

// The SHA-256 of a file, read beneath the held data folder a piece at a
// time; empty when it cannot be read.
std::string FileSha256(const fs::path& path) {
  std::string leaf, why;
  bool beneath = false;
  int dir = foundation::OpenParentFolder(path, &leaf, &beneath, &why);
  int fd = dir < 0 ? -1 : ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (dir >= 0) ::close(dir);
  if (fd < 0) return "";
  services::Sha256 digest;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return "";
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer, static_cast<size_t>(n)));
  }
  ::close(fd);
  return digest.hexDigest();
}

// Where the built-in copy of a manifest's file is.
fs::path BuiltInFile(const fs::path& builtInManifest, const std::string& name) {
  return name == kBundleFileName ? fs::path(CVNBundleUpdater::localBundleURL())
                                 : builtInManifest.parent_path() / name;
}

// The cached files `hashes` (a cached manifest's) names that are no longer
// what it names: a SHA-256 that differs, or, for an opaque hash the
// built-in manifest shares, a size other than the built-in file's. An absent
// file is left to the built-in one.
std::vector<std::string> DamagedFiles(const Value& hashes) {
  std::vector<std::string> damaged;
  const foundation::Dictionary* all = hashes.dictionary();
  if (!all) return damaged;
  const fs::path builtInManifest = CVNBundleUpdater::localManifestURL();
  std::optional<Value> builtIn;
  for (const auto& [name, hash] : *all) {
    std::optional<fs::path> path = CVNBundleUpdater::CachedFilePath(name);
    struct stat st {};
    const std::string* text = hash.string();
    if (!text || !path || !foundation::ExistsNoFollow(*path, &st) || !S_ISREG(st.st_mode)) continue;
    if (services::IsSha256Hex(*text)) {
      if (!services::EqualsIgnoringCase(FileSha256(*path), *text)) damaged.push_back(name);
      continue;
    }
    if (builtInManifest.empty()) continue;
    if (!builtIn) builtIn = CVNFileUtils::getDictionaryFromJSONDataAtPath(builtInManifest)["hashes"];
    if ((*builtIn)[name] != hash) continue;
    std::error_code ec;
    const uintmax_t size = fs::file_size(BuiltInFile(builtInManifest, name), ec);
    if (!ec && size != static_cast<uintmax_t>(st.st_size)) damaged.push_back(name);
  }
  return damaged;
}

// Puts the built-in bytes in place of the `damaged` cached files that
// `hashes` (the cached manifest's) names by the built-in manifest's own
// hash: the right bytes are here, however the server serves them. Returns
// the names left to download.
std::vector<std::string> RestoreBuiltInFiles(const std::vector<std::string>& damaged,
                                             const Value& hashes) {
  const fs::path builtInManifest = CVNBundleUpdater::localManifestURL();
  if (damaged.empty() || builtInManifest.empty()) return damaged;
  const Value builtIn = CVNFileUtils::getDictionaryFromJSONDataAtPath(builtInManifest)["hashes"];
  std::vector<std::string> left;
  for (const std::string& name : damaged) {
    const std::string* hash = hashes[name].string();
    std::optional<fs::path> path = CVNBundleUpdater::CachedFilePath(name);
    std::optional<std::string> bytes;
    if (hash && path && builtIn[name] == hashes[name]) {
      bytes = foundation::ReadFile(BuiltInFile(builtInManifest, name));
    }
    // A built-in copy that is not the bytes its SHA-256 names is no source.
    if (bytes && services::IsSha256Hex(*hash) &&
        !services::EqualsIgnoringCase(services::Sha256Hex(*bytes), *hash)) {
      bytes.reset();
    }
    std::string error;
    if (bytes && FileManager::Default().writeAtomically(*path, *bytes, &error)) {
      Log(LogLevel::kInfo, "Bundle update: " + Quoted(name) + " restored from the built-in files");
      continue;
    }
    if (!error.empty()) Log(LogLevel::kError, "Bundle update: " + error);
    left.push_back(name);
  }
  return left;
}

// The first file under `source` (relative) without a whole copy under
// `copy`: none, or one of another size.
std::optional<std::string> IncompleteCopy(const fs::path& source, const fs::path& copy) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileError;
    if (!it->is_regular_file(fileError)) continue;
    const uintmax_t size = it->file_size(fileError);
    const fs::path relative = it->path().lexically_relative(source);
    struct stat st {};
    if (fileError || !foundation::ExistsNoFollow(copy / relative, &st) || !S_ISREG(st.st_mode) ||
        static_cast<uintmax_t>(st.st_size) != size) {
      return relative.generic_string();
    }
  }
  return std::nullopt;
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
  // While another updater checks, its staging folder is its own. Nothing
  // is made, moved or removed in a caches folder others may change.
  std::unique_ptr<CachesLock> lock;
  if (foundation::CheckOwnFolder(CachesFolder(), foundation::FolderPrivacy::kNoOthersWrite)) {
    std::string error;
    lock = CachesLock::TryAcquire(&error);
    if (!error.empty()) Log(LogLevel::kError, error);
  }
  if (lock) {
    std::string reason;
    RecoverStaging(&reason);
    RemoveOtherStaging();
    // What a killed write left beside our own files (a staging folder with a
    // journal that could not be completed stays, and so does the set-aside).
    for (const fs::path& file : {StagingFolder() / kJournal, StagingFolder() / kStagedManifest,
                                 FailedBundleFolder() / kFailedETag}) {
      foundation::RemoveStaleTemporaries(file);
    }
    foundation::RemoveTree(StagingFolder() / kPartial);
    if (Exists(cacheBundleURL()) && !IsFile(cacheBundleURL())) {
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
  std::unique_ptr<CachesLock> lock = CachesLock::TryAcquire(&refused);
  // A full disk, say, is no other updater.
  if (!lock && !refused.empty()) return fail(check, refused);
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
  // Whatever an earlier check left: a journalled commit is completed. One
  // that still cannot be keeps its staged files, which nothing may replace.
  std::string unfinished;
  bool recovered = false;
  {
    // After the folders a download of the superseded check is making.
    std::lock_guard<std::mutex> staging(stagingMutex_);
    recovered = RecoverStaging(&unfinished);
  }
  if (!recovered) {
    return fail(check, "an interrupted update could not be completed: " + unfinished);
  }

  // Asking for "not modified" makes sense only while the set it names is
  // here: a purged cache must fetch the manifest again.
  CVNBundleUpdateRequest request;
  // A cached file that is no longer what the cached manifest names (a power
  // cut can leave a copy empty) is fetched again, so the set is not "not
  // modified".
  if (Exists(cacheManifestURL())) {
    const Value hashes = CVNFileUtils::getDictionaryFromJSONDataAtPath(cacheManifestURL())["hashes"];
    const std::vector<std::string> damaged = DamagedFiles(hashes);
    {
      std::lock_guard<std::mutex> setLock(CachedSetMutex());
      check->damaged = RestoreBuiltInFiles(damaged, hashes);
    }
    std::optional<std::string> etag =
        foundation::UserDefaults::Standard()->string(kETagDefaultsKey);
    if (etag && !etag->empty() && check->damaged.empty()) {
      request.requestHeaders.emplace_back("If-None-Match", *etag);
    }
  }
  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  request.url = manifestURLString_;
  request.filePath = StagingFolder() / kStagedManifest;
  request.headers = {"Etag"};
  request.check = check->id;
  request.maxBodyBytes = kMaxManifestBytes;
  request.validateBlock = [](std::string_view body, std::string* reason) {
    return ReadManifest(body, reason).has_value();
  };
  request.preDownloadBlock = [check] {
    fs::path cached = cacheManifestURL();
    // Unreadable: an empty previous set, so every file is fetched again.
    check->previousManifest = CVNFileUtils::getDictionaryFromJSONDataAtPath(
        Exists(cached) ? cached : fs::path(localManifestURL()));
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
  // of this version they start again from the built-in ones. With one they
  // are that set's already (its bundle may be the built-in one).
  if (!Exists(cacheManifestURL())) {
    // A mount there (the user's folder bound in, a tmpfs) is not ours to
    // empty, and the set could not be renamed into it anyway.
    if (std::optional<fs::path> mount = foundation::FindMountPoint(CachesFolder() / "assets")) {
      return fail(check, mount->string() +
                             " is on another mount than the staging folder; nothing of it is "
                             "removed (move it out of the data folder to update)");
    }
    foundation::RemoveTree(CachesFolder() / "assets");
    if (!copyAssets()) return fail(check, "cannot copy the built-in assets");
    check->copiedAssets = true;
  }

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
  for (const std::string& name : check->damaged) {
    if (check->hashes[name] == previous["hashes"][name]) check->changed.push_back(name);
  }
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
    request.streamed = true;
    request.sha256 = hash && services::IsSha256Hex(*hash) ? *hash : std::string();
    request.refuseEmpty = name == kBundleFileName;
    // A cut or replaced body may come right on the next try.
    request.retryWhenInvalid = !request.sha256.empty();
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
  const fs::path assets = CachesFolder() / "assets";
  if (!CVNFileUtils::copyFilesAtPath(BuiltInAssetsFolder(), assets)) return false;
  // A file the copy could not write whole (a full disk) is only logged
  // there; a set without it is not applied.
  if (std::optional<std::string> missing = IncompleteCopy(BuiltInAssetsFolder(), assets)) {
    Log(LogLevel::kError, "Built-in asset " + Quoted(*missing) + " was not copied whole");
    return false;
  }
  return true;
}

void CVNBundleUpdater::commit(const std::shared_ptr<Check>& check) {
  FOUNDATION_CHECK(queue_->isCurrent());
  if (!isCurrent(check->id)) return;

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

  std::string error;
  std::optional<Value> journal =
      PrepareJournal(renames, check->hashes, check->copiedAssets, &error);
  if (!journal) return fail(check, error);
  Replay replay;
  {
    std::lock_guard<std::mutex> setLock(CachedSetMutex());
    replay = CommitJournal(*journal, &error);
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
  // lock's holder may touch the staging folder; the check is marked
  // finished, so none of its downloads makes a folder there again.
  if (result.outcome == Outcome::kFailed && lock) {
    std::lock_guard<std::mutex> staging(stagingMutex_);
    if (!Exists(StagingFolder() / kJournal)) foundation::RemoveTree(StagingFolder());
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

bool CVNBundleUpdater::makeStagingFolder(uint64_t check, const fs::path& folder,
                                         std::string* error) {
  std::lock_guard<std::mutex> staging(stagingMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!check_ || check_->id != check || check_->finished || !check_->lock) {
      *error = "the check is over";
      return false;
    }
  }
  return MakeFolder(folder, error);
}

bool CVNBundleUpdater::isCurrent(uint64_t check) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return check_ && check_->id == check && !check_->finished;
}

void CVNBundleUpdater::downloadUpdate(CVNBundleUpdateRequest request) {
  auto shared = std::make_shared<const CVNBundleUpdateRequest>(std::move(request));
  auto failed = [shared](int status, const std::string& reason) {
    Log(LogLevel::kError,
        "Bundle update request " + services::UrlForLogs(shared->url) + " failed: " + reason);
    if (shared->failureBlock) shared->failureBlock(status, reason);
  };
  services::HttpBodyOptions bodyOptions;
  bodyOptions.maxBodyBytes = shared->maxBodyBytes;
  std::shared_ptr<StagedFileWriter> writer;
  std::weak_ptr<CVNBundleUpdater> weak = weak_from_this();
  auto makeFolder = [weak, check = shared->check](const fs::path& folder, std::string* error) {
    auto self = weak.lock();
    return self && self->makeStagingFolder(check, folder, error);
  };
  if (shared->streamed) {
    std::string error;
    writer = StagedFileWriter::Open(shared->filePath, makeFolder, &error);
    if (!writer) {
      // A check that ended meanwhile took its staging folder with it.
      if (shared->check != 0 && !isCurrent(shared->check)) return;
      queue_->async([failed, error] { failed(0, error); });
      return;
    }
    bodyOptions.maxBodyBytes = kMaxBundleFileBytes;
    bodyOptions.sink = [writer](std::string_view piece) { return writer->write(piece); };
  }
  services::HttpOperationPtr op = manager_->get(
      shared->url, shared->requestHeaders,
      [weak, shared, writer, failed, makeFolder](const services::HttpOperationPtr& op,
                                                 std::string body) {
        auto self = weak.lock();
        if (!self || (shared->check != 0 && !self->isCurrent(shared->check))) return;
        std::string reason;
        if (writer) {
          bool invalid = false;
          if (!writer->store(shared->sha256, shared->refuseEmpty, &reason, &invalid)) {
            if (!invalid || !shared->retryWhenInvalid) return failed(op->statusCode(), reason);
            services::HttpError error{services::HttpErrorKind::kTransport, op->statusCode(), reason};
            return self->onRequestFailure(*shared, error, std::move(reason));
          }
          if (shared->successBlock) {
            shared->successBlock(getHeaderFields(shared->headers, op->allHeaderFields()));
          }
          return;
        }
        if (shared->validateBlock && !shared->validateBlock(body, &reason)) {
          if (!shared->retryWhenInvalid) return failed(op->statusCode(), reason);
          services::HttpError error{services::HttpErrorKind::kTransport, op->statusCode(), reason};
          return self->onRequestFailure(*shared, error, std::move(reason));
        }
        if (shared->preDownloadBlock) shared->preDownloadBlock();
        std::string error;
        if (!makeFolder(shared->filePath.parent_path(), &error) ||
            !FileManager::Default().writeAtomically(shared->filePath, body, &error)) {
          return failed(op->statusCode(), "cannot write " + shared->filePath.string() + ": " + error);
        }
        if (shared->successBlock) {
          shared->successBlock(getHeaderFields(shared->headers, op->allHeaderFields()));
        }
      },
      [weak, shared, writer, failed](const services::HttpOperationPtr&,
                                     const services::HttpError& error) {
        auto self = weak.lock();
        if (!self) return;
        // A full disk is not mended by asking again.
        if (writer && !writer->error().empty() && error.kind != services::HttpErrorKind::kCancelled) {
          if (shared->check == 0 || self->isCurrent(shared->check)) failed(0, writer->error());
          return;
        }
        self->onRequestFailure(*shared, error);
      },
      bodyOptions);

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
  // "Not modified" is how a check that finds nothing new ends.
  const bool notModified = error.kind == services::HttpErrorKind::kStatus && error.statusCode == 304;
  Log(notModified ? LogLevel::kInfo : LogLevel::kError,
      "Bundle update request " + services::UrlForLogs(request.url) +
          (notModified ? ": not modified" : " failed: " + reason));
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
  // A commit the start could not complete left the cached set part old,
  // part new: the built-in bundle runs until the journal is done.
  if (Exists(StagingFolder() / kJournal)) {
    Log(LogLevel::kError, "An interrupted bundle update is not complete: the built-in bundle runs");
    return localBundleURL();
  }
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
  return CachesFolder() / (std::string(kStagingPrefix) + ShortVersion());
}

fs::path CVNBundleUpdater::LockFile() {
  return CachesFolder() / (std::string(kStagingPrefix) + "lock");
}

fs::path CVNBundleUpdater::FailedBundleFolder() {
  return CachesFolder() / (std::string(kFailedPrefix) + ShortVersion());
}

void CVNBundleUpdater::SetCommitHookForTesting(std::function<bool(size_t)> hook) {
  std::lock_guard<std::mutex> lock(CommitHookMutex());
  CommitHook() = std::move(hook);
}

void CVNBundleUpdater::SetSyncHookForTesting(std::function<void(const fs::path&)> hook) {
  std::lock_guard<std::mutex> lock(SyncHookMutex());
  SyncHook() = std::move(hook);
}


void CVNBundleUpdater::SetStagingHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(StagingHookMutex());
  StagingHook() = std::move(hook);
}

}  // namespace cvn
