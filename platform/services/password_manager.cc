#include "platform/services/password_manager.h"

#include "platform/foundation/run_loop.h"

namespace services {
namespace {

std::mutex& SharedMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<PasswordManagerExtension>& SharedExtension() {
  static std::shared_ptr<PasswordManagerExtension> extension;
  return extension;
}

}  // namespace

std::shared_ptr<PasswordManagerExtension> PasswordManagerExtension::Shared() {
  std::lock_guard<std::mutex> lock(SharedMutex());
  if (!SharedExtension()) SharedExtension() = std::make_shared<RecordingPasswordManager>();
  return SharedExtension();
}

void PasswordManagerExtension::SetShared(std::shared_ptr<PasswordManagerExtension> extension) {
  std::lock_guard<std::mutex> lock(SharedMutex());
  SharedExtension() = std::move(extension);
}

bool RecordingPasswordManager::isAppExtensionAvailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  queries_.push_back(foundation::IsMainThread());
  return available_;
}

void RecordingPasswordManager::findLoginForURLString(const std::string& url, std::any presenter,
                                                     std::any sender, LoginHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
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
    handler = std::move(open_.front());
    open_.erase(open_.begin());
  }
  handler(login, std::move(error));
  return true;
}

}  // namespace services
