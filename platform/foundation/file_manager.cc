#include "platform/foundation/file_manager.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace foundation {
namespace fs = std::filesystem;
namespace {

std::mutex& FaultMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<bool(std::string_view)>& Fault() {
  static auto* f = new std::function<bool(std::string_view)>();
  return *f;
}

bool Allowed(std::string_view stage) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  return !Fault() || Fault()(stage);
}

bool Fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

bool Fail(std::string* error, const std::error_code& ec) { return Fail(error, ec.message()); }

std::string Errno() { return std::strerror(errno); }

// Never a shared or relative folder: without a home there is none.
fs::path DefaultCaches() {
  if (auto v = AbsoluteEnvironmentFolder("XDG_CACHE_HOME")) return *v / "corvane";
  if (auto home = HomeFolder()) return *home / ".cache" / "corvane";
  return {};
}

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Normalised, without the empty last element "a/b/" or "a/b/." leave: for a
// path that does not exist yet, weakly_canonical keeps the slash.
fs::path Normalised(const fs::path& p) {
  fs::path n = p.lexically_normal();
  return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
}

// True when `inner` lies strictly below `outer`.
bool StrictlyInside(const fs::path& outerPath, const fs::path& innerPath) {
  fs::path outer = Normalised(outerPath), inner = Normalised(innerPath);
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

}  // namespace

std::optional<fs::path> ResolveInside(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path joined = base / rel;
  // Follows symbolic links that already exist, so a link inside the folder
  // that points out of it is refused too.
  fs::path resolved = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  if (!StrictlyInside(base, resolved)) return std::nullopt;
  return joined.lexically_normal();
}

void SetAtomicWriteFaultForTesting(std::function<bool(std::string_view)> fault) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  Fault() = std::move(fault);
}

bool WriteFileAtomically(const fs::path& path, std::string_view data, fs::perms mode,
                         std::string* error) {
  static std::atomic<uint64_t> counter{0};
  fs::path temp = path;
  temp += ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  if (!Allowed("open")) return Fail(error, "open failed (injected)");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return Fail(error, "cannot create " + temp.string() + ": " + Errno());
  auto abandon = [&](std::string text) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(error, std::move(text));
  };
  // The umask may have narrowed the mode; set exactly what was asked.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon("chmod: " + Errno());
  size_t toWrite = data.size();
  bool injected = !Allowed("write");
  if (injected) toWrite /= 2;
  for (size_t done = 0; done < toWrite;) {
    ssize_t n = ::write(fd, data.data() + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("write: " + Errno());
    done += static_cast<size_t>(n);
  }
  if (injected) return abandon("write failed (injected)");
  if (!Allowed("fsync") || ::fsync(fd) != 0) return abandon("fsync failed");
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return Fail(error, "close: " + Errno());
  }
  if (!Allowed("rename") || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return Fail(error, "rename to " + path.string() + " failed");
  }
  // Make the rename itself durable.
  int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::optional<std::string> ReadFile(const fs::path& path, std::string* error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    Fail(error, "is a directory: " + path.string());
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail(error, "cannot open " + path.string());
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    Fail(error, "cannot read " + path.string());
    return std::nullopt;
  }
  return out.str();
}

