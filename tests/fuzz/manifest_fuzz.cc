// A downloaded manifest body read as an update check reads it, then the
// files it plans (the names whose hash changed from the built-in manifest)
// stored where a check stores them, over a data folder made once in a
// temporary directory. Every name the reading accepts, and the build, pass
// the name check on their own; every file lands in the caches folder, and
// nothing appears outside it.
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

namespace {

namespace fs = std::filesystem;
using cvn::CVNBundleManifest;
using cvn::CVNBundleUpdater;
using cvn::CVNFileUtils;

bool Inside(const fs::path& folder, const fs::path& path) {
  auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end() && at != path.end();
}

// Application 1.0 with a built-in manifest of build "100"; its resources,
// caches and temporary files under one temporary root.
class DataFolder {
 public:
  DataFolder() {
    char pattern[] = "/tmp/corvane-manifest-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern) != nullptr);
    root_ = fs::canonical(pattern);
    caches_ = root_ / "data" / "caches";
    for (const char* folder : {"data/caches", "data/tmp", "resources"}) {
      fs::create_directories(root_ / folder);
    }
    auto& files = foundation::FileManager::Default();
    FUZZ_CHECK(files.writeAtomically(root_ / "resources/info.json",
                                     R"({"ShortVersionString": "1.0"})"));
    FUZZ_CHECK(files.writeAtomically(
        root_ / "resources/manifest.json",
        R"({"metadata": {"build": "100"}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1"}})"));
    Use();
    builtIn_ = CVNFileUtils::getDictionaryFromJSONDataAtPath(CVNBundleUpdater::localManifestURL());
    outside_ = Outside();
  }
  ~DataFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Points the platform here (again: other targets in one program may move it).
  void Use() const {
    auto& files = foundation::FileManager::Default();
    files.setCachesDirectory(caches_);
    files.setTemporaryDirectory(root_ / "data/tmp");
    // Set only when moved: setting reads the information file again.
    auto& bundle = foundation::Bundle::Main();
    if (bundle.resourceFolder() != root_ / "resources") bundle.setResourceFolder(root_ / "resources");
  }

  const fs::path& caches() const { return caches_; }
  const foundation::Value& builtInHashes() const { return builtIn_["hashes"]; }

  // Every entry under the root but those in the caches folder.
  std::set<fs::path> Outside() const {
    std::set<fs::path> entries;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->path() == caches_) it.disable_recursion_pending();
      entries.insert(it->path());
    }
    return entries;
  }
  bool OutsideUnchanged() const { return Outside() == outside_; }

  void EmptyCaches() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(caches_, ec)) fs::remove_all(entry.path(), ec);
  }

 private:
  fs::path root_, caches_;
  foundation::Value builtIn_;
  std::set<fs::path> outside_;
};

const DataFolder& Folder() {
  static const DataFolder folder;
  return folder;
}

}  // namespace

CORVANE_FUZZ_TARGET(manifest) {
  const DataFolder& folder = Folder();
  folder.Use();
  std::string reason;
  std::optional<CVNBundleManifest> manifest = CVNBundleUpdater::ReadManifest(
      std::string_view(reinterpret_cast<const char*>(data), size), &reason);
  if (!manifest) {
    FUZZ_CHECK(!reason.empty());
    return;
  }
  std::string refused;
  FUZZ_CHECK(CVNBundleUpdater::CheckFileName(manifest->build, &refused));
  const foundation::Dictionary* hashes = manifest->hashes.dictionary();
  FUZZ_CHECK(hashes != nullptr);
  for (const auto& [name, hash] : *hashes) {
    FUZZ_CHECK(hash.isString());
    FUZZ_CHECK(CVNBundleUpdater::CheckFileName(name, &refused));
  }
  // Each changed file is downloaded into the staging folder, then moved to
  // its place in the caches folder.
  auto& files = foundation::FileManager::Default();
  for (const std::string& name :
       CVNFileUtils::compareJSONData(folder.builtInHashes(), manifest->hashes)) {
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
