#include "platform/services/secret_store.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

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

// A removal that could not take the writers' lock: a file beside the
// group's, "<group file><kRemovalInfix><pid>.<n>", naming the key. Reads
// honour it at once; the next writer of the group (at the latest the next
// start) completes it under the lock.
constexpr std::string_view kRemovalInfix = ".removal.";

struct Removal {
  fs::path path;
  std::string key;
};

// The pending removals of the group whose file is `file` (the user's own
// files only).
std::vector<Removal> PendingRemovals(const fs::path& file) {
  std::vector<Removal> found;
  const std::string prefix = file.filename().string() + std::string(kRemovalInfix);
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // "<pid>.<n>" after the prefix, as WriteRemoval names them.
    const std::string rest = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : "";
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == rest.size() ||
        rest.find_first_not_of("0123456789") != dot ||
        rest.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
      continue;
    }
    std::optional<std::string> text = foundation::ReadOwnFile(it->path(), 4096);
    std::optional<Value> parsed = text ? Value::ParseJson(*text) : std::nullopt;
    if (std::optional<std::string> key = parsed ? (*parsed)["remove"].toString() : std::nullopt) {
      found.push_back({it->path(), *key});
    }
  }
  return found;
}

// The temporaries of a kept removal killed before its rename
// ("<removal>.tmp.<pid>.<n>"): call under the writers' lock.
void RemoveKilledRemovals(const fs::path& file) {
  const std::string prefix = file.filename().string() + std::string(kRemovalInfix);
  std::vector<fs::path> killed;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.find(".tmp.", prefix.size()) != std::string::npos) {
      killed.push_back(it->path());
    }
  }
  for (const fs::path& path : killed) foundation::RemoveTree(path);
}

bool WriteRemoval(const fs::path& file, std::string_view key, std::string* error,
                  fs::path* written = nullptr) {
  static std::atomic<uint64_t> counter{0};
  const fs::path path = file.string() + std::string(kRemovalInfix) + std::to_string(getpid()) +
                        "." + std::to_string(counter++);
  if (written) *written = path;
  return foundation::WriteFileAtomically(
      path, foundation::MakeDictionary({{"remove", Value(key)}}).toJsonText(),
      fs::perms::owner_read | fs::perms::owner_write, error);
}

// Where a member of the group's top-level object lies in its text: the
// bytes between the quotes of its name, and of its value when a string.
struct MemberBytes {
  size_t nameAt = 0, nameEnd = 0;
  std::optional<std::pair<size_t, size_t>> string;
};

// The end of the string whose opening quote is at `at` (its closing
// quote), or npos.
size_t EndOfString(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The members named `key` (nullopt when the text is not an object we can
// walk: nothing is overwritten then).
std::optional<std::vector<MemberBytes>> FindMembers(std::string_view text, std::string_view key) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto skip = [&](size_t i) { return std::min(text.find_first_not_of(kSpace, i), text.size()); };
  std::vector<MemberBytes> found;
  size_t i = skip(0);
  if (i == text.size() || text[i] != '{') return std::nullopt;
  i = skip(i + 1);
  if (i < text.size() && text[i] == '}') return found;
  while (i < text.size()) {
    if (text[i] != '"') return std::nullopt;
    MemberBytes member;
    const size_t nameEnd = EndOfString(text, i);
    if (nameEnd == std::string_view::npos) return std::nullopt;
    member.nameAt = i + 1;
    member.nameEnd = nameEnd;
    std::optional<Value> name = Value::ParseJson(text.substr(i, nameEnd - i + 1));
    i = skip(nameEnd + 1);
    if (i == text.size() || text[i] != ':') return std::nullopt;
    i = skip(i + 1);
    if (i < text.size() && text[i] == '"') {
      const size_t end = EndOfString(text, i);
      if (end == std::string_view::npos) return std::nullopt;
      member.string = std::make_pair(i + 1, end);
      i = end + 1;
    } else {
      // Any other value: to the comma or brace that ends it.
      int depth = 0;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
          i = EndOfString(text, i);
          if (i == std::string_view::npos) return std::nullopt;
        } else if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
          --depth;
        } else if (depth == 0 && (c == ',' || c == '}')) {
          break;
        }
      }
    }
    if (name && name->toString() == key) found.push_back(member);
    i = skip(i);
    if (i == text.size()) return std::nullopt;
    if (text[i] == '}') return found;
    if (text[i] != ',') return std::nullopt;
    i = skip(i + 1);
  }
  return std::nullopt;
}

// String content of the same length that holds nothing of `content`, such
// that any mix of the two at any byte boundary is still a valid string:
// plain bytes become spaces, a two-byte escape "\\", a "\\u" escape
// "\\u0020" (hex digits mix into hex digits).
std::string Blanked(std::string_view content) {
  std::string out(content.size(), ' ');
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '\\' || i + 1 == content.size()) continue;
    if (content[i + 1] == 'u' && i + 5 < content.size()) {
      out.replace(i, 6, "\\u0020");
      i += 5;
    } else {
      out.replace(i, 2, "\\\\");
      ++i;
    }
  }
  return out;
}

