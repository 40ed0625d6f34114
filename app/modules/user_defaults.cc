#include "app/modules/user_defaults.h"

#include <condition_variable>
#include <mutex>
#include <vector>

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

// The newest token change asked for and not yet written: what reads in
// this process see meanwhile, and what the next write takes. Each write
// takes the newest, so requests asked at once cost one write and nothing
// older than the last request is written after it.
struct AskedToken {
  uint64_t request = 0;   // the newest request; 0: every request written
  bool taken = false;     // a write has taken the newest request
  std::optional<std::string> token;
  std::optional<std::string> superProperties;
  std::vector<std::function<void(bool)>> answers;  // of requests not yet taken
  // The newest logout not yet carried out (0: none): a later login of its
  // batch that cannot be written must not leave the old token behind.
  uint64_t removal = 0;
  bool lastStored = false;  // whether the last write was on the disk whole
};

std::mutex& AskedMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

AskedToken& Asked() {
  static auto* asked = new AskedToken;
  return *asked;
}

// The store's tasks not yet run, so that the end of the process can wait
// for them.
struct Outstanding {
  std::mutex mutex;
  std::condition_variable done;
  int tasks = 0;
};

Outstanding& StoreTasks() {
  static auto* outstanding = new Outstanding;
  return *outstanding;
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
  Outstanding& outstanding = StoreTasks();
  {
    std::lock_guard<std::mutex> lock(outstanding.mutex);
    ++outstanding.tasks;
  }
  std::shared_ptr<foundation::Queue> queue = AppGroupStoreQueue();
  queue->async([queue, task = std::move(task), &outstanding]() mutable {
    task();
    task = nullptr;
    std::lock_guard<std::mutex> lock(outstanding.mutex);
    if (--outstanding.tasks == 0) outstanding.done.notify_all();
  });
}

void requestAuthenticationToken(std::optional<std::string> token,
                                std::optional<std::string> superProperties,
                                std::function<void(bool)> done) {
  {
    static uint64_t counter = 0;
    std::lock_guard<std::mutex> lock(AskedMutex());
    AskedToken& asked = Asked();
    asked.request = ++counter;
    asked.taken = false;
    if (!token) asked.removal = asked.request;
    asked.token = std::move(token);
    asked.superProperties = std::move(superProperties);
    if (done) asked.answers.push_back(std::move(done));
  }
  onAppGroupStore([] {
    uint64_t request;
    bool removal;
    std::optional<std::string> token, superProperties;
    std::vector<std::function<void(bool)>> answers;
    {
      std::lock_guard<std::mutex> lock(AskedMutex());
      AskedToken& asked = Asked();
      // An earlier task wrote this request already.
      if (!asked.request || asked.taken) return;
      asked.taken = true;
      request = asked.request;
      removal = asked.removal != 0;
      token = asked.token;
      superProperties = asked.superProperties;
      answers.swap(asked.answers);
    }
    const bool stored = setAuthenticationToken(token, superProperties);
    // The batch's login could not be written: the logout asked before it
    // is carried out all the same (written, kept, or scrubbed in place).
    if (!stored && token && removal) {
      std::lock_guard<std::mutex> lock(StoreMutex());
      services::SecretStore::Default().set(kAppGroupIdentifier, kAuthenticationTokenKey,
                                           std::nullopt);
    }
    {
      std::lock_guard<std::mutex> lock(AskedMutex());
      if (Asked().request == request) {
        Asked() = {};
      } else if (Asked().removal <= request) {
        Asked().removal = 0;
      }
      Asked().lastStored = stored;
    }
    // The requests this write superseded hear its result too.
    for (const auto& answer : answers) answer(stored);
  });
}

bool FinishAppGroupStoreWrites(std::chrono::milliseconds bound) {
  bool logout;
  {
    std::lock_guard<std::mutex> lock(AskedMutex());
    logout = Asked().request && (!Asked().token || Asked().removal);
  }
  // A logout not yet written is kept beside the file first (small, no lock
  // to wait for), while its write goes on: readers elsewhere stop seeing
  // the token, and the next start completes it if the write cannot.
  services::SecretStore& secrets = services::SecretStore::Default();
  std::optional<std::filesystem::path> kept;
  if (logout) kept = secrets.keepRemoval(kAppGroupIdentifier, kAuthenticationTokenKey, false);
  Outstanding& outstanding = StoreTasks();
  bool finished;
  {
    std::unique_lock<std::mutex> lock(outstanding.mutex);
    finished = outstanding.done.wait_for(lock, bound, [&] { return outstanding.tasks == 0; });
  }
  if (finished) {
    // The logout's own write landed: the kept copy has nothing left to do.
    std::lock_guard<std::mutex> lock(AskedMutex());
    if (kept && Asked().lastStored) foundation::RemoveTree(*kept);
    return true;
  }
  // No write of this process runs after this; the kept removal stands.
  if (logout) secrets.keepRemoval(kAppGroupIdentifier, kAuthenticationTokenKey, true, kept);
  return false;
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
