#include "platform/foundation/user_defaults.h"

#include <cstdlib>
#include <map>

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
  // Without a folder the store stays empty: the folder check refuses "".
  // The file keeps the folder as configured, so the check sees a link.
  if ((!folder.empty() && !ResolveInside(folder, fileName)) ||
      key.find('/') != std::string_view::npos) {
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
  std::error_code ec;
  if (!fs::exists(file_, ec)) return;
  std::string error;
  // Values from a folder someone else can change are not ours.
  if (!CheckOwnFolder(file_.parent_path(), FolderPrivacy::kNoOthersWrite, &error)) {
    Log(LogLevel::kError, "refused user-defaults folder: " + error);
    return;
  }
  std::optional<std::string> text = ReadFile(file_, &error);
  std::optional<Value> parsed = text ? Value::ParseJson(*text) : std::nullopt;
  if (!parsed || !parsed->isDictionary()) {
    // Keep the unreadable file for inspection; the next write replaces it.
    Log(LogLevel::kError, "unreadable user-defaults file " + file_.string());
    return;
  }
  values_ = *parsed->dictionary();
}

std::optional<Value> UserDefaults::object(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  Dictionary next = values_;
  next.set(key, value.deepCopy());
  return writeLocked(std::move(next));
}

bool UserDefaults::remove(std::string_view key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Dictionary next = values_;
  if (!next.remove(key)) return true;
  return writeLocked(std::move(next));
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeLocked(values_);
}

bool UserDefaults::writeLocked(Dictionary next) {
  std::string text, error;
  if (!MakeOwnFolder(file_.parent_path(), FolderPrivacy::kNoOthersWrite, &error)) {
    Log(LogLevel::kError, "refused user-defaults folder: " + error);
    return false;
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
  values_ = std::move(next);
  return true;
}

}  // namespace foundation
