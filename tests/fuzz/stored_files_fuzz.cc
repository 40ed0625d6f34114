// What the app reads back from its data folder at start, written there by
// anyone with the user's rights: the standard defaults file, and the names
// beside it (temporary copies a killed write may have left). The first
// byte picks which, and for the defaults what stands in the file's place;
// the rest is the file's bytes, or names one per line.
//
// Defaults: the store opens on any bytes; it holds exactly the keys of a
// JSON object the bytes are, none otherwise; a write then keeps every key
// it held and adds its own. Anything else in the file's place (a link to
// those bytes inside the folder or outside it, a link to itself, a FIFO, a
// folder, a sparse file past the reader's bound) is an empty store whose
// writes fail, and stays as it was. Names: only
// "standard.json.tmp.<pid>.<n>" (decimal digits) of this process or of no
// running process is removed, nothing else.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/value.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;
using foundation::UserDefaults;
using foundation::Value;

constexpr std::string_view kFile = "standard.json";

// A fresh, empty folder of the user's own for each input (tmpfs where there
// is one: no flushes to wait for).
fs::path& Top() {
  static fs::path top;
  return top;
}

fs::path Folder() {
  if (Top().empty()) {
    char shm[] = "/dev/shm/corvane-stored-files-XXXXXX";
    char tmp[] = "/tmp/corvane-stored-files-XXXXXX";
    const char* made = mkdtemp(shm);
    if (!made) made = mkdtemp(tmp);
    FUZZ_CHECK(made != nullptr);
    Top() = made;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Top(), ec);
    });
  }
  const fs::path folder = Top() / "defaults";
  std::error_code ec;
  fs::remove_all(folder, ec);
  FUZZ_CHECK(foundation::MakeOwnFolder(folder, foundation::FolderPrivacy::kNoOthersWrite));
  return folder;
}

std::set<std::string> KeysOf(const foundation::Dictionary& d) {
  std::set<std::string> keys;
  for (const auto& [key, value] : d) keys.insert(key);
  return keys;
}

std::set<std::string> KeysOf(const UserDefaults& store, const std::set<std::string>& asked) {
  std::set<std::string> keys;
  for (const std::string& key : asked) {
    if (store.object(key)) keys.insert(key);
  }
  return keys;
}

std::set<std::string> KeysOf(std::string_view bytes) {
  std::optional<Value> parsed = Value::ParseJson(bytes);
  if (!parsed || !parsed->isDictionary()) return {};
  return KeysOf(*parsed->dictionary());
}

constexpr auto kOwnFile = fs::perms::owner_read | fs::perms::owner_write;

enum class Kind { kFile, kPastTheBound, kLinkInside, kLinkOutside, kLoop, kFifo, kFolder, kCount };

// What stands at `path`, compared before and after: its kind, and a link's
// target or a file's size.
std::string Describe(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  std::string text = std::to_string(static_cast<int>(status.type()));
  if (fs::is_symlink(status)) text += " -> " + fs::read_symlink(path, ec).string();
  if (fs::is_regular_file(status)) text += " " + std::to_string(fs::file_size(path, ec));
  return text;
}

// Anything but the user's own regular file within the bound: no keys, and
// every write refused, so nothing is followed, waited on or read whole.
void Refused(Kind kind, std::string_view bytes) {
  const fs::path folder = Folder();
  const fs::path file = folder / kFile;
  const fs::path inside = folder / "inside.json";
  const fs::path outside = Top() / "outside.json";
  FUZZ_CHECK(foundation::WriteFileAtomically(inside, bytes, kOwnFile));
  FUZZ_CHECK(foundation::WriteFileAtomically(outside, bytes, kOwnFile));
  switch (kind) {
    case Kind::kPastTheBound:
      FUZZ_CHECK(foundation::WriteFileAtomically(file, bytes, kOwnFile));
      // Sparse: only the input's bytes take room.
      FUZZ_CHECK(::truncate(file.c_str(), static_cast<off_t>(foundation::JsonOptions::kDefaultMaxBytes +
                                                             1 + bytes.size())) == 0);
      break;
    case Kind::kLinkInside: fs::create_symlink(inside.filename(), file); break;
    case Kind::kLinkOutside: fs::create_symlink(outside, file); break;
    case Kind::kLoop: fs::create_symlink(kFile, file); break;
    case Kind::kFifo: FUZZ_CHECK(::mkfifo(file.c_str(), 0600) == 0); break;
    case Kind::kFolder: fs::create_directory(file); break;
    default: FUZZ_CHECK(false);
  }
  const std::string before = Describe(file);
  const std::set<std::string> keys = KeysOf(bytes);

  UserDefaults store(file);
  FUZZ_CHECK(KeysOf(store, keys).empty());
  FUZZ_CHECK(!store.set("fuzz-written", 1));
  FUZZ_CHECK(!store.object("fuzz-written"));
  UserDefaults again(file);
  FUZZ_CHECK(KeysOf(again, keys).empty());
  FUZZ_CHECK(Describe(file) == before);
  FUZZ_CHECK(foundation::ReadFile(inside) == std::string(bytes));
  FUZZ_CHECK(foundation::ReadFile(outside) == std::string(bytes));
}

void Defaults(Kind kind, std::string_view bytes) {
  if (kind != Kind::kFile) return Refused(kind, bytes);
  const fs::path file = Folder() / kFile;
  FUZZ_CHECK(foundation::WriteFileAtomically(file, bytes, kOwnFile));
  std::set<std::string> keys = KeysOf(bytes);

  UserDefaults store(file);
  FUZZ_CHECK(KeysOf(store, keys) == keys);
  FUZZ_CHECK(store.set("fuzz-written", 1));
  keys.insert("fuzz-written");
  UserDefaults again(file);
  FUZZ_CHECK(KeysOf(again, keys) == keys);
  std::optional<std::string> text = foundation::ReadFile(file);
  FUZZ_CHECK(text.has_value());
  std::optional<Value> written = Value::ParseJson(*text);
  FUZZ_CHECK(written && written->isDictionary() && KeysOf(*written->dictionary()) == keys);
}

// The rule, stated apart from the code that applies it.
bool Stale(std::string_view name) {
  const std::string prefix = std::string(kFile) + ".tmp.";
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > 9 || dot + 1 == rest.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i != dot && (rest[i] < '0' || rest[i] > '9')) return false;
  }
  const long pid = std::stol(std::string(rest.substr(0, dot)));
  if (pid <= 0) return false;
  if (pid == getpid()) return true;
  return !fs::exists("/proc/" + std::to_string(pid));
}

void Names(std::string_view bytes) {
  const fs::path folder = Folder();
  std::set<std::string> planted;
  while (!bytes.empty()) {
    const size_t end = std::min(bytes.find('\n'), bytes.size());
    std::string name(bytes.substr(0, end));
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
        name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
      continue;
    }
    if (foundation::WriteFileAtomically(folder / name, "{}", kOwnFile)) {
      planted.insert(name);
    }
  }
  foundation::RemoveStaleTemporaries(folder / kFile);
  for (const std::string& name : planted) {
    FUZZ_CHECK(fs::exists(fs::symlink_status(folder / name)) == !Stale(name));
  }
}

}  // namespace

CORVANE_FUZZ_TARGET(stored_files) {
  if (size == 0) return;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Defaults(static_cast<Kind>(data[0] / 2 % static_cast<int>(Kind::kCount)), rest);
  } else {
    Names(rest);
  }
}
