/*
 * Locates the application's resource folder, loads its information dictionary on first use, and
 * works out the user's preferred languages. Bundle keeps the folder and the parsed dictionary
 * under one mutex; setting the folder drops the dictionary so the next infoValue reads info.json
 * from the new place. PreferredLanguages reads the user-defaults array, falls back to locale
 * environment variables and finally "en", and caches the answer for every later call until the
 * testing setter replaces or clears it.
 */
#include "platform/foundation/bundle.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

namespace foundation {
namespace fs = std::filesystem;
namespace {

fs::path ExecutableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, falls back to the current folder; if that also fails, the result
  // is an empty path.
  return ec ? fs::current_path(ec) : exe.parent_path();
}

std::mutex& LanguagesMutex() {
  // Allocated and never destroyed, so callers running during static destruction still find it.
  static auto* m = new std::mutex();
  return *m;
}

std::optional<std::vector<std::string>>& Languages() {
  static auto* l = new std::optional<std::vector<std::string>>();
  return *l;
}

// "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" say nothing.
std::optional<std::string> LanguageTag(std::string_view locale) {
  // Cuts at the first '.' or '@', dropping codeset and modifier; "fr" stays "fr" since neither
  // occurs.
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
  std::string tag(locale);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::vector<std::string> LanguagesFromEnvironment() {
  std::vector<std::string> out;
  // LANGUAGE is a colon-separated list kept in order; empty entries and "C" yield no tag, so
  // "de_DE::C:en" gives "de-DE", "en".
  if (const char* v = std::getenv("LANGUAGE"); v && *v) {
    std::string_view list(v);
    while (!list.empty()) {
      size_t colon = list.find(':');
      if (auto tag = LanguageTag(list.substr(0, colon))) out.push_back(*tag);
      list = colon == std::string_view::npos ? "" : list.substr(colon + 1);
    }
  }
  if (out.empty()) {
    // Only the first of these that is set and non-empty counts, even when its value is "C" and
    // yields no tag, in which case "en" follows.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(name);
      if (!v || !*v) continue;
      if (auto tag = LanguageTag(v)) out.push_back(*tag);
      break;
    }
  }
  if (out.empty()) out.push_back("en");
  return out;
}

}  // namespace

Bundle& Bundle::Main() {
  static auto* bundle = new Bundle();
  return *bundle;
}

void Bundle::setResourceFolder(fs::path folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  folder_ = std::move(folder);
  // Dropping the loaded dictionary makes the next infoValue read info.json from the new folder;
  // this also discards values given to setInfo.
  info_.reset();
}

fs::path Bundle::resourceFolder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return folder_.empty() ? ExecutableFolder() / "resources" : folder_;
}

void Bundle::setInfo(Value info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A non-dictionary becomes an empty dictionary, so infoValue can always index it; once set,
  // loadInfoLocked leaves it alone.
  info_ = info.isDictionary() ? info.deepCopy() : Value::NewDictionary();
}

std::optional<fs::path> Bundle::pathForResource(std::string_view name, std::string_view type) const {
  std::string file(name);
  if (!type.empty()) {
    file += '.';
    file += type;
  }
  // A name that ResolveInside rejects and a file that does not exist both give nullopt.
  std::optional<fs::path> path = ResolveInside(resourceFolder(), file);
  std::error_code ec;
  if (!path || !fs::exists(*path, ec)) return std::nullopt;
  return path;
}

Value Bundle::infoValue(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  loadInfoLocked();
  // Returns what deepCopy makes of the entry, not the cached entry itself.
  return (*info_)[key].deepCopy();
}

// Caller holds mutex_.
void Bundle::loadInfoLocked() const {
  if (info_) return;
  // Set before reading, so a missing or broken file leaves an empty dictionary that is not retried
  // on later calls; only setResourceFolder clears it.
  info_ = Value::NewDictionary();
  // Same default as resourceFolder, computed here because calling that method would lock mutex_ a
  // second time.
  fs::path file = (folder_.empty() ? ExecutableFolder() / "resources" : folder_) / "info.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  std::optional<std::string> text = ReadFile(file);
  std::optional<Value> parsed = text ? Value::ParseJson(*text) : std::nullopt;
  if (parsed && parsed->isDictionary()) {
    info_ = *parsed;
  } else {
    Log(LogLevel::kError, "unreadable info file " + file.string());
  }
}

std::vector<std::string> PreferredLanguages() {
  std::lock_guard<std::mutex> lock(LanguagesMutex());
  // After the first call the answer stays fixed; later changes to the defaults or the environment
  // are not seen.
  if (Languages()) return *Languages();
  std::vector<std::string> out;
  if (std::optional<Value> stored = UserDefaults::Standard()->array("AppleLanguages")) {
    for (const Value& v : *stored->array()) {
      // Non-string and empty entries are skipped; if none remain, the environment decides.
      if (const std::string* s = v.string(); s && !s->empty()) out.push_back(*s);
    }
  }
  if (out.empty()) out = LanguagesFromEnvironment();
  Languages() = out;
  return out;
}

void SetPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages) {
  std::lock_guard<std::mutex> lock(LanguagesMutex());
  // nullopt clears the cache, so the next call computes the list again.
  Languages() = std::move(languages);
}

}  // namespace foundation
