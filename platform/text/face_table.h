#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace text {

// Font names to font files: the one mapping that measuring and drawing
// share, kept in the resource "fonts.json":
//   {"directory": "/usr/share/fonts/...", "faces": {"Name": "File.ttf", ...},
//    "default": "File.ttf"}
// Names without an entry take the default face. File names stay inside the
// directory (a relative directory is taken from the file's own folder).
struct FaceTable {
  std::filesystem::path directory;
  std::map<std::string, std::string, std::less<>> faces;
  std::string defaultFace;

  // The file for a font name; nullopt when its name would leave the
  // directory.
  std::optional<std::filesystem::path> fileFor(std::string_view fontName) const;

  static std::optional<FaceTable> FromValue(const foundation::Value& value,
                                            const std::filesystem::path& baseFolder,
                                            std::string* error);
  static std::optional<FaceTable> Load(const std::filesystem::path& file, std::string* error);
  // "fonts.json" of the main bundle, else the copy in the source tree.
  static std::optional<FaceTable> LoadDefault(std::string* error);
};

}  // namespace text
