// The bundle updater's commit journal, as ostree keeps its own: the
// staging folder's layout, the journal a commit writes there, its replay at
// the commit or the next start, and the order of the flushes a power cut
// relies on.
#include "app/updater/commit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <set>
#include <system_error>
#include <utility>

#include "app/updater/bundle_updater.h"
#include "app/updater/file_utils.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"

namespace cvn::commit_journal {

namespace fs = std::filesystem;
using foundation::FileManager;
using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

fs::path CachesFolder() { return FileManager::Default().cachesDirectory(); }

// What lstat shows at `path`, beneath the held data folder.
bool Exists(const fs::path& path) { return foundation::ExistsNoFollow(path); }
bool IsFolder(const fs::path& path) {
  struct stat st {};
  return foundation::ExistsNoFollow(path, &st) && S_ISDIR(st.st_mode);
}
bool IsFile(const fs::path& path) {
  struct stat st {};
  return foundation::ExistsNoFollow(path, &st) && S_ISREG(st.st_mode);
}

// Names from the network go into log lines quoted and escaped.
std::string Quoted(std::string_view text) { return Value(text).toJsonText(); }

std::mutex& CommitHookMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<bool(size_t)>& CommitHook() {
  static auto* hook = new std::function<bool(size_t)>();
  return *hook;
}

std::mutex& SyncHookMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<void(const fs::path&)>& SyncHook() {
  static auto* hook = new std::function<void(const fs::path&)>();
  return *hook;
}

namespace {

constexpr std::string_view kFolderKind = "folder";

// Whether a rename can move the staged `from` to `target`: the staged
// file's folder and the nearest folder on the way to the target that
// exists (the folders made for it will be on that one's mount) are on one
// mount. Folders, not files: an overlay's files show their layer's device,
// its folders the overlay's, and a rename works across its layers. A
// rename across mounts fails (EXDEV) even on one disk.
bool OnOneMount(const fs::path& caches, const fs::path& from, const fs::path& target,
                std::string* reason) {
  fs::path at = caches.lexically_normal();
  for (const fs::path& part : target.lexically_relative(at)) {
    if (!IsFolder(at / part)) break;
    at /= part;
  }
  std::optional<foundation::MountIdentity> source = foundation::MountOf(from.parent_path(), reason);
  std::optional<foundation::MountIdentity> place =
      source ? foundation::MountOf(at, reason) : std::nullopt;
  if (!place) return false;
  if (*source == *place) return true;
  *reason = at.string() + " is on another mount than the staging folder";
  return false;
}
constexpr std::string_view kFileKind = "file";

// What keeps a file from being renamed to `target` (a path inside
// `caches`): a non-folder where a folder is needed on the way, or a folder
// at the target itself.
std::optional<fs::path> BlockingEntry(const fs::path& caches, const fs::path& target) {
  fs::path at = caches.lexically_normal();
  for (const fs::path& part : target.lexically_relative(at)) {
    at /= part;
    struct stat st {};
    if (!foundation::ExistsNoFollow(at, &st)) return std::nullopt;
    if (at == target) return S_ISDIR(st.st_mode) ? std::optional(at) : std::nullopt;
    if (!S_ISDIR(st.st_mode)) return at;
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

// Flushes a file's data, or a folder's entries, to the disk.
bool Sync(const fs::path& path, std::string* reason) {
  {
    std::lock_guard<std::mutex> lock(SyncHookMutex());
    if (SyncHook()) SyncHook()(path);
  }
  return foundation::SyncToDisk(path, reason);
}

// Flushes `path` and every folder from it up to `root` (itself included),
// each once: what a rename into or out of them relies on after a power cut.
// The walk ends at `root` however either is spelt ("caches/", "./caches"),
// and never goes above it (a path outside `root` is flushed alone).
bool SyncUpTo(const fs::path& root, const fs::path& path, std::set<fs::path>* synced,
              std::string* reason) {
  for (fs::path at = path.lexically_normal();; at = at.parent_path()) {
    if (!at.has_filename() && at.has_relative_path()) at = at.parent_path();
    if (synced->insert(at).second && !Sync(at, reason)) return false;
    if (!foundation::StrictlyInside(root, at)) return true;
  }
}

// Flushes every file and folder in `folder`, and the folders from it up to
// `root`.
bool SyncTree(const fs::path& root, const fs::path& folder, std::set<fs::path>* synced,
              std::string* reason) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) && !SyncUpTo(root, it->path(), synced, reason)) return false;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    *reason = "cannot list " + folder.string() + ": " + ec.message();
    return false;
  }
  return !IsFolder(folder) || SyncUpTo(root, folder, synced, reason);
}

}  // namespace

