#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace cvn {

// File helpers of the bundle updater: folder copies, JSON files, hash tables.
// Failures are log lines; nothing here throws.
class CVNFileUtils {
 public:
  // Copies the contents of `source` into `destination` (made with its
  // intermediate folders). False only when the source is missing or the
  // destination cannot be made; single copies that fail are logged.
  static bool copyFilesAtPath(const std::filesystem::path& source,
                              const std::filesystem::path& destination);
  static void copyContentsOfDirectoryAtPath(const std::filesystem::path& source,
                                            const std::filesystem::path& destination);
  // Copies the file into the folder `destination` under its own name; an
  // existing file there makes the copy fail.
  static bool copyFileFromPath(const std::filesystem::path& source,
                               const std::filesystem::path& destination,
                               std::string* error);
  // The parsed JSON file, or null when it cannot be read or parsed.
  static foundation::Value getDictionaryFromJSONDataAtPath(const std::filesystem::path& path);
  // Names of `newHashes` whose hash differs from, or is missing in,
  // `oldHashes`, in the new table's order. Tables that are not dictionaries
  // count as empty; hashes are compared as opaque strings.
  static std::vector<std::string> compareJSONData(const foundation::Value& oldHashes,
                                                  const foundation::Value& newHashes);
};

}  // namespace cvn
