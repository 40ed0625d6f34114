/*
 * Reads a font table from JSON: a folder, a map from font names to file names, and a default file.
 * Load parses a file and hands the value to FromValue, which joins the folder onto the file's own
 * folder and checks every name through fileFor. A table it returns therefore resolves every name
 * to a file inside its folder. LoadDefault tries the main bundle's resource before the source
 * tree's copy.
 */
#include "platform/text/face_table.h"

#include <fstream>
#include <sstream>

#include "platform/foundation/bundle.h"
#include "platform/foundation/source_tree.h"

namespace text {

std::optional<std::filesystem::path> FaceTable::fileFor(std::string_view fontName) const {
  auto it = faces.find(fontName);
  const std::string& file = it != faces.end() ? it->second : defaultFace;
  // A plain file name joins under directory; one with a slash, or "." or "..", would point
  // elsewhere, so "../x.ttf" gives nullopt.
  if (file.empty() || file.find('/') != std::string::npos || file == "." || file == "..") {
    return std::nullopt;
  }
  return directory / file;
}

std::optional<FaceTable> FaceTable::FromValue(const foundation::Value& value,
                                              const std::filesystem::path& baseFolder,
                                              std::string* error) {
  // The message reaches the caller only when error is non-null; the result is empty either way.
  auto fail = [&](std::string message) -> std::optional<FaceTable> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  std::optional<std::string> directory = value["directory"].toString();
  std::optional<std::string> defaultFace = value["default"].toString();
  const foundation::Dictionary* faces = value["faces"].dictionary();
  if (!directory || directory->empty() || !defaultFace || !faces) {
    return fail("face table needs \"directory\", \"faces\" and \"default\"");
  }
  FaceTable table;
  table.directory = baseFolder / *directory;  // an absolute directory stays as it is
  table.defaultFace = *defaultFace;
  for (const auto& [name, file] : *faces) {
    std::optional<std::string> f = file.toString();
    if (!f) return fail("face table entry \"" + name + "\" is not a file name");
    table.faces[name] = *f;
  }
  // fileFor takes the default face for any name without an entry, so this checks the default file
  // name.
  if (!table.fileFor("")) return fail("face table default is not a file name");
  for (const auto& [name, file] : table.faces) {
    if (!table.fileFor(name)) return fail("face table entry \"" + name + "\" leaves the directory");
  }
  return table;
}

std::optional<FaceTable> FaceTable::Load(const std::filesystem::path& file, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::optional<foundation::Value> value;
  // A file that failed to open leaves `in` false and is reported without parsing.
  if (in) value = foundation::Value::ParseJson(text.str());
  if (!value) {
    if (error) *error = "cannot read face table " + file.string();
    return std::nullopt;
  }
  return FromValue(*value, file.parent_path(), error);
}

std::optional<FaceTable> FaceTable::LoadDefault(std::string* error) {
  if (auto path = foundation::Bundle::Main().pathForResource("fonts", "json")) return Load(*path, error);
  return Load(std::filesystem::path(foundation::kSourceTree) / "resources" / "fonts.json", error);
}

}  // namespace text
