#pragma once

#include <filesystem>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace services {

// A keychain-like store for secrets (authentication tokens), one file per
// access group shared by the application and its extensions. The values are
// plain text guarded only by the file mode: the folder is 0700, each file
// 0600, written atomically. Every read goes to the file, so another process
// sees a change at once. Values are never logged. Any thread.
class SecretStore {
 public:
  // The process's store (default folder: $XDG_CONFIG_HOME/corvane/secrets or
  // ~/.config/corvane/secrets, none without a home). The folder must be
  // the effective user's own with no group or other bits, else every get is
  // nullopt and every set false.
  static SecretStore& Default();

  void setStorageFolder(std::filesystem::path folder);
  std::filesystem::path storageFolder() const;

  // nullopt when absent, or when the group's file cannot be read.
  std::optional<std::string> get(std::string_view accessGroup, std::string_view key) const;
  // Empty optional removes. Waits for another writer (WritersLock). False
  // (with a log line naming the group, never the value) when the group name
  // is refused or the change could not be written whole. A removal that
  // cannot be written is not lost: it is kept beside the file when it can
  // be (reads there no longer see the key, and the next write of the group,
  // or completePendingRemovals, completes it), and in this process in any
  // case (reads here no longer see the key, and the next write retries it);
  // when neither the file nor a kept removal can be written (a full disk, a
  // folder that takes no new entry), the file is overwritten in place
  // without the key. A removal that finds the lock held keeps itself
  // before it waits, so readers elsewhere stop seeing the key at once.
  bool set(std::string_view accessGroup, std::string_view key,
           const std::optional<std::string>& value);
  // Completes the kept removals of every group (at start). False, with a
  // log line saying that a logout is pending and why, when one still cannot
  // be written.
  bool completePendingRemovals();
  // At the end of the process, when a removal's write may not finish in
  // time: keeps it beside the file (small, taking no writers' lock; the
  // next write of the group, or completePendingRemovals, completes it) and
  // returns the kept file, unless `keptBefore` still stands. With `close`,
  // every later set of this process fails, so none runs after it.
  std::optional<std::filesystem::path> keepRemoval(
      std::string_view accessGroup, std::string_view key, bool close,
      const std::optional<std::filesystem::path>& keptBefore = std::nullopt);
  // The group's file, or nullopt for a refused name (empty, starting with a
  // dot, holding a separator, or refused by the path helper).
  std::optional<std::filesystem::path> fileOf(std::string_view accessGroup) const;

 private:
  SecretStore() = default;
  std::filesystem::path folderLocked() const;
  // set, or without a key only the kept removals; `*reason` says why not.
  bool change(std::string_view accessGroup, std::optional<std::string_view> key,
              const std::optional<std::string>& value, std::string* reason);
  bool removedHere(std::string_view accessGroup, std::string_view key) const;

  mutable std::mutex mutex_;  // folder_ and removed_
  std::filesystem::path folder_;
  // Removals this process could not write: group -> keys.
  std::map<std::string, std::set<std::string>, std::less<>> removed_;
  // One writer of this process at a time between the writers' lock and the
  // rename; reads take it too (they clear this process's temporaries).
  // The end of the process waits for it only briefly (keepRemoval).
  mutable std::mutex writing_;
  std::atomic<bool> closed_{false};  // set by keepRemoval
};

}  // namespace services
