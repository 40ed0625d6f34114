/*
 * Keeps one data folder from being swapped or reached through other users' links. A folder is held
 * once its chain of parents has been walked by descriptor from "/", each owned by root or this
 * user and not writable by others unless sticky, and the folder itself is this user's; the
 * process-wide Held record then keeps an O_PATH descriptor to it. Lookups beneath the held folder
 * start from that descriptor and open each component without following links, while a recorded
 * path with no descriptor refuses everything beneath it. Paths outside the folder are opened or
 * stat'ed in the ordinary way.
 */
#include "platform/foundation/data_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace foundation {
namespace fs = std::filesystem;
namespace {

// Leaves errno as the failed call set it, for callers that tell absence.
bool Fail(std::string* error, std::string text) {
  const int saved = errno;
  if (error) *error = std::move(text);
  errno = saved;
  return false;
}

int FailFd(std::string* error, std::string text) {
  Fail(error, std::move(text));
  return -1;
}

std::string Errno() { return std::strerror(errno); }

std::string OctalMode(mode_t mode) {
  char text[8];
  // Keeps permission and special bits only: a folder mode 040755 prints as "0755".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Normalised, without the empty last element "a/b/" or "a/b/." leave: for a
// path that does not exist yet, weakly_canonical keeps the slash.
fs::path Normalised(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Example: "a/b/" normalises to "a/b/" with an empty filename and becomes "a/b"; "/" has no
  // relative part and stays "/".
  return n.has_filename() || !n.has_relative_path() ? n : n.parent_path();
}

fs::path Absolute(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // If the current folder cannot be found, the path is only normalised and may stay relative.
  return Normalised(ec ? p : a);
}

struct Held {
  std::mutex mutex;
  fs::path path;  // empty: none held
  int fd = -1;    // -1 with a path: refused
  // Test hook that HoldDataFolder runs after its checks pass, outside the mutex.
  std::function<void(const fs::path&)> hook;
};

Held& GetHeld() {
  static auto* h = new Held();
  return *h;
}

// Opens each component of `relative` beneath `start` (not closed here) as a
// folder, without following links, each passing SafeFolderAbove. `shown`
// names the folder `start` is, for the reasons.
int WalkFolders(int start, const fs::path& relative, fs::path shown, std::string* error) {
  // A fresh descriptor of the same folder ("." beneath it). ThreadSanitizer
  // follows neither openat nor F_DUPFD: a number libuv closed by a raw
  // system call keeps libuv's record there (see ThreadedEventLoop and
  // tests/tsan.supp).
  int fd = ::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailFd(error, shown.string() + ": " + Errno());
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    shown /= part;
    // Neither a link nor a non-folder can be opened here, and both failures get the same message.
    int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) {
      return FailFd(error, shown.string() + (errno == ELOOP || errno == ENOTDIR
                                                 ? " is not a folder (or is a symbolic link)"
                                                 : ": " + Errno()));
    }
    struct stat st {};
    // Every folder below the start must also pass SafeFolderAbove, so one writable by others stops
    // the walk.
    if (::fstat(next, &st) != 0 || !SafeFolderAbove(st, shown, error)) {
      ::close(next);
      return -1;
    }
    fd = next;
  }
  // The caller owns the returned descriptor; with no components it is the fresh copy of start.
  return fd;
}

}  // namespace

bool SafeFolderAbove(const struct stat& st, const fs::path& name, std::string* error) {
  // Example: a folder owned by another uid fails, while a root-owned one passes.
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Fail(error, name.string() + " is owned by uid " + std::to_string(st.st_uid) +
                           ", neither root nor this user");
  }
  // Group or other write is allowed only with the sticky bit: 01777 passes, 0775 fails.
  if ((st.st_mode & 022) && !(st.st_mode & S_ISVTX)) {
    return Fail(error, name.string() + " has mode " + OctalMode(st.st_mode) +
                           " (writable by others, not sticky)");
  }
  return true;
}

