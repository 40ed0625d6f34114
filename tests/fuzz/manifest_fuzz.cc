// A downloaded manifest body read as an update check reads it, then the
// files it plans (the names whose hash changed from the built-in manifest)
// stored where a check stores them, over a data folder made once in a
// temporary directory. Every name the reading accepts, and the build, keep
// the name rules (stated here on their own, not borrowed from the reader);
// every file lands in the caches folder, and nothing appears outside it.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/updater/bundle_updater.h"
#include "app/updater/file_utils.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "tests/fuzz/fuzz_target.h"
#include "tests/fuzz/update_data_folder.h"

namespace {

namespace fs = std::filesystem;
using cvn::CVNBundleManifest;
using cvn::CVNBundleUpdater;
using cvn::CVNFileUtils;

bool Inside(const fs::path& folder, const fs::path& path) {
  auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end() && at != path.end();
}

// The rules a manifest's names keep: relative, no control character or
// backslash, plain segments of at most 255 bytes, and a first segment that
// is none of the updater's own entries of version 1.0 in the caches folder.
bool KeepsTheNameRules(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  static const std::set<std::string_view> kOwn = {"manifest.json.1.0", "main.jsbundle.1.0",
                                                  ".bundle-update.1.0", ".bundle-failed.1.0",
                                                  ".bundle-update.lock"};
  bool first = true;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash - std::min(slash, start));
    if (segment.empty() || segment == "." || segment == ".." || segment.size() > 255) return false;
    if (first && kOwn.contains(segment)) return false;
    first = false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

const corvane::fuzz::UpdateDataFolder& Folder() {
  static const corvane::fuzz::UpdateDataFolder folder;
  return folder;
}

}  // namespace

CORVANE_FUZZ_TARGET(manifest) {
  const corvane::fuzz::UpdateDataFolder& folder = Folder();
  folder.Use();
  static const foundation::Value builtIn =
      CVNFileUtils::getDictionaryFromJSONDataAtPath(CVNBundleUpdater::localManifestURL());
  std::string reason;
  std::optional<CVNBundleManifest> manifest = CVNBundleUpdater::ReadManifest(
      std::string_view(reinterpret_cast<const char*>(data), size), &reason);
  if (!manifest) {
    FUZZ_CHECK(!reason.empty());
    return;
  }
  std::string refused;
  FUZZ_CHECK(KeepsTheNameRules(manifest->build));
  const foundation::Dictionary* hashes = manifest->hashes.dictionary();
  FUZZ_CHECK(hashes != nullptr);
  for (const auto& [name, hash] : *hashes) {
    FUZZ_CHECK(hash.isString());
    FUZZ_CHECK(KeepsTheNameRules(name));
  }
  // Each changed file is downloaded into the staging folder, then moved to
  // its place in the caches folder.
  auto& files = foundation::FileManager::Default();
  for (const std::string& name :
       CVNFileUtils::compareJSONData(builtIn["hashes"], manifest->hashes)) {
    // The staging folder's longer path may be refused where the caches
    // folder's was not: the check then fails and its staging folder goes.
    std::optional<fs::path> staged = CVNBundleUpdater::StagedFilePath(name, &refused);
    std::optional<fs::path> cached = CVNBundleUpdater::CachedFilePath(name);
    FUZZ_CHECK(!staged || Inside(CVNBundleUpdater::StagingFolder(), *staged));
    FUZZ_CHECK(cached && Inside(folder.caches(), *cached));
    // A name may be both a file and a folder's first segment: the later
    // write fails, as the download or the commit would.
    for (const std::optional<fs::path>& path : {staged, cached}) {
      if (path && files.createDirectory(path->parent_path(), true)) {
        files.writeAtomically(*path, name);
      }
    }
  }
  FUZZ_CHECK(folder.OutsideUnchanged());
  folder.EmptyCaches();
}
