#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/data_folder.h"

namespace foundation {

// Joins outside text (a file name from a manifest, a suite name, a resource
// name) to `root`. Refused (nullopt): empty text, absolute paths, any ".."
// component, NUL bytes, and anything whose resolved location (symbolic links
// followed) is not strictly inside `root`. The path returned is `root` as
// given (its links not resolved) joined to the normalised text.
std::optional<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                                   std::string_view relative);

// Writes `data` to a temporary file beside `path`, flushes it to disk,
// renames it over `path` and flushes the folder, so readers see the old or
// the new file, never a part. On failure the temporary file is removed and
// `path` is untouched, unless only the folder's flush failed.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view data,
                         std::filesystem::perms mode, std::string* error = nullptr);

// Test hook: called at each stage of an atomic write ("open", "write",
// "fsync", "rename", "dirsync"); returning false makes the write fail at that
// stage (after a "write" failure half the data is on disk in the temporary
// file; after a "dirsync" failure the new file is in place, but may not
// survive a power cut).
void SetAtomicWriteFaultForTesting(std::function<bool(std::string_view stage)> fault);

// Removes the temporary siblings WriteFileAtomically leaves when killed
// between its write and its rename ("<file>.tmp.<pid>.<n>"): those of this
// process (call it under the lock its writes take) and of processes that no
// longer run; with `underWritersLock` (the caller holds the lock every
// writer of `path` takes) every one, whatever its pid, as pids are reused
// after a reboot. Each held a whole copy of the file, a secret too.
void RemoveStaleTemporaries(const std::filesystem::path& path, bool underWritersLock = false);

// Steps on paths inside the held data folder (data_folder.h), each taken
// beneath its descriptor one folder at a time, never following a link;
// elsewhere by path. False (or -1), with the reason, when the step fails.
//
// Opens (creating it 0600) a lock file for flock: only the user's own
// regular file that group and others cannot open, so no other user can hold
// its lock. In a folder only the user may open, a lock file of the user's
// own with another mode is set to 0600, and one of another kind (a FIFO, a
// folder, a link: never followed) is replaced; another owner's is refused.
int OpenLockFile(const std::filesystem::path& path, std::string* error = nullptr);
// The lock the writers of one folder's files (the host and the update
// check share the folders) take turns on: flock on a lock file in it that
// only the user can open (a lock on the folder itself anyone who may read
// the folder could hold). Waits for a holder in the kernel, at most 60 s
// (far above one write, even on a disk whose flushes take seconds);
// released when it goes.
// Test hook: how long WritersLock::acquire waits (60 s unless set).
void SetWritersLockWaitForTesting(std::chrono::milliseconds bound);
class WritersLock {
 public:
  WritersLock() = default;
  ~WritersLock();
  WritersLock(const WritersLock&) = delete;
  WritersLock& operator=(const WritersLock&) = delete;
  // False, with the reason, when the file cannot be opened or the lock is
  // not had in time.
  bool acquire(const std::filesystem::path& lockFile, std::string* error);
  // As acquire, without waiting: false with `*busy` set when another holds
  // it (acquire may follow).
  bool tryAcquire(const std::filesystem::path& lockFile, std::string* error, bool* busy);

 private:
  int fd_ = -1;
};
// The mount a folder is on: its device, and the kernel's mount id where
// statx gives it. Folders of one overlay share both (its files may show a
// layer's device); a bind mount of the same disk differs in the id, a btrfs
// subvolume in the device.
struct MountIdentity {
  uint64_t device = 0;
  std::optional<uint64_t> id;
  bool operator==(const MountIdentity& other) const {
    return device == other.device && (!id || !other.id || *id == other.id);
  }
};
// What lstat (statx) shows of `path`'s mount; nullopt with the reason.
std::optional<MountIdentity> MountOf(const std::filesystem::path& path,
                                     std::string* error = nullptr);
// Test hook: sees (and may change) every identity MountOf and RemoveTree
// read, with the path and whether it is a folder.
void SetMountHookForTesting(
    std::function<void(const std::filesystem::path&, bool folder, MountIdentity*)> hook);
// The first folder at or below `tree` that is on another mount than the
// folder holding it (a mount point; links are not followed), or nullopt.
std::optional<std::filesystem::path> FindMountPoint(const std::filesystem::path& tree);

