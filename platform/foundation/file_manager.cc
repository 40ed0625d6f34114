#include "platform/foundation/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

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

// The hook runs outside the lock: one that sleeps (a slow disk) holds up
// only the write it was called for.
bool Allowed(std::string_view stage) {
  std::function<bool(std::string_view)> fault;
  {
    std::lock_guard<std::mutex> lock(FaultMutex());
    if (!Fault()) return true;
    fault = Fault();
  }
  return fault(stage);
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
  // Follows symbolic links that already exist, so a link inside the folder
  // that points out of it is refused too.
  fs::path resolved = fs::weakly_canonical(base / rel, ec);
  if (ec) return std::nullopt;
  if (!StrictlyInside(base, resolved)) return std::nullopt;
  // Named beneath `root` as given: a root reached through a link stays the
  // held data folder's path, and the walks that stop at `root` meet it.
  return (root / rel).lexically_normal();
}

void SetAtomicWriteFaultForTesting(std::function<bool(std::string_view)> fault) {
  std::lock_guard<std::mutex> lock(FaultMutex());
  Fault() = std::move(fault);
}

bool WriteFileAtomically(const fs::path& path, std::string_view data, fs::perms mode,
                         std::string* error) {
  static std::atomic<uint64_t> counter{0};
  std::string leaf, why;
  bool beneath = false;
  // Every step names the file relative to its folder's descriptor, so the
  // rename lands in the folder the temporary file was made in.
  int dir = OpenParentFolder(path, &leaf, &beneath, &why);
  if (dir < 0) return Fail(error, "cannot create " + path.string() + ": " + why);
  const std::string tempLeaf =
      leaf + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  const std::string temp = path.string() + tempLeaf.substr(leaf.size());
  auto failDir = [&](std::string text) {
    ::close(dir);
    return Fail(error, std::move(text));
  };
  if (!Allowed("open")) return failDir("open failed (injected)");
  int fd = ::openat(dir, tempLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  if (fd < 0) return failDir("cannot create " + temp + ": " + Errno());
  auto abandon = [&](std::string text) {
    ::close(fd);
    ::unlinkat(dir, tempLeaf.c_str(), 0);
    return failDir(std::move(text));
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
    ::unlinkat(dir, tempLeaf.c_str(), 0);
    return failDir("close: " + Errno());
  }
  if (!Allowed("rename") || ::renameat(dir, tempLeaf.c_str(), dir, leaf.c_str()) != 0) {
    ::unlinkat(dir, tempLeaf.c_str(), 0);
    return failDir("rename to " + path.string() + " failed");
  }
  // The rename is durable only once its folder is flushed: until then a
  // power cut may bring back the old file, so the caller must not go on.
  int sync = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = sync >= 0 && Allowed("dirsync") && ::fsync(sync) == 0;
  if (sync >= 0) ::close(sync);
  if (!synced) return failDir("cannot flush the folder of " + path.string());
  ::close(dir);
  return true;
}

void RemoveStaleTemporaries(const fs::path& path, bool underWritersLock) {
  std::string leaf, why;
  bool beneath = false;
  int dir = OpenParentFolder(path, &leaf, &beneath, &why);
  if (dir < 0) return;
  int list = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = list >= 0 ? ::fdopendir(list) : nullptr;
  if (!d) {
    if (list >= 0) ::close(list);
    ::close(dir);
    return;
  }
  const std::string prefix = leaf + ".tmp.";
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    // "<pid>.<n>" exactly as the writer names them: decimal digits only.
    const std::string_view rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot > 9 ||
        rest.find_first_not_of("0123456789") != dot ||
        rest.find_first_not_of("0123456789", dot + 1) != std::string_view::npos ||
        dot + 1 == rest.size()) {
      continue;
    }
    const long pid = std::stol(std::string(rest.substr(0, dot)));
    if (pid <= 0) continue;
    // A writer still running may be between its write and its rename,
    // unless it would hold the lock the caller holds.
    if (!underWritersLock && pid != getpid() &&
        (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
      continue;
    }
    stale.emplace_back(name);
  }
  for (const std::string& name : stale) ::unlinkat(dir, name.c_str(), 0);
  ::closedir(d);
  ::close(dir);
}

