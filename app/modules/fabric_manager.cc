/*
 * Forwards the script's user dictionary to the shared crash reporter as three user fields, and
 * forwards "crash" to the reporter's test crash.
 */
#include "app/modules/fabric_manager.h"

#include <optional>
#include <string>

#include "platform/services/crash_reporter.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNFabricManager, "FabricManager");

CVNFabricManager::CVNFabricManager() {
  exportMethod("setUser", {bridge::Arg::kDictionary},
               [this](const bridge::Arguments& a) { setUser(a[0]); });
  exportMethod("crash", {}, [this](const bridge::Arguments&) { crash(); });
}

void CVNFabricManager::setUser(const foundation::Value& user) {
  // Each field is the key's value as given by toString, or none when toString yields none.
  auto field = [&user](const char* key) -> std::optional<std::string> {
    return user[key].toString();
  };
  auto reporter = services::CrashReporter::Shared();
  // The fields are set in the order identifier, name, email, from the keys "id", "username" and
  // "email".
  reporter->setUserField("identifier", field("id"));
  reporter->setUserField("name", field("username"));
  reporter->setUserField("email", field("email"));
}

void CVNFabricManager::crash() { services::CrashReporter::Shared()->crash(); }

}  // namespace cvn
