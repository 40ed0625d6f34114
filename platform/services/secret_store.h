#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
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
  // is refused or the file cannot be written. A removal that could not take
  // the writers' lock is kept beside the file: reads no longer see the key,
  // and the next write of the group, or completePendingRemovals, removes it.
  bool set(std::string_view accessGroup, std::string_view key,
           const std::optional<std::string>& value);
  // Completes the kept removals of every group (at start). False when one
  // still cannot be written.
  bool completePendingRemovals();
  // The group's file, or nullopt for a refused name (empty, starting with a
  // dot, holding a separator, or refused by the path helper).
  std::optional<std::filesystem::path> fileOf(std::string_view accessGroup) const;

 private:
  SecretStore() = default;
  std::filesystem::path folderLocked() const;
  // set, or without a key only the kept removals.
  bool change(std::string_view accessGroup, std::optional<std::string_view> key,
              const std::optional<std::string>& value);

  mutable std::mutex mutex_;
  std::filesystem::path folder_;
};

}  // namespace services
