#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// The application's data folder, checked once and held open, so that a path
// swapped after the check (by someone who can write a folder above it)
// reaches nothing else: every file inside is opened beneath the held
// descriptor, one folder at a time, never following a link.
namespace foundation {

// The rule ssh applies to the folders above a trusted file: owned by root or
// by the effective user, and not writable by group or others unless sticky
// (/tmp). False, with the reason naming the folder, otherwise.
bool SafeFolderAbove(const struct stat& st, const std::filesystem::path& name,
                     std::string* error);

// How private a storage folder must be.
enum class FolderPrivacy {
  kNoOthersWrite,  // caches, defaults: no write bit for group or others
  kOwnerOnly,      // secrets: no group or other bits at all
};

// The rule for a storage folder itself, on what lstat (or fstat of a
// descriptor opened without following links) showed: a directory, not a
// link, owned by the effective user, with the mode `privacy` asks.
bool OwnFolderStat(const struct stat& st, const std::filesystem::path& name,
                   FolderPrivacy privacy, std::string* error);

// True when `inner` lies strictly below `outer` (both lexically normalised).
bool StrictlyInside(const std::filesystem::path& outer, const std::filesystem::path& inner);

// The folder `folder` (absolute, existing) names, opened one component at
// a time from "/" as given: each folder passes SafeFolderAbove, and a
// symbolic link is followed only when root or the effective user owns it
// (its owner could point it elsewhere). A descriptor (O_PATH) or -1 with the
// reason.
int OpenFolderAsGiven(const std::filesystem::path& folder, std::string* error);
// OpenFolderAsGiven of the folder that holds `path`.
int OpenParentChecked(const std::filesystem::path& path, std::string* error);

// Checks the data folder as CheckOwnFolder (kNoOthersWrite) does, the folders
// above it as SafeFolderAbove, and holds it open. A refused folder is still
// remembered: nothing inside it is opened until another folder is held.
bool HoldDataFolder(const std::filesystem::path& folder, std::string* error);
// Remembers `folder` as refused, for a caller that refused it by itself.
void RefuseDataFolder(const std::filesystem::path& folder);
// Forgets the held folder (tests; a process holds one for its life).
void ReleaseDataFolder();
// The held (or refused) folder as given; nullopt when none.
std::optional<std::filesystem::path> HeldDataFolder();
// True when `path` is the refused data folder or lies in it: the stores
// stay quiet about it (the refusal was said once, at start).
bool InRefusedDataFolder(const std::filesystem::path& path);

// Test hook: runs once the data folder has passed its check, before it is
// used (a test swaps it here).
void SetDataFolderCheckHookForTesting(std::function<void(const std::filesystem::path&)> hook);

// The folder that holds `path`, opened for the *at calls, with the last
// component in `leaf`. Inside the held data folder it is opened beneath the
// held descriptor, each folder on the way passing SafeFolderAbove and no
// link followed; inside a refused one it fails. Elsewhere the parent is
// opened by path. `*beneath` tells which. A descriptor or -1 with the reason.
int OpenParentFolder(const std::filesystem::path& path, std::string* leaf, bool* beneath,
                     std::string* error);

// lstat, through the held descriptor for the held folder and what lies in
// it (`*beneath` true), by path elsewhere. False with the reason ("<path>:
// <errno text>"), errno telling an absent file (ENOENT).
bool StatNoFollow(const std::filesystem::path& path, struct stat* st, bool* beneath,
                  std::string* error);

}  // namespace foundation