bool OwnFolderStat(const struct stat& st, const fs::path& name, FolderPrivacy privacy,
                   std::string* error) {
  // A link shows up only when the stat came from a call that does not follow links, such as
  // HoldDataFolder's O_NOFOLLOW descriptor.
  if (S_ISLNK(st.st_mode)) return Fail(error, name.string() + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Fail(error, name.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) {
    return Fail(error, name.string() + " is owned by uid " + std::to_string(st.st_uid) +
                           ", not by this user");
  }
  // Example: 0750 passes kNoOthersWrite but fails kOwnerOnly, since 077 also catches the group's
  // read and execute bits.
  const mode_t forbidden = privacy == FolderPrivacy::kOwnerOnly ? 077 : 022;
  if (st.st_mode & forbidden) {
    return Fail(error, name.string() + " has mode " + OctalMode(st.st_mode) +
                           (privacy == FolderPrivacy::kOwnerOnly
                                ? " (must give group and others nothing)"
                                : " (must not be writable by group or others)"));
  }
  return true;
}

bool StrictlyInside(const fs::path& outerPath, const fs::path& innerPath) {
  fs::path outer = Normalised(outerPath), inner = Normalised(innerPath);
  auto o = outer.begin(), i = inner.begin();
  // Compares whole components, so "/a/bc" is not inside "/a/b"; links are not resolved.
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  // Equal paths give false: the inner path needs at least one more component.
  return i != inner.end();
}

int OpenParentChecked(const fs::path& path, std::string* error) {
  // Made absolute first, so a relative path still yields a parent to walk from "/".
  return OpenFolderAsGiven(Absolute(path).parent_path(), error);
}

int OpenFolderAsGiven(const fs::path& folder, std::string* error) {
  // Every step starts from "/", so no part of the path is taken from the current folder unchecked.
  int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return FailFd(error, "/: " + Errno());
  struct stat st {};
  if (::fstat(root, &st) != 0 || !SafeFolderAbove(st, "/", error)) {
    ::close(root);
    return -1;
  }
  // The folders open so far, "/" first; ".." steps back along them.
  std::vector<std::pair<int, fs::path>> open = {{root, "/"}};
  auto fail = [&](std::string text) {
    for (const auto& entry : open) ::close(entry.first);
    return FailFd(error, std::move(text));
  };
  std::deque<std::string> pending;
  for (const fs::path& part : folder.relative_path()) pending.push_back(part.string());
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." steps back to the folder actually opened before, not the textual parent; at "/" it
      // stays there.
      if (open.size() > 1) {
        ::close(open.back().first);
        open.pop_back();
      }
      continue;
    }
    const fs::path shown = open.back().second / part;
    // O_PATH with O_NOFOLLOW opens a link itself, so it can be checked and resolved here instead
    // of by the kernel.
    int next = ::openat(open.back().first, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(shown.string() + ": " + Errno());
    if (::fstat(next, &st) != 0) {
      ::close(next);
      return fail(shown.string() + ": " + Errno());
    }
    if (S_ISLNK(st.st_mode)) {
      // Whoever owns a link can point it elsewhere at any time.
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        ::close(next);
        return fail(shown.string() + " is a symbolic link owned by uid " +
                    std::to_string(st.st_uid) + ", neither root nor this user");
      }
      char target[PATH_MAX];
      // With an empty name, readlinkat reads the target of the link the descriptor names.
      const ssize_t n = ::readlinkat(next, "", target, sizeof target);
      ::close(next);
      // An empty target, one that fills the buffer and may be cut short, or more than 40 links in
      // the whole walk fail; errno is ELOOP unless readlinkat set one.
      if (n <= 0 || static_cast<size_t>(n) >= sizeof target || ++links > 40) {
        errno = n < 0 ? errno : ELOOP;
        return fail(shown.string() + ": " + Errno());
      }
      const fs::path to(std::string(target, static_cast<size_t>(n)));
      // An absolute target restarts from "/"; a relative one resolves from the folder holding the
      // link.
      if (to.is_absolute()) {
        while (open.size() > 1) {
          ::close(open.back().first);
          open.pop_back();
        }
      }
      std::vector<std::string> parts;
      for (const fs::path& p : to.relative_path()) parts.push_back(p.string());
      // The target's components go before the rest, so "x/y" with x linking to "../z" continues as
      // "../z/y".
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(next);
      return fail(shown.string() + " is not a folder");
    }
    // error already holds SafeFolderAbove's reason, so the descriptors are closed here instead of
    // through fail, which would overwrite it.
    if (!SafeFolderAbove(st, shown, error)) {
      ::close(next);
      for (const auto& entry : open) ::close(entry.first);
      return -1;
    }
    open.emplace_back(next, shown);
  }
  // The last folder opened goes to the caller and the rest are closed; for "/" that is the root
  // descriptor itself.
  const int fd = open.back().first;
  open.pop_back();
  for (const auto& entry : open) ::close(entry.first);
  return fd;
}

