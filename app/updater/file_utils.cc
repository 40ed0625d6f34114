/*
 * Copies folder trees, reads JSON files and compares hash tables for the bundle updater.
 * copyFilesAtPath checks the source and makes the destination with its intermediate folders, then
 * hands over to copyContentsOfDirectoryAtPath. That function recurses: each subfolder is made with
 * a single-level MakeFolder and then entered, and every other entry goes to copyFileFromPath,
 * which reads the whole file and writes it through CreateOwnFile. Failures below the top level are
 * only logged, so a partial copy still returns true. The JSON reader and the hash comparison stand
 * apart from the copy path.
 */
#include "app/updater/file_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"

namespace cvn {

namespace fs = std::filesystem;
using foundation::FileManager;
using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

namespace {

// The copied folders are the app's own alone (0700) whatever the umask, as
// every folder it makes: a 0775 one (umask 002) is refused by the next step
// that opens a file in it. Without `withIntermediates` an existing folder
// is an error, as a single mkdir's.
bool MakeFolder(const fs::path& folder, bool withIntermediates, std::string* error) {
  if (!withIntermediates && foundation::ExistsNoFollow(folder)) {
    *error = "file exists: " + folder.string();
    return false;
  }
  return foundation::MakeFolders(folder, error);
}

// A new file (an existing one is an error) holding `data`, 0600 whatever
// the source's mode or the umask, made beneath the held data folder.
bool CreateOwnFile(const fs::path& path, std::string_view data, std::string* error) {
  std::string leaf, why;
  bool beneath = false;
  // The file is opened relative to the parent folder's descriptor, using `leaf` as its last
  // component; if the parent cannot be opened, `why` already holds that reason.
  int dir = foundation::OpenParentFolder(path, &leaf, &beneath, &why);
  // O_EXCL makes an existing file fail the copy, and O_NOFOLLOW refuses a symlink as the last
  // component.
  int fd = dir < 0 ? -1
                   : ::openat(dir, leaf.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // errno is read only when the parent opened and openat itself failed, so it cannot overwrite the
  // parent's reason.
  if (fd < 0 && dir >= 0) why = std::strerror(errno);
  // The parent descriptor is closed on every path before the result is checked, so it never
  // outlives this call.
  if (dir >= 0) ::close(dir);
  if (fd < 0) {
    *error = "cannot create " + path.string() + ": " + why;
    return false;
  }
  // Short writes advance the view by the count written, for example 10000 bytes with 4096 written
  // leaves 5904. EINTR retries the write, and a zero return is reported as EIO so the loop cannot
  // spin.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + path.string() + ": " + std::strerror(n < 0 ? errno : EIO);
      ::close(fd);
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // A failing close is reported as a write failure, because a deferred write error can show up
  // only there.
  if (::close(fd) != 0) {
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool CVNFileUtils::copyFilesAtPath(const fs::path& source, const fs::path& destination) {
  FileManager& files = FileManager::Default();
  if (!files.fileExists(source)) {
    Log(LogLevel::kError, "No files at path: " + source.string());
    return false;
  }
  std::string error;
  // Passing true skips the exists check that subfolders get, so an existing destination is left to
  // MakeFolders.
  if (!MakeFolder(destination, true, &error)) {
    Log(LogLevel::kError, "Failed to create root directory at path: " + destination.string() +
                              ". Error: " + error + ".");
    return false;
  }
  // The result only covers the top-level checks; failures during the recursive copy never reach
  // it.
  copyContentsOfDirectoryAtPath(source, destination);
  return true;
}

void CVNFileUtils::copyContentsOfDirectoryAtPath(const fs::path& source,
                                                 const fs::path& destination) {
  FileManager& files = FileManager::Default();
  // An unreadable folder copies nothing, and nothing is logged.
  std::optional<std::vector<std::string>> names = files.contentsOfDirectory(source);
  if (!names) return;
  for (const std::string& name : *names) {
    fs::path item = source / name;
    std::error_code ec;
    // fs::status follows symlinks, so a link to a folder is copied as a folder holding its
    // target's contents.
    fs::file_status status = fs::status(item, ec);
    if (ec) {
      Log(LogLevel::kError, "Failed to get resource value for item at path: " + item.string());
      continue;
    }
    if (fs::is_directory(status)) {
      fs::path folder = destination / name;
      std::string error;
      if (!MakeFolder(folder, false, &error)) {
        Log(LogLevel::kError,
            "Failed to create directory at path: " + folder.string() + ". Error: " + error);
      }
      // The recursion runs even after a failed MakeFolder. Into a folder that already existed, its
      // files still copy, and names already present fail on O_EXCL.
      copyContentsOfDirectoryAtPath(item, folder);
      continue;
    }
    std::string error;
    if (!copyFileFromPath(item, destination, &error)) {
      Log(LogLevel::kError, "Failed to copy item at path: " + item.string() + ". Error: " + error);
    }
  }
}

bool CVNFileUtils::copyFileFromPath(const fs::path& source, const fs::path& destination,
                                    std::string* error) {
  FileManager& files = FileManager::Default();
  if (!files.fileExists(source)) {
    if (error) *error = "no such file: " + source.string();
    return false;
  }
  std::string why;
  std::optional<std::string> bytes = foundation::ReadFile(source, &why);
  if (!bytes) {
    if (error) *error = why;
    return false;
  }
  // With a null `error`, the write failure goes into the local `why` and is dropped. Source
  // /a/b.json with destination /c gives /c/b.json.
  return CreateOwnFile(destination / source.filename(), *bytes, error ? error : &why);
}

Value CVNFileUtils::getDictionaryFromJSONDataAtPath(const fs::path& path) {
  std::string error;
  std::optional<std::string> text = FileManager::Default().contents(path, &error);
  if (!text) {
    Log(LogLevel::kError, "Error reading file: " + error);
    return Value();
  }
  std::optional<Value> parsed = Value::ParseJson(*text);
  // A parse failure returns null without a log line, unlike a read failure.
  return parsed ? *parsed : Value();
}

std::vector<std::string> CVNFileUtils::compareJSONData(const Value& oldHashes,
                                                       const Value& newHashes) {
  std::vector<std::string> changed;
  if (!newHashes.isDictionary()) return changed;
  const foundation::Dictionary* old = oldHashes.dictionary();
  // With old {a:1, b:2} and new {a:1, b:3, c:4}, the result is [b, c]. Names found only in the old
  // table are never reported.
  for (const auto& [name, hash] : *newHashes.dictionary()) {
    const Value* before = old ? old->find(name) : nullptr;
    if (!before || !(*before == hash)) changed.push_back(name);
  }
  return changed;
}

}  // namespace cvn