// Makes the folder `folder` (and those above it) unless it is one.
bool MakeFolder(const fs::path& folder, std::string* reason) {
  return foundation::MakeFolders(folder, reason);
}

namespace {

// A journal of an earlier version may name a target on another mount than
// the staging folder (it compared files): the staged file is copied into
// the target's folder and renamed there, then dropped. Only across
// mounts; another failure stands, `*error` kept.
bool CopyAcross(const fs::path& from, const fs::path& to, std::string* error) {
  std::optional<foundation::MountIdentity> source = foundation::MountOf(from.parent_path());
  std::optional<foundation::MountIdentity> place = foundation::MountOf(to.parent_path());
  if (!source || !place || *source == *place) return false;
  // A copy killed in an earlier replay left its temporary beside the
  // target; the caches lock we hold keeps every other writer out.
  foundation::RemoveStaleTemporaries(to, true);
  struct stat st {};
  std::string why;
  std::optional<std::string> data =
      foundation::ExistsNoFollow(from, &st) ? foundation::ReadFile(from, &why) : std::nullopt;
  if (!data || !foundation::WriteFileAtomically(to, *data, fs::perms(st.st_mode & 0777), &why) ||
      !foundation::RemoveTree(from, &why)) {
    *error = to.parent_path().string() + " is on another mount than the staging folder (" +
             from.parent_path().string() + "), and copying there failed: " + why;
    return false;
  }
  return true;
}

// Completes the commit the journal describes: removes the entries in the
// way, makes every folder the renames need, then moves the files into
// place in the journal's order, skipping those moved already (a replay
// after a kill), flushes the folders they went to, and only then drops the
// journal and the staging folder. A step that fails stops the replay and
// keeps the journal, so the next start completes it. Stops early for the
// test hook.
Replay ReplayJournal(std::string* reason) {
  const fs::path staging = CVNBundleUpdater::StagingFolder();
  const fs::path caches = CachesFolder();
  Value journal = CVNFileUtils::getDictionaryFromJSONDataAtPath(staging / kJournal);
  auto drop = [&] {
    foundation::RemoveTree(staging / kJournal);
    foundation::RemoveTree(staging);
  };
  // A journal that cannot be read can never be completed.
  const foundation::Array* renames = journal["renames"].array();
  if (!renames) {
    *reason = "unreadable commit journal";
    drop();
    return Replay::kFailed;
  }
  std::vector<std::pair<fs::path, fs::path>> moves;
  for (const Value& entry : *renames) {
    std::optional<fs::path> from =
        entry[0].string() ? foundation::ResolveInside(staging, *entry[0].string()) : std::nullopt;
    std::optional<fs::path> to =
        entry[1].string() ? foundation::ResolveInside(caches, *entry[1].string()) : std::nullopt;
    if (!from || !to) {
      *reason = "bad commit journal entry";
      drop();
      return Replay::kFailed;
    }
    moves.emplace_back(*from, *to);
  }
  // Entries in the way go first; one whose place already holds the new
  // entry (of the other kind) is left alone, so a replay removes nothing new.
  if (const foundation::Array* removals = journal["removals"].array()) {
    for (const Value& entry : *removals) {
      std::optional<fs::path> path =
          entry[0].string() ? foundation::ResolveInside(caches, *entry[0].string()) : std::nullopt;
      struct stat st {};
      if (!path || !foundation::ExistsNoFollow(*path, &st)) continue;
      bool folder = entry[1].string() && *entry[1].string() == kFolderKind;
      std::string error;
      // Stays on one mount: a mount that appeared in the tree since the
      // check keeps what it holds, and the journal waits.
      if (S_ISDIR(st.st_mode) == folder && !foundation::RemoveTree(*path, &error)) {
        *reason = error;
        return Replay::kFailed;
      }
    }
  }
  for (const auto& [from, to] : moves) {
    if (!MakeFolder(to.parent_path(), reason)) return Replay::kFailed;
  }
  for (size_t i = 0; i < moves.size(); ++i) {
    {
      std::lock_guard<std::mutex> lock(CommitHookMutex());
      if (CommitHook() && !CommitHook()(i)) return Replay::kStopped;
    }
    const auto& [from, to] = moves[i];
    if (!Exists(from)) continue;
    std::string error;
    if (!foundation::RenameItem(from, to, &error) && !CopyAcross(from, to, &error)) {
      *reason = "cannot move " + to.string() + " into place: " + error;
      return Replay::kFailed;
    }
  }
  std::set<fs::path> synced;
  for (const auto& [from, to] : moves) {
    if (!SyncUpTo(caches, to.parent_path(), &synced, reason)) return Replay::kFailed;
  }
  drop();
  return Replay::kDone;
}

}  // namespace

