#include "app/modules/user_defaults.h"

#include <mutex>

#include "platform/foundation/file_manager.h"
#include "platform/services/secret_store.h"

namespace cvn {

using foundation::Value;

namespace {

// Token and super properties change together: one writer at a time.
std::mutex& StoreMutex() {
  static std::mutex mutex;
  return mutex;
}

void SetOrRemove(std::string_view key, const std::optional<std::string>& value) {
  auto defaults = corvane();
  if (!defaults) return;
  defaults->set(key, value ? Value(*value) : Value());
}

std::optional<std::string> Get(std::string_view key) {
  auto defaults = corvane();
  return defaults ? defaults->string(key) : std::nullopt;
}

}  // namespace

std::shared_ptr<foundation::UserDefaults> corvane() {
  std::optional<std::filesystem::path> file =
      foundation::ResolveInside(foundation::UserDefaults::StorageFolder(),
                                "suite." + std::string(kAppGroupIdentifier) + ".json");
  return file ? std::make_shared<foundation::UserDefaults>(*file) : nullptr;
}

void setAuthenticationToken(const std::optional<std::string>& token,
                            const std::optional<std::string>& superProperties) {
  std::lock_guard<std::mutex> lock(StoreMutex());
  services::SecretStore::Default().set(kAppGroupIdentifier, kAuthenticationTokenKey, token);
  // A token an earlier version left in the plain defaults goes.
  if (auto defaults = corvane(); defaults && defaults->object(kAuthenticationTokenKey)) {
    defaults->remove(kAuthenticationTokenKey);
  }
  SetOrRemove(kSuperPropertiesKey, superProperties);
}

void setSelectedChannel(const std::optional<std::string>& channel) {
  std::lock_guard<std::mutex> lock(StoreMutex());
  SetOrRemove(kSelectedChannelKey, channel);
}

void setSelectedGuild(const std::optional<std::string>& guild) {
  std::lock_guard<std::mutex> lock(StoreMutex());
  SetOrRemove(kSelectedGuildKey, guild);
}

std::optional<std::string> getAuthenticationToken() {
  return services::SecretStore::Default().get(kAppGroupIdentifier, kAuthenticationTokenKey);
}

std::optional<std::string> getSuperProperties() { return Get(kSuperPropertiesKey); }
std::optional<std::string> getSelectedChannel() { return Get(kSelectedChannelKey); }
std::optional<std::string> getSelectedGuild() { return Get(kSelectedGuildKey); }

}  // namespace cvn