// Removes a file, or a folder and all it holds (a link itself, never what it
// names), staying on one mount as `rm --one-file-system` does: a folder that
// is a mount point is neither entered nor removed (false). True when
// nothing is left at `path`.
bool RemoveTree(const std::filesystem::path& path, std::string* error = nullptr);
// Renames `from` to `to`, replacing a file there.
bool RenameItem(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string* error = nullptr);
// Makes `folder` and the folders above it that are missing (0700); true
// when it is a folder afterwards.
bool MakeFolders(const std::filesystem::path& folder, std::string* error = nullptr);
// Flushes a file's data, or a folder's entries, to the disk.
bool SyncToDisk(const std::filesystem::path& path, std::string* error = nullptr);
// Whether something (a link too) is at `path`; `st` gets what lstat shows.
bool ExistsNoFollow(const std::filesystem::path& path, struct stat* st = nullptr);

// Overwrites `data.size()` bytes of the user's own regular file `path` at
// `offset` in place, and flushes it: for when no new block can be had (a
// full disk, a folder that cannot take a new entry). Refused past the
// file's end. Not atomic: a power cut may leave a mix of old and new
// sectors of those bytes (every other byte stays as it was).
bool OverwriteInPlace(const std::filesystem::path& path, size_t offset, std::string_view data,
                      std::string* error = nullptr);

// Reads a file that must be a regular file (a FIFO or a device is refused
// without waiting for a writer), at most `maxBytes` long: a larger one is
// refused before it is read. Inside the held data folder (data_folder.h) the
// file is opened beneath the held descriptor and must be the user's own, as
// ReadOwnFile.
std::optional<std::string> ReadFile(const std::filesystem::path& path, std::string* error = nullptr,
                                    size_t maxBytes = SIZE_MAX);
// As ReadFile, for a file to trust: not a link (O_NOFOLLOW), and the
// descriptor read shows a regular file owned by the effective user and
// writable by nobody else.
std::optional<std::string> ReadOwnFile(const std::filesystem::path& path, size_t maxBytes,
                                       std::string* error = nullptr);

// A storage folder the process may trust, as ssh and gpg check theirs:
// `lstat` shows a directory (not a symbolic link) owned by the effective
// user with the mode `privacy` asks, and every folder above it passes
// SafeFolderAbove (inside the held data folder: through its descriptor).
// False, with the reason, otherwise (also when absent or empty).
bool CheckOwnFolder(const std::filesystem::path& folder, FolderPrivacy privacy,
                    std::string* error = nullptr);
// Creates the folder when absent (missing parents too, each 0700 whatever
// the umask; inside the held data folder only the last, beneath its
// descriptor), then checks it. An existing folder is never chmodded into
// shape.
bool MakeOwnFolder(const std::filesystem::path& folder, FolderPrivacy privacy,
                   std::string* error = nullptr);
// A file to trust: a regular file (not a link) owned by the effective user,
// writable by nobody else.
bool CheckOwnFile(const std::filesystem::path& file, std::string* error = nullptr);
// The user's home folder: an absolute $HOME, else the password database's
// entry for the effective user; nullopt when neither gives one.
std::optional<std::filesystem::path> HomeFolder();
// An absolute $`name` (the XDG base folders), else nullopt.
std::optional<std::filesystem::path> AbsoluteEnvironmentFolder(const char* name);

// File operations with configurable caches and temporary folders. Errors are
// returned as text for the caller's log line.
class FileManager {
 public:
  static FileManager& Default();

  // Empty when there is no home folder to put it in.
  std::filesystem::path cachesDirectory() const;
  // The caches folder, created when absent, when it passes CheckOwnFolder;
  // nullopt (with the reason) otherwise.
  std::optional<std::filesystem::path> ownCachesDirectory(std::string* error = nullptr) const;
  std::filesystem::path temporaryDirectory() const;
  void setCachesDirectory(std::filesystem::path path);
  void setTemporaryDirectory(std::filesystem::path path);

  bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr) const;
  bool createDirectory(const std::filesystem::path& path, bool withIntermediates,
                       std::string* error = nullptr) const;
  // Entry names (not paths), sorted.
  std::optional<std::vector<std::string>> contentsOfDirectory(const std::filesystem::path& path,
                                                              std::string* error = nullptr) const;
  // Copies a file or a folder tree; fails when `to` exists.
  bool copyItem(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string* error = nullptr) const;
  // Fails when `to` exists.
  bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to,
                std::string* error = nullptr) const;
  // Removes a file or a folder tree.
  bool removeItem(const std::filesystem::path& path, std::string* error = nullptr) const;
  bool writeAtomically(const std::filesystem::path& path, std::string_view data,
                       std::string* error = nullptr) const;
  std::optional<std::string> contents(const std::filesystem::path& path,
                                      std::string* error = nullptr) const;

 private:
  mutable std::mutex mutex_;
  std::filesystem::path caches_;
  std::filesystem::path temporary_;
};

}  // namespace foundation