std::optional<fs::path> AbsoluteEnvironmentFolder(const char* name) {
  const char* v = std::getenv(name);
  if (!v || *v != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> HomeFolder() {
  if (auto home = AbsoluteEnvironmentFolder("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return fs::path(found->pw_dir);
}

bool CheckOwnFolder(const fs::path& folder, FolderPrivacy privacy, std::string* error) {
  if (folder.empty()) return Fail(error, "no storage folder (no home folder)");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Fail(error, folder.string() + ": " + Errno());
  if (S_ISLNK(st.st_mode)) return Fail(error, folder.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Fail(error, folder.string() + " is not a folder");
  if (st.st_uid != geteuid()) {
    return Fail(error, folder.string() + " is owned by uid " + std::to_string(st.st_uid) +
                           ", not by this user");
  }
  const mode_t forbidden = privacy == FolderPrivacy::kOwnerOnly ? 077 : 022;
  if (st.st_mode & forbidden) {
    return Fail(error, folder.string() + " has mode " + OctalMode(st.st_mode) +
                           (privacy == FolderPrivacy::kOwnerOnly
                                ? " (must give group and others nothing)"
                                : " (must not be writable by group or others)"));
  }
  return true;
}

bool MakeOwnFolder(const fs::path& folder, FolderPrivacy privacy, std::string* error) {
  if (folder.empty()) return Fail(error, "no storage folder (no home folder)");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (ec) return Fail(error, "cannot create " + folder.parent_path().string() + ": " + ec.message());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(error, "cannot create " + folder.string() + ": " + Errno());
    }
  }
  return CheckOwnFolder(folder, privacy, error);
}

bool CheckOwnFile(const fs::path& file, std::string* error) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Fail(error, file.string() + ": " + Errno());
  if (!S_ISREG(st.st_mode)) return Fail(error, file.string() + " is not a regular file");
  if (st.st_uid != geteuid()) return Fail(error, file.string() + " is not owned by this user");
  if (st.st_mode & 022) return Fail(error, file.string() + " is writable by others");
  return true;
}

FileManager& FileManager::Default() {
  static auto* manager = new FileManager();
  return *manager;
}

fs::path FileManager::cachesDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return caches_.empty() ? DefaultCaches() : caches_;
}

std::optional<fs::path> FileManager::ownCachesDirectory(std::string* error) const {
  fs::path caches = cachesDirectory();
  if (!MakeOwnFolder(caches, FolderPrivacy::kNoOthersWrite, error)) return std::nullopt;
  return caches;
}

fs::path FileManager::temporaryDirectory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return temporary_.empty() ? fs::temp_directory_path() : temporary_;
}

void FileManager::setCachesDirectory(fs::path path) {
  std::lock_guard<std::mutex> lock(mutex_);
  caches_ = std::move(path);
}

void FileManager::setTemporaryDirectory(fs::path path) {
  std::lock_guard<std::mutex> lock(mutex_);
  temporary_ = std::move(path);
}

bool FileManager::fileExists(const fs::path& path, bool* isDirectory) const {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return false;
  if (isDirectory) *isDirectory = fs::is_directory(st);
  return true;
}

bool FileManager::createDirectory(const fs::path& path, bool withIntermediates,
                                  std::string* error) const {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    if (withIntermediates) return true;
    return Fail(error, "file exists: " + path.string());
  }
  if (withIntermediates) {
    fs::create_directories(path, ec);
  } else {
    fs::create_directory(path, ec);
  }
  return ec ? Fail(error, ec) : true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectory(const fs::path& path,
                                                                         std::string* error) const {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) {
    Fail(error, ec);
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool FileManager::copyItem(const fs::path& from, const fs::path& to, std::string* error) const {
  std::error_code ec;
  if (!fs::exists(from, ec)) return Fail(error, "no such file: " + from.string());
  if (fs::exists(fs::symlink_status(to, ec))) return Fail(error, "file exists: " + to.string());
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return ec ? Fail(error, ec) : true;
}

bool FileManager::moveItem(const fs::path& from, const fs::path& to, std::string* error) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(from, ec))) return Fail(error, "no such file: " + from.string());
  if (fs::exists(fs::symlink_status(to, ec))) return Fail(error, "file exists: " + to.string());
  fs::rename(from, to, ec);
  return ec ? Fail(error, ec) : true;
}

bool FileManager::removeItem(const fs::path& path, std::string* error) const {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return Fail(error, "no such file: " + path.string());
  fs::remove_all(path, ec);
  return ec ? Fail(error, ec) : true;
}

bool FileManager::writeAtomically(const fs::path& path, std::string_view data,
                                  std::string* error) const {
  return WriteFileAtomically(path, data, fs::perms::owner_read | fs::perms::owner_write, error);
}

std::optional<std::string> FileManager::contents(const fs::path& path, std::string* error) const {
  return ReadFile(path, error);
}

}  // namespace foundation
