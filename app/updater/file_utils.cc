#include "app/updater/file_utils.h"

#include <system_error>

#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"

namespace cvn {

namespace fs = std::filesystem;
using foundation::FileManager;
using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

bool CVNFileUtils::copyFilesAtPath(const fs::path& source, const fs::path& destination) {
  FileManager& files = FileManager::Default();
  if (!files.fileExists(source)) {
    Log(LogLevel::kError, "No files at path: " + source.string());
    return false;
  }
  std::string error;
  if (!files.createDirectory(destination, true, &error)) {
    Log(LogLevel::kError, "Failed to create root directory at path: " + destination.string() +
                              ". Error: " + error + ".");
    return false;
  }
  copyContentsOfDirectoryAtPath(source, destination);
  return true;
}

void CVNFileUtils::copyContentsOfDirectoryAtPath(const fs::path& source,
                                                 const fs::path& destination) {
  FileManager& files = FileManager::Default();
  std::optional<std::vector<std::string>> names = files.contentsOfDirectory(source);
  if (!names) return;
  for (const std::string& name : *names) {
    fs::path item = source / name;
    std::error_code ec;
    fs::file_status status = fs::status(item, ec);
    if (ec) {
      Log(LogLevel::kError, "Failed to get resource value for item at path: " + item.string());
      continue;
    }
    if (fs::is_directory(status)) {
      fs::path folder = destination / name;
      std::string error;
      if (!files.createDirectory(folder, false, &error)) {
        Log(LogLevel::kError,
            "Failed to create directory at path: " + folder.string() + ". Error: " + error);
      }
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
  return files.copyItem(source, destination / source.filename(), error);
}

Value CVNFileUtils::getDictionaryFromJSONDataAtPath(const fs::path& path) {
  std::string error;
  std::optional<std::string> text = FileManager::Default().contents(path, &error);
  if (!text) {
    Log(LogLevel::kError, "Error reading file: " + error);
    return Value();
  }
  std::optional<Value> parsed = Value::ParseJson(*text);
  return parsed ? *parsed : Value();
}

std::vector<std::string> CVNFileUtils::compareJSONData(const Value& oldHashes,
                                                       const Value& newHashes) {
  std::vector<std::string> changed;
  if (!newHashes.isDictionary()) return changed;
  const foundation::Dictionary* old = oldHashes.dictionary();
  for (const auto& [name, hash] : *newHashes.dictionary()) {
    const Value* before = old ? old->find(name) : nullptr;
    if (!before || !(*before == hash)) changed.push_back(name);
  }
  return changed;
}

}  // namespace cvn
