#pragma once

#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace foundation {

// Key-value stores, one JSON file per suite (mode 0600) under a configurable
// folder, rewritten atomically on every change so a crash leaves the old or
// the new file, never a torn one. Each change reads the file again, applies
// itself and writes it under an advisory lock of the folder, so processes
// sharing a suite keep each other's keys. A file that is not the user's own
// regular file (a link, a FIFO, a folder, another user's) or is over 32 MiB
// is neither read nor replaced: the store is empty and its writes fail with
// one log line each. Values are copied in and out, so later changes to a
// caller's shared containers do not reach the store.
class UserDefaults : public std::enable_shared_from_this<UserDefaults> {
 public:
  // The process-wide standard suite and the named (app-group) suites; the
  // same name always reaches the same store. Never nullptr.
  static std::shared_ptr<UserDefaults> Standard();
  // nullptr for an empty name or one with a separator or a NUL.
  static std::shared_ptr<UserDefaults> Suite(std::string_view name);

  // Where the files live (default: $XDG_CONFIG_HOME/corvane/defaults or
  // ~/.config/corvane/defaults, none without a home). The folder must pass
  // CheckOwnFolder: a refused one is neither read nor written. Drops every loaded store, so the next access
  // reads the files again (tests use this as a restart).
  static void SetStorageFolder(std::filesystem::path folder);
  static std::filesystem::path StorageFolder();
  // The file in that folder whose lock writers take turns on.
  static constexpr std::string_view kLockFileName = ".lock";

  // nullopt when absent.
  std::optional<Value> object(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  int64_t integer(std::string_view key) const;  // absent or not a number: 0
  bool boolValue(std::string_view key) const;   // absent: false
  std::optional<Value> array(std::string_view key) const;
  std::optional<Value> dictionary(std::string_view key) const;

  // A null value removes the key. Returns whether the file was written (or
  // already held the change).
  bool set(std::string_view key, const Value& value);
  // As set, without waiting for another process's writers' lock (for the
  // main thread): false with `*busy` when it is held, nothing changed.
  bool trySet(std::string_view key, const Value& value, bool* busy);
  // For the main thread: as trySet, and while the lock is held the change
  // follows on the defaults' own queue (a store not made shared writes at
  // once). Reads in this process see the value at once, and keep seeing it
  // if its write fails, until a later change of the key. False when the
  // write failed here.
  bool setWithoutWaiting(std::string_view key, const Value& value);
  // At the end of the process: waits up to `bound` for the writes
  // setWithoutWaiting left on that queue. False when the bound passed.
  static bool FinishWrites(std::chrono::milliseconds bound);
  bool remove(std::string_view key);
  // Writes the file now (every change already does).
  bool synchronize();

  const std::filesystem::path& file() const { return file_; }

  explicit UserDefaults(std::filesystem::path file);

 private:
  // The file's values (absent: none), or nullopt with the reason it is
  // refused. An unparsable file reads as none (and is replaced).
  struct Stored {
    std::optional<Dictionary> values;
    std::string refused;
  };
  Stored readStored() const;
  // `apply` changes the values as read now; false when it changed nothing.
  // With `busy`, gives up at once (setting it) while another holds the lock.
  bool change(const std::function<bool(Dictionary&)>& apply, bool* busy = nullptr);
  // Writes what setWithoutWaiting keeps in unwritten_ (on the queue).
  void writeUnwritten();
  void forgetUnwritten(std::string_view key);

  const std::filesystem::path file_;
  // Writers of this process take turns here, across the wait for the
  // writers' lock; readers never take it: they are served from values_.
  std::mutex writing_;
  mutable std::mutex mutex_;  // values_ and unwritten_, never held across a wait
  Dictionary values_;
  // Values set without waiting and not yet in the file, each with the
  // number of its set (a null value: removed); served before values_.
  std::map<std::string, std::pair<uint64_t, Value>, std::less<>> unwritten_;
  uint64_t sets_ = 0;
};

}  // namespace foundation