bool HoldDataFolder(const fs::path& folder, std::string* error) {
  const fs::path path = Absolute(folder);
  Held& h = GetHeld();
  std::function<void(const fs::path&)> hook;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (h.fd >= 0) ::close(h.fd);
    h.fd = -1;
    // A path recorded without a descriptor refuses everything beneath it until the check passes,
    // and a failed check leaves it refused.
    h.path = path;  // refused until the check passes
    hook = h.hook;
  }
  // A path without a last component, such as "/", cannot be held.
  if (path.empty() || !path.has_filename()) return Fail(error, "no data folder");
  int parent = OpenParentChecked(path, error);
  if (parent < 0) return false;
  // Opened beneath the checked parent without following a link, so the folder stat'ed below is the
  // one kept.
  int fd = ::openat(parent, path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ::close(parent);
  if (fd < 0) return Fail(error, path.string() + ": " + Errno());
  struct stat st {};
  // The folder itself must belong to this user and not be writable by group or others; group
  // reading is allowed.
  if (::fstat(fd, &st) != 0 || !OwnFolderStat(st, path, FolderPrivacy::kNoOthersWrite, error)) {
    ::close(fd);
    return false;
  }
  // Runs without the mutex, so a test can release or replace the folder while the check is in
  // progress.
  if (hook) hook(path);
  std::lock_guard<std::mutex> lock(h.mutex);
  // Checked again under the lock: a different or cleared path means the record changed meanwhile,
  // and this descriptor is dropped.
  if (h.path != path) {  // released or replaced meanwhile
    ::close(fd);
    return Fail(error, "data folder replaced while checked");
  }
  h.fd = fd;
  return true;
}

void RefuseDataFolder(const fs::path& folder) {
  Held& h = GetHeld();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.fd >= 0) ::close(h.fd);
  h.fd = -1;
  // Records the folder as refused without any check.
  h.path = Absolute(folder);
}

void ReleaseDataFolder() {
  Held& h = GetHeld();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.fd >= 0) ::close(h.fd);
  h.fd = -1;
  h.path.clear();
}

std::optional<fs::path> HeldDataFolder() {
  Held& h = GetHeld();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.path.empty()) return std::nullopt;
  // The path is returned whether it is held or refused.
  return h.path;
}

bool InRefusedDataFolder(const fs::path& path) {
  const fs::path p = Absolute(path);
  Held& h = GetHeld();
  std::lock_guard<std::mutex> lock(h.mutex);
  // True only while the record is refused, for the folder itself or anything below it.
  return !h.path.empty() && h.fd < 0 && (p == h.path || StrictlyInside(h.path, p));
}

void SetDataFolderCheckHookForTesting(std::function<void(const fs::path&)> hook) {
  Held& h = GetHeld();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.hook = std::move(hook);
}

int OpenParentFolder(const fs::path& path, std::string* leaf, bool* beneath, std::string* error) {
  const fs::path p = Absolute(path);
  *leaf = p.filename().string();
  Held& h = GetHeld();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    *beneath = !h.path.empty() && StrictlyInside(h.path, p);
    if (*beneath) {
      if (h.fd < 0) return FailFd(error, "refused data folder " + h.path.string());
      // Under the lock: the descriptor stays open while it is duplicated.
      return WalkFolders(h.fd, p.lexically_relative(h.path).parent_path(), h.path, error);
    }
  }
  const fs::path parent = p.parent_path();
  // Outside the held folder the parent is opened plainly, following links; an empty parent means
  // the current folder.
  int fd = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailFd(error, parent.string() + ": " + Errno());
  // The caller closes the descriptor.
  return fd;
}

bool StatNoFollow(const fs::path& path, struct stat* st, bool* beneath, std::string* error) {
  const fs::path p = Absolute(path);
  Held& h = GetHeld();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    *beneath = !h.path.empty() && (p == h.path || StrictlyInside(h.path, p));
    if (*beneath && h.fd < 0) {
      // EACCES lets callers tell refusal from absence by errno.
      errno = EACCES;
      return Fail(error, "refused data folder " + h.path.string());
    }
    if (*beneath && p == h.path) {
      // The held folder is stat'ed through its descriptor, never through its path.
      if (::fstat(h.fd, st) != 0) return Fail(error, path.string() + ": " + Errno());
      return true;
    }
  }
  if (!*beneath) {
    // Outside the folder a plain lstat, which reports a final link as a link.
    if (::lstat(path.c_str(), st) != 0) return Fail(error, path.string() + ": " + Errno());
    return true;
  }
  std::string leaf;
  int dir = OpenParentFolder(p, &leaf, beneath, error);
  if (dir < 0) return false;
  // AT_SYMLINK_NOFOLLOW reports a final link as a link; the folders above were walked without
  // following links.
  int rc = ::fstatat(dir, leaf.c_str(), st, AT_SYMLINK_NOFOLLOW);
  // errno is saved across close so the message and callers see fstatat's error.
  int saved = errno;
  ::close(dir);
  errno = saved;
  if (rc != 0) return Fail(error, path.string() + ": " + Errno());
  return true;
}

}  // namespace foundation
