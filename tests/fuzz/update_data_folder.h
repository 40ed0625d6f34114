// The data folder the updater's fuzz targets work in: application 1.0 with a
// built-in manifest of build "100" (main.jsbundle "h1", assets/a.png "p1"),
// its resources, caches, temporary files and user defaults under one
// temporary root (in TMPDIR) made once per program and removed at its end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "app/updater/bundle_updater.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/user_defaults.h"
#include "tests/fuzz/fuzz_target.h"

namespace corvane::fuzz {

class UpdateDataFolder {
 public:
  UpdateDataFolder() {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "corvane-update-fuzz-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    root_ = fs::canonical(pattern);
    caches_ = root_ / "data/caches";
    for (const char* folder : {"data/caches", "data/tmp", "data/defaults", "resources/assets"}) {
      fs::create_directories(root_ / folder);
    }
    fs::permissions(caches_, fs::perms(0700));
    auto& files = foundation::FileManager::Default();
    FUZZ_CHECK(files.writeAtomically(root_ / "resources/info.json",
                                     R"({"ShortVersionString": "1.0"})"));
    FUZZ_CHECK(files.writeAtomically(
        root_ / "resources/manifest.json",
        R"({"metadata": {"build": "100"}, "hashes": {"main.jsbundle": "h1", "assets/a.png": "p1"}})"));
    FUZZ_CHECK(files.writeAtomically(root_ / "resources/main.jsbundle", "var origin = 1;\n"));
    FUZZ_CHECK(files.writeAtomically(root_ / "resources/assets/a.png", "a"));
    Use();
    outside_ = Outside();
  }
  ~UpdateDataFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Points the platform here (again: other targets in one program may move it).
  void Use() const {
    auto& files = foundation::FileManager::Default();
    files.setCachesDirectory(caches_);
    files.setTemporaryDirectory(root_ / "data/tmp");
    foundation::UserDefaults::SetStorageFolder(root_ / "data/defaults");
    // Set only when moved: setting reads the information file again.
    auto& bundle = foundation::Bundle::Main();
    if (bundle.resourceFolder() != root_ / "resources") bundle.setResourceFolder(root_ / "resources");
  }

  const std::filesystem::path& caches() const { return caches_; }

  // Whether every entry under the root but those in the caches and defaults
  // folders is as it was at the start.
  bool OutsideUnchanged() const { return Outside() == outside_; }

  void EmptyCaches() const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(caches_, ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

 private:
  std::set<std::filesystem::path> Outside() const {
    std::set<std::filesystem::path> entries;
    for (auto it = std::filesystem::recursive_directory_iterator(root_);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->path() == caches_ || it->path() == root_ / "data/defaults") {
        it.disable_recursion_pending();
      }
      entries.insert(it->path());
    }
    return entries;
  }

  std::filesystem::path root_, caches_;
  std::set<std::filesystem::path> outside_;
};

}  // namespace corvane::fuzz
