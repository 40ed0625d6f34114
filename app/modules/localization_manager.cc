/*
 * Exposes the device's language preference to the script and lets the script write a new language
 * order. constantsToExport reads the preferred-language list once, when constants are gathered.
 * setAppleLanguages checks its argument before writing it to the standard user defaults under
 * kAppleLanguagesKey.
 */
#include "app/modules/localization_manager.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

namespace cvn {

using foundation::Value;

CORVANE_REGISTER_MODULE(CVNLocalizationManager, "LocalizationManager");

CVNLocalizationManager::CVNLocalizationManager() {
  exportMethod("setAppleLanguages", {bridge::Arg::kAny},
               [this](const bridge::Arguments& a) { setAppleLanguages(a[0]); });
}

Value CVNLocalizationManager::constantsToExport() {
  std::vector<std::string> languages = foundation::PreferredLanguages();
  // An empty preference list yields "Language" as "" instead of failing.
  return foundation::MakeDictionary({{"Language", languages.empty() ? "" : languages.front()}});
}

void CVNLocalizationManager::setAppleLanguages(const Value& languages) {
  const foundation::Array* list = languages.array();
  // An empty array passes, because no element fails the check, and it is stored as it is.
  bool strings = list != nullptr;
  if (list) {
    for (const Value& v : *list) strings = strings && v.isString();
  }
  if (!strings) {
    foundation::Log(foundation::LogLevel::kWarning,
                    "setAppleLanguages: expected an array of language tags");
    return;
  }
  foundation::UserDefaults::Standard()->set(kAppleLanguagesKey, languages);
}

}  // namespace cvn