namespace {

// The folder holding `path`, for the *at calls, closed when it goes.
class ParentFolder {
 public:
  ParentFolder(const fs::path& path, std::string* error) {
    bool beneath = false;
    std::string why;
    fd_ = OpenParentFolder(path, &leaf_, &beneath, &why);
    if (fd_ < 0) Fail(error, path.string() + ": " + why);
  }
  ~ParentFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  ParentFolder(const ParentFolder&) = delete;
  ParentFolder& operator=(const ParentFolder&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const char* leaf() const { return leaf_.c_str(); }

 private:
  int fd_ = -1;
  std::string leaf_;
};

std::mutex& MountHookMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<void(const fs::path&, bool, MountIdentity*)>& MountHook() {
  static auto* hook = new std::function<void(const fs::path&, bool, MountIdentity*)>();
  return *hook;
}

// The mount of `name` in `dir` (of `dir` itself for ""), `path` naming it
// for the test hook. errno on failure.
std::optional<MountIdentity> MountAt(int dir, const char* name, const fs::path& path,
                                     bool* folder = nullptr) {
  MountIdentity mount;
  const int flags = AT_SYMLINK_NOFOLLOW | (*name ? 0 : AT_EMPTY_PATH);
  struct statx stx {};
  bool isFolder = false;
  if (::statx(dir, name, flags, STATX_TYPE | STATX_MNT_ID, &stx) == 0) {
    mount.device = ::makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (stx.stx_mask & STATX_MNT_ID) mount.id = stx.stx_mnt_id;
    isFolder = S_ISDIR(stx.stx_mode);
  } else {
    // No statx (an old kernel, or a sandbox that filters it): the device.
    struct stat st {};
    if ((errno != ENOSYS && errno != EPERM) || ::fstatat(dir, name, &st, flags) != 0) {
      return std::nullopt;
    }
    mount.device = st.st_dev;
    isFolder = S_ISDIR(st.st_mode);
  }
  if (folder) *folder = isFolder;
  std::lock_guard<std::mutex> lock(MountHookMutex());
  if (MountHook()) MountHook()(path, isFolder, &mount);
  return mount;
}

// Removes `name` (at `path`) in `dir`, a folder with all it holds, while it
// is on `mount`: a folder on another is left whole and named in
// `*mountPoint`. A link is removed itself. Deeper than `depth` folders is
// refused.
bool RemoveAt(int dir, const char* name, const fs::path& path, const MountIdentity& mount,
              int depth, fs::path* mountPoint) {
  if (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) return true;
  if ((errno != EISDIR && errno != EPERM) || depth == 0) return false;
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::optional<MountIdentity> here = MountAt(fd, "", path);
  if (!here || !(*here == mount)) {
    if (here && mountPoint->empty()) *mountPoint = path;
    ::close(fd);
    errno = EXDEV;
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool ok = true;
  for (const std::string& n : names) {
    ok = RemoveAt(::dirfd(d), n.c_str(), path / n, mount, depth - 1, mountPoint) && ok;
  }
  ::closedir(d);
  return ok && (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

// The first folder at or below `name` in `dir` on another mount than
// `mount`.
std::optional<fs::path> MountPointAt(int dir, const char* name, const fs::path& path,
                                     const MountIdentity& mount, int depth) {
  bool folder = false;
  std::optional<MountIdentity> here = MountAt(dir, name, path, &folder);
  if (!here || !folder) return std::nullopt;
  if (!(*here == mount)) return path;
  if (depth == 0) return std::nullopt;
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      names.emplace_back(n);
    }
  }
  std::optional<fs::path> found;
  for (const std::string& n : names) {
    if ((found = MountPointAt(::dirfd(d), n.c_str(), path / n, mount, depth - 1))) break;
  }
  ::closedir(d);
  return found;
}

}  // namespace

namespace {

std::atomic<int64_t> writersLockWaitMs{60000};

// flock(LOCK_EX) of `fd`, waiting in the kernel for at most `bound`. The
// wait runs on a thread of its own with a duplicate of the descriptor (the
// lock belongs to the open file both share), so a holder that never lets go
// parks that thread, not the caller: once the caller has closed its
// descriptor, the thread's close lets the lock go again. errno on failure.
bool LockWithin(int fd, std::chrono::milliseconds bound) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK && errno != EINTR) return false;
  const int waitFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (waitFd < 0) return false;
  struct Wait {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int error = 0;
  };
  auto wait = std::make_shared<Wait>();
  std::thread([wait, waitFd] {
    int rc;
    while ((rc = ::flock(waitFd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    const int error = rc == 0 ? 0 : errno;
    ::close(waitFd);
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->finished = true;
    wait->error = error;
    wait->done.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(wait->mutex);
  if (!wait->done.wait_for(lock, bound, [&] { return wait->finished; })) {
    errno = EWOULDBLOCK;
    return false;
  }
  errno = wait->error;
  return wait->error == 0;
}

bool IsPrivateLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & 077);
}

// Puts right what stands at the lock file's place in `dir` when it is the
// user's own but of the wrong mode (a restore that did not keep modes) or
// kind (a FIFO, a folder, a link), so that writers do not fail for good:
// only in a folder that group and others cannot open, so nobody else can
// hold a lock there. A regular file keeps its inode (a writer may hold it)
// and only has its mode set; anything else is replaced, under a lock of
// the folder, so that two writers mending it at once never lock two files.
// Nothing is followed; another owner's file is refused.
bool MendLockFile(int dir, const char* leaf, int openError, std::string* why) {
  struct stat folder {}, st {};
  if (::fstat(dir, &folder) != 0 || folder.st_uid != ::geteuid() || (folder.st_mode & 077)) {
    *why = "is not this user's own private file";
    return false;
  }
  if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *why = errno == ENOENT ? "vanished" : Errno();
    return errno == ENOENT;  // made again by the next open
  }
  if (st.st_uid != ::geteuid()) {
    *why = "is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
    return false;
  }
  if (IsPrivateLockFile(st)) {
    // Nothing to mend: the folder or the disk refuses the open (read-only).
    *why = "cannot be opened for writing: " + std::string(std::strerror(openError));
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    // chmod through the descriptor of the inode just checked.
    int file = ::openat(dir, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat again {};
    bool ok = file >= 0 && ::fstat(file, &again) == 0 && again.st_ino == st.st_ino &&
              again.st_dev == st.st_dev && S_ISREG(again.st_mode) &&
              ::chmod(("/proc/self/fd/" + std::to_string(file)).c_str(), 0600) == 0;
    if (!ok) {
      *why = openError ? "cannot be opened for writing: " + std::string(std::strerror(openError)) +
                             ", nor have its mode set: " + Errno()
                       : "cannot set its mode: " + Errno();
    }
    if (file >= 0) ::close(file);
    return ok;
  }
  int lockable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lockable < 0 || !LockWithin(lockable, std::chrono::milliseconds(writersLockWaitMs.load()))) {
    *why = "cannot lock its folder to replace it: " + Errno();
    if (lockable >= 0) ::close(lockable);
    return false;
  }
  bool ok = true;
  // Under the folder's lock the entry changes only by this writer's hand.
  if (::fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !IsPrivateLockFile(st)) {
    if (st.st_uid != ::geteuid()) {
      *why = "is owned by uid " + std::to_string(st.st_uid) + ", not by this user";
      ok = false;
    } else if (::unlinkat(dir, leaf, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      *why = "cannot replace it: " + Errno();
      ok = false;
    }
  }
  if (ok) {
    int fd = ::openat(dir, leaf, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  ::close(lockable);
  return ok;
}

}  // namespace

void SetWritersLockWaitForTesting(std::chrono::milliseconds bound) {
  writersLockWaitMs = bound.count();
}

int OpenLockFile(const fs::path& path, std::string* error) {
  ParentFolder dir(path, error);
  if (!dir.ok()) return -1;
  for (bool mended = false;; mended = true) {
    int fd = ::openat(dir.fd(), dir.leaf(),
                      O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && IsPrivateLockFile(st)) return fd;
    const int saved = fd < 0 ? errno : 0;
    if (fd >= 0) ::close(fd);
    std::string why;
    if (mended || !MendLockFile(dir.fd(), dir.leaf(), saved, &why)) {
      if (why.empty()) {
        why = fd < 0 ? "cannot be opened for writing: " + std::string(std::strerror(saved))
                     : "is not this user's own private file";
      }
      Fail(error, path.string() + " " + why);
      return -1;
    }
  }
}

bool WritersLock::acquire(const fs::path& lockFile, std::string* error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = OpenLockFile(lockFile, error);
  if (fd_ < 0) return false;
  if (!LockWithin(fd_, std::chrono::milliseconds(writersLockWaitMs.load()))) {
    *error = "cannot lock its folder: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

bool WritersLock::tryAcquire(const fs::path& lockFile, std::string* error, bool* busy) {
  *busy = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = OpenLockFile(lockFile, error);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  *busy = errno == EWOULDBLOCK;
  *error = "cannot lock its folder: " + std::string(std::strerror(errno));
  ::close(fd_);
  fd_ = -1;
  return false;
}

WritersLock::~WritersLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the lock
}

std::optional<MountIdentity> MountOf(const fs::path& path, std::string* error) {
  ParentFolder dir(path, error);
  if (!dir.ok()) return std::nullopt;
  std::optional<MountIdentity> mount = MountAt(dir.fd(), dir.leaf(), path);
  if (!mount) Fail(error, "cannot look at " + path.string() + ": " + Errno());
  return mount;
}

void SetMountHookForTesting(std::function<void(const fs::path&, bool, MountIdentity*)> hook) {
  std::lock_guard<std::mutex> lock(MountHookMutex());
  MountHook() = std::move(hook);
}

std::optional<fs::path> FindMountPoint(const fs::path& tree) {
  ParentFolder dir(tree, nullptr);
  if (!dir.ok()) return std::nullopt;
  std::optional<MountIdentity> above = MountAt(dir.fd(), "", tree.parent_path());
  if (!above) return std::nullopt;
  return MountPointAt(dir.fd(), dir.leaf(), tree, *above, 64);
}

bool RemoveTree(const fs::path& path, std::string* error) {
  ParentFolder dir(path, error);
  if (!dir.ok()) return errno == ENOENT;
  // The mount of the folder above: a tree that is a mount point itself is
  // not emptied either.
  std::optional<MountIdentity> mount = MountAt(dir.fd(), "", path.parent_path());
  if (!mount) return Fail(error, "cannot look at the folder of " + path.string() + ": " + Errno());
  fs::path mountPoint;
  if (RemoveAt(dir.fd(), dir.leaf(), path, *mount, 64, &mountPoint)) return true;
  if (!mountPoint.empty()) {
    return Fail(error, "cannot remove " + path.string() + ": " + mountPoint.string() +
                           " is a mount point; nothing on it is removed");
  }
  return Fail(error, "cannot remove " + path.string() + ": " + Errno());
}

bool RenameItem(const fs::path& from, const fs::path& to, std::string* error) {
  ParentFolder source(from, error), target(to, error);
  if (!source.ok() || !target.ok()) return false;
  if (::renameat(source.fd(), source.leaf(), target.fd(), target.leaf()) == 0) return true;
  return Fail(error, "cannot move " + from.string() + " to " + to.string() + ": " + Errno());
}

bool MakeFolders(const fs::path& folder, std::string* error) {
  struct stat st {};
  if (ExistsNoFollow(folder, &st)) {
    if (S_ISDIR(st.st_mode)) return true;
    return Fail(error, "cannot make the folder " + folder.string() + ": not a folder");
  }
  const fs::path parent = folder.lexically_normal().parent_path();
  if (parent != folder && !parent.empty() && !MakeFolders(parent, error)) return false;
  ParentFolder dir(folder, error);
  if (!dir.ok()) return false;
  if (::mkdirat(dir.fd(), dir.leaf(), 0700) == 0 || errno == EEXIST) {
    if (ExistsNoFollow(folder, &st) && S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
  }
  return Fail(error, "cannot make the folder " + folder.string() + ": " + Errno());
}

bool OverwriteInPlace(const fs::path& path, size_t offset, std::string_view data,
                      std::string* error) {
  ParentFolder dir(path, error);
  if (!dir.ok()) return false;
  if (!Allowed("overwrite")) return Fail(error, "overwrite failed (injected)");
  int fd = ::openat(dir.fd(), dir.leaf(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(error, "cannot open " + path.string() + ": " + Errno());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<uint64_t>(st.st_size) < offset + data.size()) {
    ::close(fd);
    return Fail(error, "cannot overwrite " + path.string() + " in place");
  }
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = Errno();
      ::close(fd);
      return Fail(error, "cannot overwrite " + path.string() + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced || Fail(error, "cannot flush " + path.string());
}

bool SyncToDisk(const fs::path& path, std::string* error) {
  ParentFolder dir(path, error);
  int fd = dir.ok() ? ::openat(dir.fd(), dir.leaf(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!ok && dir.ok()) Fail(error, "cannot flush " + path.string() + ": " + std::strerror(saved));
  return ok;
}

bool ExistsNoFollow(const fs::path& path, struct stat* st) {
  struct stat ignored {};
  bool beneath = false;
  return StatNoFollow(path, st ? st : &ignored, &beneath, nullptr);
}

namespace {

// Reads the whole of a regular file through its descriptor. Opening with
// O_NONBLOCK returns at once for a FIFO, which fstat then refuses.
std::optional<std::string> ReadChecked(const fs::path& path, bool ownFile, size_t maxBytes,
                                       std::string* error) {
  std::string leaf, why;
  bool beneath = false;
  int dir = OpenParentFolder(path, &leaf, &beneath, &why);
  if (dir < 0) {
    Fail(error, "cannot open " + path.string() + ": " + why);
    return std::nullopt;
  }
  ownFile = ownFile || beneath;
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (ownFile ? O_NOFOLLOW : 0);
  int fd = ::openat(dir, leaf.c_str(), flags);
  int saved = errno;
  ::close(dir);
  if (fd < 0) {
    Fail(error, saved == ELOOP ? path.string() + " is a symbolic link"
                               : "cannot open " + path.string() + ": " + std::strerror(saved));
    return std::nullopt;
  }
  auto refuse = [&](std::string text) -> std::optional<std::string> {
    ::close(fd);
    Fail(error, std::move(text));
    return std::nullopt;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse("cannot read " + path.string() + ": " + Errno());
  if (S_ISDIR(st.st_mode)) return refuse("is a directory: " + path.string());
  if (!S_ISREG(st.st_mode)) return refuse(path.string() + " is not a regular file");
  if (ownFile && st.st_uid != geteuid()) return refuse(path.string() + " is not owned by this user");
  if (ownFile && (st.st_mode & 022)) return refuse(path.string() + " is writable by others");
  const auto tooLarge = [&] {
    return refuse(path.string() + " is larger than " + std::to_string(maxBytes) + " bytes");
  };
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
  // The size is a hint only (files in /proc show 0, and a file may grow).
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse("cannot read " + path.string() + ": " + Errno());
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - out.size()) return tooLarge();
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<std::string> ReadFile(const fs::path& path, std::string* error, size_t maxBytes) {
  return ReadChecked(path, false, maxBytes, error);
}

std::optional<std::string> ReadOwnFile(const fs::path& path, size_t maxBytes, std::string* error) {
  return ReadChecked(path, true, maxBytes, error);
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
  bool beneath = false;
  if (!StatNoFollow(folder, &st, &beneath, error)) return false;
  if (!OwnFolderStat(st, folder, privacy, error)) return false;
  // Inside the held folder the walk to it checked the folders above.
  if (beneath) return true;
  int parent = OpenParentChecked(folder, error);
  if (parent < 0) return false;
  ::close(parent);
  return true;
}

bool MakeOwnFolder(const fs::path& folder, FolderPrivacy privacy, std::string* error) {
  if (folder.empty()) return Fail(error, "no storage folder (no home folder)");
  struct stat st {};
  bool beneath = false;
  std::string absent;
  if (!StatNoFollow(folder, &st, &beneath, &absent) && errno == ENOENT) {
    std::string leaf;
    int dir = beneath ? OpenParentFolder(folder, &leaf, &beneath, error) : -1;
    if (beneath) {
      if (dir < 0) return false;
      int rc = ::mkdirat(dir, leaf.c_str(), 0700);
      int saved = errno;
      ::close(dir);
      if (rc != 0 && saved != EEXIST) {
        return Fail(error, "cannot create " + folder.string() + ": " + std::strerror(saved));
      }
    } else {
      // The missing parents too are 0700 whatever the umask: the check
      // below refuses a group-writable one (umask 002), even one made here.
      // Links on the way are followed, as the check follows the user's own.
      std::vector<fs::path> missing = {folder};
      struct stat above {};
      for (fs::path p = folder.parent_path();
           p.has_relative_path() && ::stat(p.c_str(), &above) != 0 && errno == ENOENT;
           p = p.parent_path()) {
        missing.push_back(p);
      }
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
          return Fail(error, "cannot create " + it->string() + ": " + Errno());
        }
      }
    }
  }
  return CheckOwnFolder(folder, privacy, error);
}

bool CheckOwnFile(const fs::path& file, std::string* error) {
  struct stat st {};
  bool beneath = false;
  if (!StatNoFollow(file, &st, &beneath, error)) return false;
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
