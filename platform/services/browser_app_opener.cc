#include "platform/services/browser_app_opener.h"

namespace services {
namespace {

std::mutex& SharedMutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<BrowserAppOpener>& SharedSlot() {
  static auto* slot = new std::shared_ptr<BrowserAppOpener>();
  return *slot;
}

}  // namespace

std::shared_ptr<BrowserAppOpener> BrowserAppOpener::Shared() {
  std::lock_guard lock(SharedMutex());
  if (!SharedSlot()) SharedSlot() = std::make_shared<RecordingBrowserAppOpener>();
  return SharedSlot();
}

void BrowserAppOpener::SetShared(std::shared_ptr<BrowserAppOpener> opener) {
  std::lock_guard lock(SharedMutex());
  SharedSlot() = std::move(opener);
}

bool RecordingBrowserAppOpener::isChromeInstalled() const {
  std::lock_guard lock(mutex_);
  return chromeInstalled_;
}

bool RecordingBrowserAppOpener::openInChrome(const std::string& url, const std::string& callbackURL,
                                             bool newTab) {
  std::lock_guard lock(mutex_);
  opened_.push_back({url, callbackURL, newTab});
  return chromeInstalled_;
}

void RecordingBrowserAppOpener::setChromeInstalled(bool installed) {
  std::lock_guard lock(mutex_);
  chromeInstalled_ = installed;
}

std::vector<RecordingBrowserAppOpener::Opened> RecordingBrowserAppOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace services