// What a scrub leaves: a member whose name holds only spaces and
// backslashes, or, when a power cut tore the name's overwrite across a
// sector, the name's head then spaces or spaces then its tail (the value
// still whole). The next write drops it.
bool IsScrubbedName(std::string_view name) {
  if (name.empty()) return false;
  return name.find_first_not_of(" \\") == std::string_view::npos || name.front() == ' ' ||
         name.back() == ' ';
}

// Takes `keys` out of the group's file without a new block: each member's
// name is overwritten (and flushed) first, so it is no longer served,
// then its string value. Only those bytes change, each at the same length:
// every other byte keeps its offset, and any mix of old and new sectors a
// power cut leaves still reads as the same other members.
bool ScrubInPlace(const fs::path& file, const std::set<std::string>& keys, std::string* error) {
  std::optional<std::string> text =
      foundation::ReadOwnFile(file, foundation::JsonOptions::kDefaultMaxBytes, error);
  if (!text) return false;
  for (const std::string& key : keys) {
    std::optional<std::vector<MemberBytes>> members = FindMembers(*text, key);
    if (!members) {
      *error = "the group's file cannot be walked";
      return false;
    }
    for (const MemberBytes& m : *members) {
      const std::string_view t = *text;
      if (!foundation::OverwriteInPlace(file, m.nameAt, Blanked(t.substr(m.nameAt, m.nameEnd - m.nameAt)),
                                        error) ||
          (m.string && !foundation::OverwriteInPlace(
                           file, m.string->first,
                           Blanked(t.substr(m.string->first, m.string->second - m.string->first)),
                           error))) {
        return false;
      }
    }
  }
  return true;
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

bool SecretStore::removedHere(std::string_view accessGroup, std::string_view key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto group = removed_.find(accessGroup);
  return group != removed_.end() && group->second.count(std::string(key)) > 0;
}

std::optional<std::string> SecretStore::get(std::string_view accessGroup,
                                            std::string_view key) const {
  std::optional<fs::path> file = fileOf(accessGroup);
  if (!file || removedHere(accessGroup, key)) return std::nullopt;
  std::lock_guard<std::mutex> lock(writing_);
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
  for (const Removal& removal : PendingRemovals(*file)) {
    if (removal.key == key) return std::nullopt;
  }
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
  std::string reason;
  return change(accessGroup, key, value, &reason);
}

std::optional<fs::path> SecretStore::keepRemoval(std::string_view accessGroup,
                                                 std::string_view key, bool close,
                                                 const std::optional<fs::path>& keptBefore) {
  std::optional<fs::path> file = fileOf(accessGroup);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removed_[std::string(accessGroup)].insert(std::string(key));
  }
  // A writer of this process between the writers' lock and its rename
  // would clear the kept removal's temporary; one stuck there (a slow
  // flush) has read the kept removals already, and is not waited for.
  std::unique_lock<std::mutex> writing(writing_, std::try_to_lock);
  for (int i = 0; i < 50 && !writing.owns_lock(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    writing.try_lock();
  }
  if (close) closed_ = true;
  // A login's write that ran meanwhile took the one kept before away.
  if (keptBefore && foundation::ExistsNoFollow(*keptBefore)) return keptBefore;
  std::string why;
  fs::path written;
  if (!file || !WriteRemoval(*file, key, &why, &written)) {
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: a logout of group " + std::string(accessGroup) +
                        " could not be kept: " + (file ? why : "refused group name"));
    return std::nullopt;
  }
  return written;
}

bool SecretStore::completePendingRemovals() {
  fs::path folder = storageFolder();
  std::error_code ec;
  if (folder.empty() || !fs::exists(fs::symlink_status(folder, ec))) return true;
  std::string error;
  if (!foundation::CheckOwnFolder(folder, foundation::FolderPrivacy::kOwnerOnly, &error)) {
    return true;  // refused, and said so, by every read and write
  }
  std::set<std::string> groups;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [group, keys] : removed_) groups.insert(group);
  }
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t at = name.rfind(".secrets" + std::string(kRemovalInfix));
    if (at != std::string::npos && at > 0) groups.insert(name.substr(0, at));
  }
  bool ok = true;
  for (const std::string& group : groups) {
    std::string reason;
    if (!change(group, std::nullopt, std::nullopt, &reason)) {
      foundation::Log(foundation::LogLevel::kError,
                      "secret store: a logout of group " + group + " is pending: " + reason);
      ok = false;
    }
  }
  return ok;
}

