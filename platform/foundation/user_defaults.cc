#include "platform/foundation/user_defaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"

namespace foundation {
namespace fs = std::filesystem;
namespace {

struct Registry {
  std::mutex mutex;
  fs::path folder;
  std::map<std::string, std::shared_ptr<UserDefaults>, std::less<>> suites;
};

Registry& GetRegistry() {
  static auto* r = new Registry();
  return *r;
}

// The writes setWithoutWaiting left for later, so the end of the process
// can wait for them.
struct Deferred {
  std::mutex mutex;
  std::condition_variable done;
  int writes = 0;
};

Deferred& DeferredWrites() {
  static auto* deferred = new Deferred();
  return *deferred;
}

// Held by the writes posted to it: its thread ends with the last one.
std::shared_ptr<Queue> DeferredWritesQueue() {
  static auto* mutex = new std::mutex;
  static auto* queue = new std::weak_ptr<Queue>;
  std::lock_guard<std::mutex> lock(*mutex);
  std::shared_ptr<Queue> held = queue->lock();
  if (!held) *queue = held = Queue::Serial("app.corvane.defaults-write");
  return held;
}

// Never a shared or relative folder: without a home there is none, and
// every write fails.
fs::path DefaultFolder() {
  if (auto v = AbsoluteEnvironmentFolder("XDG_CONFIG_HOME")) return *v / "corvane" / "defaults";
  if (auto home = HomeFolder()) return *home / ".config" / "corvane" / "defaults";
  return {};
}

fs::path FolderLocked(Registry& r) { return r.folder.empty() ? DefaultFolder() : r.folder; }

// Suites live in files named "suite.<name>.json", the standard one in
// "standard.json"; `key` is "" for the standard suite.
std::shared_ptr<UserDefaults> Open(std::string_view key) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (auto it = r.suites.find(key); it != r.suites.end()) return it->second;
  fs::path folder = FolderLocked(r);
  std::string fileName = key.empty() ? "standard.json" : "suite." + std::string(key) + ".json";
  // Only the name is checked here: a file that is a link, or anything but
  // the user's own regular file, makes an empty store that refuses writes
  // (never a null one). Without a folder the store stays empty too.
  if (key.find('/') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    Log(LogLevel::kError, "refused user-defaults suite name");
    return nullptr;
  }
  auto defaults = std::make_shared<UserDefaults>(folder.empty() ? fs::path() : folder / fileName);
  r.suites.emplace(std::string(key), defaults);
  return defaults;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::Standard() { return Open(""); }

std::shared_ptr<UserDefaults> UserDefaults::Suite(std::string_view name) {
  if (name.empty()) return nullptr;
  return Open(name);
}

void UserDefaults::SetStorageFolder(fs::path folder) {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.folder = std::move(folder);
  r.suites.clear();
}

fs::path UserDefaults::StorageFolder() {
  Registry& r = GetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return FolderLocked(r);
}

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
  if (file_.empty() || InRefusedDataFolder(file_)) return;
  struct stat st {};
  bool beneath = false;
  std::string error;
  if (!StatNoFollow(file_, &st, &beneath, &error) && errno == ENOENT) return;
  // Values from a folder someone else can change are not ours.
  if (!CheckOwnFolder(file_.parent_path(), FolderPrivacy::kNoOthersWrite, &error)) {
    Log(LogLevel::kError, "refused user-defaults folder: " + error);
    return;
  }
  Stored stored = readStored();
  if (!stored.values) {
    Log(LogLevel::kError, "refused user-defaults file: " + stored.refused);
    return;
  }
  values_ = std::move(*stored.values);
}

UserDefaults::Stored UserDefaults::readStored() const {
  struct stat st {};
  bool beneath = false;
  std::string error;
  if (!StatNoFollow(file_, &st, &beneath, &error)) {
    if (errno == ENOENT) return {Dictionary(), ""};
    return {std::nullopt, error};
  }
  // Not a link, a FIFO, a folder or another user's file; the size bound
  // applies before anything is read.
  std::optional<std::string> text = ReadOwnFile(file_, JsonOptions::kDefaultMaxBytes, &error);
  if (!text) return {std::nullopt, error};
  std::optional<Value> parsed = Value::ParseJson(*text);
  if (!parsed || !parsed->isDictionary()) {
    // Keep the unreadable file for inspection; the next write replaces it.
    Log(LogLevel::kError, "unreadable user-defaults file " + file_.string());
    return {Dictionary(), ""};
  }
  return {*parsed->dictionary(), ""};
}

std::optional<Value> UserDefaults::object(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = unwritten_.find(key); it != unwritten_.end()) {
    if (it->second.second.isNull()) return std::nullopt;
    return it->second.second.deepCopy();
  }
  const Value* v = values_.find(key);
  if (!v) return std::nullopt;
  return v->deepCopy();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::optional<Value> v = object(key);
  return v ? v->toString() : std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
  std::optional<Value> v = object(key);
  return v ? v->toDouble() : std::nullopt;
}

int64_t UserDefaults::integer(std::string_view key) const {
  std::optional<Value> v = object(key);
  return v ? v->toInt64().value_or(0) : 0;
}

bool UserDefaults::boolValue(std::string_view key) const {
  std::optional<Value> v = object(key);
  return v && v->toBool();
}

std::optional<Value> UserDefaults::array(std::string_view key) const {
  std::optional<Value> v = object(key);
  if (!v || !v->isArray()) return std::nullopt;
  return v;
}

