/*
 * A process-wide slot holds the current password-manager extension and defaults to a recording
 * implementation. That implementation logs availability queries and lookup requests under one
 * mutex. It keeps each lookup's handler in a FIFO until answerNext takes the oldest and runs it.
 */
#include "platform/services/password_manager.h"

#include "platform/foundation/run_loop.h"
#include "platform/foundation/shared_slot.h"

namespace services {
namespace {

foundation::SharedSlot<PasswordManagerExtension>& PasswordManagerSlot() {
  // The factory builds a RecordingPasswordManager whenever the slot needs a default.
  static auto* slot = new foundation::SharedSlot<PasswordManagerExtension>(
      []() -> std::shared_ptr<PasswordManagerExtension> { return std::make_shared<RecordingPasswordManager>(); });
  return *slot;
}

}  // namespace

std::shared_ptr<PasswordManagerExtension> PasswordManagerExtension::Shared() { return PasswordManagerSlot().get(); }

void PasswordManagerExtension::SetShared(std::shared_ptr<PasswordManagerExtension> extension) {
  PasswordManagerSlot().exchange(std::move(extension));
}

bool RecordingPasswordManager::isAppExtensionAvailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Records, one entry per query, whether the caller was on the main thread.
  queries_.push_back(foundation::IsMainThread());
  return available_;
}

void RecordingPasswordManager::findLoginForURLString(const std::string& url, std::any presenter,
                                                     std::any sender, LoginHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The handler is not called here; it waits in open_ until answerNext.
  requests_.push_back({url, std::move(presenter), std::move(sender), foundation::IsMainThread()});
  open_.push_back(std::move(handler));
}

void RecordingPasswordManager::setAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = available;
}

std::vector<bool> RecordingPasswordManager::availabilityQueries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_;
}

std::vector<RecordingPasswordManager::Request> RecordingPasswordManager::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool RecordingPasswordManager::answerNext(const foundation::Value& login,
                                          std::optional<std::string> error) {
  LoginHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.empty()) return false;
    // The oldest handler is taken out under the lock and run after it. A handler may therefore
    // start another lookup or call answerNext without deadlocking.
    handler = std::move(open_.front());
    open_.erase(open_.begin());
  }
  handler(login, std::move(error));
  return true;
}

}  // namespace services
