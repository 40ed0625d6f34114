#pragma once

// The bundle updater's commit journal: the staging folder's layout, the
// journal a commit writes there (removals, then renames: files, bundle,
// manifest last), its replay and the flush order. Used by bundle_updater.cc
// alone.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace cvn::commit_journal {

// In the staging folder: the staged files, the new manifest, the journal.
constexpr std::string_view kStagedFiles = "files";
constexpr std::string_view kStagedManifest = "manifest.json";
constexpr std::string_view kJournal = "journal.json";
// Bodies still arriving.
constexpr std::string_view kPartial = "partial";
constexpr std::string_view kStagingPrefix = ".bundle-update.";

std::filesystem::path CachesFolder();
// What lstat shows at `path`, beneath the held data folder.
bool Exists(const std::filesystem::path& path);
bool IsFolder(const std::filesystem::path& path);
bool IsFile(const std::filesystem::path& path);
// Names from the network go into log lines quoted and escaped.
std::string Quoted(std::string_view text);

// The test hooks' storage: asked before each rename of a replay, told of
// each flush.
std::mutex& CommitHookMutex();
std::function<bool(size_t)>& CommitHook();
std::mutex& SyncHookMutex();
std::function<void(const std::filesystem::path&)>& SyncHook();

enum class Replay { kDone, kFailed, kStopped };

// Makes `folder` (and those above it) unless it is one.
bool MakeFolder(const std::filesystem::path& folder, std::string* reason);
// The journal of a commit of `renames` (staged name -> cached name, in
// their order) to the new manifest's `hashes`, or null with the reason.
std::optional<foundation::Value> PrepareJournal(
    const std::vector<std::pair<std::string, std::string>>& renames, const foundation::Value& hashes,
    bool copiedAssets, std::string* reason);
// Writes `journal` into the staging folder and replays it.
Replay CommitJournal(const foundation::Value& journal, std::string* reason);
// At a start or a check: completes a journalled commit, drops other staging.
bool RecoverStaging(std::string* reason);
void RemoveOtherStaging();

}  // namespace cvn::commit_journal