std::optional<Value> UserDefaults::dictionary(std::string_view key) const {
  std::optional<Value> v = object(key);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

// The values change only once the file holds them, so a refused write
// leaves nothing behind to read back.
bool UserDefaults::set(std::string_view key, const Value& value) {
  if (value.isNull()) return remove(key);
  const bool written = change([&](Dictionary& values) {
    values.set(key, value.deepCopy());
    return true;
  });
  if (written) forgetUnwritten(key);
  return written;
}

bool UserDefaults::trySet(std::string_view key, const Value& value, bool* busy) {
  const bool written = change(
      [&](Dictionary& values) {
        return value.isNull() ? values.remove(key) : (values.set(key, value.deepCopy()), true);
      },
      busy);
  if (written) forgetUnwritten(key);
  return written;
}

// A later change of the key, on the disk, supersedes a value set without
// waiting.
void UserDefaults::forgetUnwritten(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = unwritten_.find(key); it != unwritten_.end()) unwritten_.erase(it);
}

bool UserDefaults::setWithoutWaiting(std::string_view key, const Value& value) {
  // Served from here at once: what the launch wrote is what it reads.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unwritten_.insert_or_assign(std::string(key), std::make_pair(++sets_, value.deepCopy()));
  }
  bool busy = false;
  if (trySet(key, value, &busy)) return true;
  if (!busy) return false;
  std::shared_ptr<UserDefaults> self = weak_from_this().lock();
  if (!self) return set(key, value);  // not a shared store: nothing to follow
  Deferred& deferred = DeferredWrites();
  {
    std::lock_guard<std::mutex> lock(deferred.mutex);
    ++deferred.writes;
  }
  std::shared_ptr<Queue> queue = DeferredWritesQueue();
  queue->async([queue, self = std::move(self), &deferred]() mutable {
    self->writeUnwritten();
    self = nullptr;
    std::lock_guard<std::mutex> lock(deferred.mutex);
    if (--deferred.writes == 0) deferred.done.notify_all();
  });
  return true;
}

// Every value still unwritten, in one write (waiting for the lock); those
// set again meanwhile stay for the write their own set posted.
void UserDefaults::writeUnwritten() {
  std::map<std::string, std::pair<uint64_t, Value>, std::less<>> writing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, set] : unwritten_) {
      writing.emplace(key, std::make_pair(set.first, set.second.deepCopy()));
    }
  }
  if (writing.empty()) return;
  const bool written = change([&](Dictionary& values) {
    for (const auto& [key, set] : writing) {
      if (set.second.isNull()) {
        values.remove(key);
      } else {
        values.set(key, set.second.deepCopy());
      }
    }
    return true;
  });
  // A write that failed leaves them served from memory.
  if (!written) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, set] : writing) {
    auto it = unwritten_.find(key);
    if (it != unwritten_.end() && it->second.first == set.first) unwritten_.erase(it);
  }
}

bool UserDefaults::FinishWrites(std::chrono::milliseconds bound) {
  Deferred& deferred = DeferredWrites();
  std::unique_lock<std::mutex> lock(deferred.mutex);
  return deferred.done.wait_for(lock, bound, [&] { return deferred.writes == 0; });
}

bool UserDefaults::remove(std::string_view key) {
  const bool written = change([&](Dictionary& values) { return values.remove(key); });
  if (written) forgetUnwritten(key);
  return written;
}

bool UserDefaults::synchronize() {
  return change([](Dictionary&) { return true; });
}

// Read, changed and written under the folder's lock, so a key another
// process wrote since this one last read is kept.
bool UserDefaults::change(const std::function<bool(Dictionary&)>& apply, bool* busy) {
  std::unique_lock<std::mutex> writing(writing_, std::defer_lock);
  // Another writer of this process may be waiting for the lock.
  if (busy && !writing.try_lock()) return *busy = true, false;
  if (!busy) writing.lock();
  if (InRefusedDataFolder(file_)) return false;
  std::string text, error;
  if (!MakeOwnFolder(file_.parent_path(), FolderPrivacy::kNoOthersWrite, &error)) {
    Log(LogLevel::kError, "refused user-defaults folder: " + error);
    return false;
  }
  WritersLock folderLock;
  const fs::path lockFile = file_.parent_path() / UserDefaults::kLockFileName;
  if (busy ? !folderLock.tryAcquire(lockFile, &error, busy)
           : !folderLock.acquire(lockFile, &error)) {
    if (busy && *busy) return false;  // the caller finishes it elsewhere
    Log(LogLevel::kError, "cannot write user defaults " + file_.string() + ": " + error);
    return false;
  }
  RemoveStaleTemporaries(file_);
  Stored stored = readStored();
  if (!stored.values) {
    Log(LogLevel::kError, "cannot write user defaults " + file_.string() + ": " + stored.refused);
    return false;
  }
  Dictionary next = std::move(*stored.values);
  if (!apply(next)) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_ = std::move(next);
    return true;
  }
  auto dict = std::make_shared<Dictionary>(next);
  JsonOptions options;
  options.cutOffTooDeep = true;
  // Too large to write: the file keeps what it had.
  if (!WriteJson(Value(dict), &text, options, &error) ||
      !WriteFileAtomically(file_, text, fs::perms::owner_read | fs::perms::owner_write, &error)) {
    Log(LogLevel::kError, "cannot write user defaults " + file_.string() + ": " + error);
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  values_ = std::move(next);
  return true;
}

}  // namespace foundation