// The journal of a commit of `renames` (staged name -> cached name, in
// their order) to the new manifest's `hashes`, once every rename is known
// to be possible and what the journal names is on the disk; null with the
// reason otherwise. `copiedAssets`: the built-in assets copied for this set.
//
// Refuse before anything moves what a rename could not do (a target on
// another mount than the staging folder among it); nothing is
// removed before the journal is written. An entry in the way that the new
// manifest no longer names (a file that became a folder, or the reverse)
// is removed by the journal; any other refuses the commit. The folders
// the files go to are made now where nothing is in the way, so a full
// disk fails the commit while the previous set is whole.
std::optional<Value> PrepareJournal(const std::vector<std::pair<std::string, std::string>>& renames,
                                    const Value& hashes, bool copiedAssets, std::string* reason) {
  const fs::path staging = CVNBundleUpdater::StagingFolder();
  const fs::path caches = CachesFolder();
  Value journal = Value::NewArray();
  Value removals = Value::NewArray();
  std::set<fs::path> synced;
  // The copied assets are part of the set the journal commits.
  if (copiedAssets && !SyncTree(caches, caches / "assets", &synced, reason)) {
    return std::nullopt;
  }
  for (const auto& [from, to] : renames) {
    std::optional<fs::path> target = foundation::ResolveInside(caches, to);
    std::optional<fs::path> blocking = target ? BlockingEntry(caches, *target) : std::nullopt;
    if (blocking) {
      const std::string name =
          blocking->lexically_relative(caches.lexically_normal()).generic_string();
      const bool folder = IsFolder(*blocking);
      // The journal removes only what one mount holds.
      if (std::optional<fs::path> mount = folder ? foundation::FindMountPoint(*blocking)
                                                 : std::nullopt) {
        *reason = mount->string() + " is on another mount than the staging folder; " +
                  Quoted(name) + " cannot be replaced";
        return std::nullopt;
      }
      if (ManifestNames(hashes, name, folder)) target.reset();
      removals.array()->push_back(foundation::MakeArray(
          {Value(name), Value(folder ? kFolderKind : kFileKind)}));
    }
    if (!target) {
      *reason = "cannot place " + Quoted(to) + " in the caches folder";
      return std::nullopt;
    }
    if (!IsFile(staging / from)) {
      *reason = Quoted(to) + " was not stored";
      return std::nullopt;
    }
    if (!OnOneMount(caches, staging / from, *target, reason)) return std::nullopt;
    if (!blocking && !MakeFolder(target->parent_path(), reason)) return std::nullopt;
    // What the journal names must be on the disk before it is.
    if (!SyncUpTo(caches, staging / from, &synced, reason)) return std::nullopt;
    journal.array()->push_back(foundation::MakeArray({Value(from), Value(to)}));
  }
  return foundation::MakeDictionary({{"removals", removals}, {"renames", journal}});
}

// Writes `journal` into the staging folder and replays it.
Replay CommitJournal(const Value& journal, std::string* reason) {
  std::string error;
  if (!FileManager::Default().writeAtomically(CVNBundleUpdater::StagingFolder() / kJournal,
                                              journal.toJsonText(), &error)) {
    *reason = "cannot write the commit journal: " + error;
    return Replay::kFailed;
  }
  return ReplayJournal(reason);
}

// A journalled commit is finished, anything else staged is an unfinished
// download and goes. False (with the reason) while a journal remains.
bool RecoverStaging(std::string* reason) {
  if (!foundation::CheckOwnFolder(CachesFolder(), foundation::FolderPrivacy::kNoOthersWrite)) {
    return true;
  }
  const fs::path staging = CVNBundleUpdater::StagingFolder();
  if (Exists(staging / kJournal)) {
    Log(LogLevel::kInfo, "Completing an interrupted bundle update");
    if (ReplayJournal(reason) == Replay::kFailed) {
      Log(LogLevel::kError, "Bundle update could not be completed: " + *reason);
      return !Exists(staging / kJournal);
    }
  } else if (Exists(staging)) {
    foundation::RemoveTree(staging);
  }
  return true;
}

// Staging folders of other versions: a version that is no longer installed
// never finishes them.
void RemoveOtherStaging() {
  const fs::path own = CVNBundleUpdater::StagingFolder();
  std::optional<std::vector<std::string>> names =
      FileManager::Default().contentsOfDirectory(CachesFolder());
  for (const std::string& name : names.value_or(std::vector<std::string>())) {
    const fs::path path = CachesFolder() / name;
    struct stat st {};
    if (path != own && name.rfind(kStagingPrefix, 0) == 0 &&
        foundation::ExistsNoFollow(path, &st) && S_ISDIR(st.st_mode)) {
      foundation::RemoveTree(path);
    }
  }
}

}  // namespace cvn::commit_journal
