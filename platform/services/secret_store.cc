#include "platform/services/secret_store.h"

#include <cstdlib>
#include <system_error>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"
#include "platform/foundation/value.h"

namespace services {

namespace fs = std::filesystem;
using foundation::Value;

namespace {

// Not a group's file: group names never start with a dot.
constexpr std::string_view kLockFileName = ".lock";

// Never a shared or relative folder: without a home there is none, and the
// store refuses every read and write.
fs::path DefaultFolder() {
  if (auto v = foundation::AbsoluteEnvironmentFolder("XDG_CONFIG_HOME")) {
    return *v / "corvane" / "secrets";
  }
  if (auto home = foundation::HomeFolder()) return *home / ".config" / "corvane" / "secrets";
  return {};
}

// The group's values; an absent file is an empty group, an unreadable one
// nullopt.
std::optional<Value> ReadGroup(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Value::NewDictionary();
  // The user's own regular file, read through the descriptor it was checked on.
  std::optional<std::string> text = foundation::ReadOwnFile(file, foundation::JsonOptions::kDefaultMaxBytes);
  std::optional<Value> parsed = text ? Value::ParseJson(*text) : std::nullopt;
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  return parsed;
}

}  // namespace

SecretStore& SecretStore::Default() {
  static auto* store = new SecretStore;
  return *store;
}

void SecretStore::setStorageFolder(fs::path folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder_ = std::move(folder);
}

fs::path SecretStore::storageFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folderLocked();
}

fs::path SecretStore::folderLocked() const { return folder_.empty() ? DefaultFolder() : folder_; }

std::optional<fs::path> SecretStore::fileOf(std::string_view accessGroup) const {
  // One plain file name per group: no separators, no hidden or dot names.
  if (accessGroup.empty() || accessGroup.front() == '.' ||
      accessGroup.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path folder = storageFolder();
  if (folder.empty()) return std::nullopt;
  // The folder as configured, so the ownership check sees a link.
  const std::string name = std::string(accessGroup) + ".secrets";
  if (!foundation::ResolveInside(folder, name)) return std::nullopt;
  return folder / name;
}

std::optional<std::string> SecretStore::get(std::string_view accessGroup,
                                            std::string_view key) const {
  std::optional<fs::path> file = fileOf(accessGroup);
  if (!file) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  std::error_code ec;
  // An absent folder holds nothing; any other must be ours alone.
  if (!fs::exists(fs::symlink_status(file->parent_path(), ec))) return std::nullopt;
  if (!foundation::CheckOwnFolder(file->parent_path(), foundation::FolderPrivacy::kOwnerOnly,
                                  &error)) {
    foundation::Log(foundation::LogLevel::kError, "secret store: refused folder: " + error);
    return std::nullopt;
  }
  foundation::RemoveStaleTemporaries(*file);
  std::optional<Value> group = ReadGroup(*file);
  if (!group) {
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: unreadable group " + std::string(accessGroup));
    return std::nullopt;
  }
  return (*group)[key].toString();
}

bool SecretStore::set(std::string_view accessGroup, std::string_view key,
                      const std::optional<std::string>& value) {
  std::optional<fs::path> file = fileOf(accessGroup);
  if (!file) {
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: refused group name " + std::string(accessGroup));
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  if (!foundation::MakeOwnFolder(file->parent_path(), foundation::FolderPrivacy::kOwnerOnly,
                                 &error)) {
    foundation::Log(foundation::LogLevel::kError, "secret store: refused folder: " + error);
    return false;
  }
  // Writers take turns (two processes share the folder); under the lock
  // every temporary copy is a killed write's, and would keep the token past
  // a logout even when its pid now names another process.
  foundation::WritersLock writers;
  if (!writers.acquire(file->parent_path() / kLockFileName, &error)) {
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: cannot write group " + std::string(accessGroup) + ": " + error);
    return false;
  }
  foundation::RemoveStaleTemporaries(*file, true);
  // An unreadable file is replaced rather than trusted.
  Value group = ReadGroup(*file).value_or(Value::NewDictionary());
  if (value) {
    group.dictionary()->set(key, *value);
  } else if (!group.dictionary()->remove(key)) {
    return true;
  }
  if (!foundation::WriteFileAtomically(*file, group.toJsonText(),
                                       fs::perms::owner_read | fs::perms::owner_write, &error)) {
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: cannot write group " + std::string(accessGroup) + ": " + error);
    return false;
  }
  return true;
}

}  // namespace services