bool SecretStore::change(std::string_view accessGroup, std::optional<std::string_view> key,
                         const std::optional<std::string>& value, std::string* reason) {
  std::optional<fs::path> file = fileOf(accessGroup);
  if (!file) {
    *reason = "refused group name";
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: refused group name " + std::string(accessGroup));
    return false;
  }
  const bool removal = key && !value;
  // Until the removal is on the disk, nothing in this process serves the
  // key; a new value for it supersedes the removal.
  std::set<std::string> removedHereBefore;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key) {
      if (removal) {
        removed_[std::string(accessGroup)].insert(std::string(*key));
      } else if (auto group = removed_.find(accessGroup); group != removed_.end()) {
        group->second.erase(std::string(*key));
      }
    }
    if (auto group = removed_.find(accessGroup); group != removed_.end()) {
      removedHereBefore = group->second;
    }
  }
  auto failed = [&](std::string line) {
    *reason = line;
    foundation::Log(foundation::LogLevel::kError,
                    "secret store: cannot write group " + std::string(accessGroup) + ": " + line);
    return false;
  };
  std::string error;
  if (!foundation::MakeOwnFolder(file->parent_path(), foundation::FolderPrivacy::kOwnerOnly,
                                 &error)) {
    foundation::Log(foundation::LogLevel::kError, "secret store: refused folder: " + error);
    *reason = "refused folder: " + error;
    return false;
  }
  // Keeps a removal beside the file, or at least takes the key's bytes out
  // of it, when the change itself cannot be written.
  bool kept = false;
  std::vector<Removal> removals;
  auto keep = [&](bool scrub) -> std::string {
    std::string why, scrubbed;
    if (!kept) {
      kept = true;
      for (const std::string& k : removedHereBefore) kept = WriteRemoval(*file, k, &why) && kept;
    }
    if (kept) return "; the removal completes at the next start";
    // No new entry could be written: the key's bytes are overwritten in place.
    std::set<std::string> gone = removedHereBefore;
    for (const Removal& r : removals) gone.insert(r.key);
    if (scrub && ScrubInPlace(*file, gone, &scrubbed)) {
      return "; cannot keep the removal (" + why + "), the value is overwritten in place";
    }
    return "; cannot keep the removal: " + why + (scrubbed.empty() ? "" : "; " + scrubbed);
  };
  // Writers take turns (two processes share the folder); under the lock
  // every temporary copy is a killed write's, and would keep the token past
  // a logout even when its pid now names another process.
  foundation::WritersLock writers;
  const fs::path lockFile = file->parent_path() / kLockFileName;
  bool busy = false;
  if (!writers.tryAcquire(lockFile, &error, &busy)) {
    // A removal waits kept: readers elsewhere no longer see the key.
    if (busy && removal) {
      std::string why;
      kept = WriteRemoval(*file, *key, &why);
    }
    if (!busy || !writers.acquire(lockFile, &error)) {
      return failed(error + (removedHereBefore.empty() ? std::string() : keep(false)));
    }
  }
  std::lock_guard<std::mutex> writing(writing_);
  // The process is ending and has kept a removal: nothing after it.
  if (closed_) return failed("the process is ending");
  foundation::RemoveStaleTemporaries(*file, true);
  RemoveKilledRemovals(*file);
  // An unreadable file is replaced rather than trusted.
  Value group = ReadGroup(*file).value_or(Value::NewDictionary());
  // Removals kept earlier come first: they were asked for before this.
  removals = PendingRemovals(*file);
  bool changed = false;
  // What an earlier scrub in place left goes.
  for (const std::string& k : group.dictionary()->keys()) {
    if (IsScrubbedName(k)) changed = group.dictionary()->remove(k) || changed;
  }
  for (const Removal& removal : removals) {
    changed = group.dictionary()->remove(removal.key) || changed;
  }
  for (const std::string& k : removedHereBefore) changed = group.dictionary()->remove(k) || changed;
  auto write = [&](const Value& values) {
    return foundation::WriteFileAtomically(
        *file, values.toJsonText(), fs::perms::owner_read | fs::perms::owner_write, &error);
  };
  // The kept removals go for good before a new value is written: a kill
  // between that write and their unlinks would otherwise let them remove
  // the new value at the next start.
  auto dropKept = [&] {
    if (removals.empty()) return true;
    if (changed && !write(group)) return false;
    changed = false;
    for (const Removal& removal : removals) foundation::RemoveTree(removal.path);
    removals.clear();
    // Flushed, so that a power cut brings back no removal to undo a later
    // login's token.
    return foundation::SyncToDisk(file->parent_path(), &error);
  };
  if (key && value) {
    if (!dropKept()) return failed(error);
    group.dictionary()->set(*key, *value);
    changed = true;
  } else if (key) {
    changed = group.dictionary()->remove(*key) || changed;
  }
  if (changed && !write(group)) {
    const std::string why = error;
    // A new value that could not be written leaves nothing to keep.
    if ((key && value) || removedHereBefore.empty()) return failed(why);
    return failed(why + keep(true));
  }
  if (!dropKept()) return failed(error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = removed_.find(accessGroup); found != removed_.end()) {
      for (const std::string& k : removedHereBefore) found->second.erase(k);
      if (found->second.empty()) removed_.erase(found);
    }
  }
  return true;
}

}  // namespace services
