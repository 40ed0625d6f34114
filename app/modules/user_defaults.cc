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

// The token the latest request asked for, until its write has run: what
// reads in this process see meanwhile.
struct AskedToken {
  uint64_t request = 0;  // 0: none waiting
  std::optional<std::string> token;
};

std::mutex& AskedMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

AskedToken& Asked() {
  static auto* asked = new AskedToken;
  return *asked;
}

uint64_t AskToken(const std::optional<std::string>& token) {
  static uint64_t counter = 0;
  std::lock_guard<std::mutex> lock(AskedMutex());
  Asked() = {++counter, token};
  return Asked().request;
}

void AnsweredToken(uint64_t request) {
  std::lock_guard<std::mutex> lock(AskedMutex());
  if (Asked().request == request) Asked() = {};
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

bool setAuthenticationToken(const std::optional<std::string>& token,
                            const std::optional<std::string>& superProperties) {
  std::lock_guard<std::mutex> lock(StoreMutex());
  const bool stored =
      services::SecretStore::Default().set(kAppGroupIdentifier, kAuthenticationTokenKey, token);
  // A token an earlier version left in the plain defaults goes.
  if (auto defaults = corvane(); defaults && defaults->object(kAuthenticationTokenKey)) {
    defaults->remove(kAuthenticationTokenKey);
  }
  SetOrRemove(kSuperPropertiesKey, superProperties);
  return stored;
}

// Held by the tasks posted to it (and by callers of AppGroupStoreQueue):
// its thread ends once the last write ran, so an idle process keeps no
// thread for it (a process that forks stays single-threaded).
std::shared_ptr<foundation::Queue> AppGroupStoreQueue() {
  static auto* mutex = new std::mutex;
  static auto* queue = new std::weak_ptr<foundation::Queue>;
  std::lock_guard<std::mutex> lock(*mutex);
  std::shared_ptr<foundation::Queue> held = queue->lock();
  if (!held) *queue = held = foundation::Queue::Serial("app.corvane.app-group-store");
  return held;
}

void onAppGroupStore(std::function<void()> task) {
  std::shared_ptr<foundation::Queue> queue = AppGroupStoreQueue();
  queue->async([queue, task = std::move(task)]() mutable {
    task();
    task = nullptr;
  });
}

void requestAuthenticationToken(std::optional<std::string> token,
                                std::optional<std::string> superProperties,
                                std::function<void(bool)> done) {
  const uint64_t request = AskToken(token);
  onAppGroupStore([token = std::move(token),
                               superProperties = std::move(superProperties),
                               done = std::move(done), request] {
    const bool stored = setAuthenticationToken(token, superProperties);
    AnsweredToken(request);
    if (done) done(stored);
  });
}

void completePendingLogouts() {
  onAppGroupStore([] {
    std::lock_guard<std::mutex> lock(StoreMutex());
    services::SecretStore::Default().completePendingRemovals();
  });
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
  {
    std::lock_guard<std::mutex> lock(AskedMutex());
    if (Asked().request) return Asked().token;
  }
  return services::SecretStore::Default().get(kAppGroupIdentifier, kAuthenticationTokenKey);
}

std::optional<std::string> getSuperProperties() { return Get(kSuperPropertiesKey); }
std::optional<std::string> getSelectedChannel() { return Get(kSelectedChannelKey); }
std::optional<std::string> getSelectedGuild() { return Get(kSelectedGuildKey); }

}  // namespace cvn
