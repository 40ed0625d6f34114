#include "platform/services/secret_store.h"

#include <cstdlib>
#include <system_error>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/value.h"

namespace services {

namespace fs = std::filesystem;
using foundation::Value;

namespace {

fs::path DefaultFolder() {
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v && *v) {
    return fs::path(v) / "corvane" / "secrets";
  }
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".config" / "corvane" / "secrets";
}

// The group's values; an absent file is an empty group, an unreadable one
// nullopt.
std::optional<Value> ReadGroup(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Value::NewDictionary();
  std::optional<std::string> text = foundation::ReadFile(file);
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
  return foundation::ResolveInside(storageFolder(), std::string(accessGroup) + ".secrets");
}

std::optional<std::string> SecretStore::get(std::string_view accessGroup,
                                            std::string_view key) const {
  std::optional<fs::path> file = fileOf(accessGroup);
  if (!file) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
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
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  fs::permissions(file->parent_path(), fs::perms::owner_all, ec);
  // An unreadable file is replaced rather than trusted.
  Value group = ReadGroup(*file).value_or(Value::NewDictionary());
  if (value) {
    group.dictionary()->set(key, *value);
  } else if (!group.dictionary()->remove(key)) {
    return true;
  }
  std::string error;
  if (!foundation::WriteFileAtomically(*file, group.toJsonText(),
                                       fs::perms::owner_read | fs::perms::owner_write, &error)) {
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: cannot write group " + std::string(accessGroup) + ": " + error);
    return false;
  }
  return true;
}

}  // namespace services
