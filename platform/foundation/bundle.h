#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace foundation {

// Info keys of the application's information dictionary.
inline constexpr std::string_view kInfoIdentifier = "Identifier";
inline constexpr std::string_view kInfoShortVersion = "ShortVersionString";
inline constexpr std::string_view kInfoVersion = "Version";

// The application's resources (one folder) and its information values.
class Bundle {
 public:
  static Bundle& Main();

  // Default: "resources" beside the executable, and "info.json" in it.
  void setResourceFolder(std::filesystem::path folder);
  std::filesystem::path resourceFolder() const;
  // Replaces the information values (a dictionary).
  void setInfo(Value info);

  // The file "<name>.<type>" (just "<name>" when type is empty) in the
  // resource folder, when it exists; names go through the path helper.
  std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                       std::string_view type) const;
  // Null when absent.
  Value infoValue(std::string_view key) const;

 private:
  void loadInfoLocked() const;

  mutable std::mutex mutex_;
  std::filesystem::path folder_;
  mutable std::optional<Value> info_;
};

// The user's languages, most preferred first: the standard user-defaults
// array "AppleLanguages" when set at the first call, else from LANGUAGE /
// LC_ALL / LC_MESSAGES / LANG ("de_DE.UTF-8" becomes "de-DE"), else "en".
// Fixed for the life of the process, as on the platform.
std::vector<std::string> PreferredLanguages();
void SetPreferredLanguagesForTesting(std::optional<std::vector<std::string>> languages);

}  // namespace foundation
