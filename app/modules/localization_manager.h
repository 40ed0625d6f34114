#pragma once

#include <string_view>

#include "platform/bridge/module.h"

namespace cvn {

inline constexpr std::string_view kAppleLanguagesKey = "AppleLanguages";

// "LocalizationManager": the preferred language as the constant "Language",
// and "setAppleLanguages", which stores the language order for the next
// launch.
class CVNLocalizationManager : public bridge::Module {
 public:
  CVNLocalizationManager();
  foundation::Value constantsToExport() override;
  // Only an array of strings is stored; anything else is logged and left.
  void setAppleLanguages(const foundation::Value& languages);
};

}  // namespace cvn
