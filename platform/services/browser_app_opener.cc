/*
 * Lazily builds a process-wide slot whose default is a RecordingBrowserAppOpener without Chrome;
 * Shared and SetShared read and swap it, and the recording opener guards its flag and request log
 * with one mutex.
 */
#include "platform/services/browser_app_opener.h"

#include "platform/foundation/shared_slot.h"

namespace services {
namespace {

foundation::SharedSlot<BrowserAppOpener>& BrowserAppOpenerSlot() {
  // The slot is allocated once and never deleted, so it stays usable during static destruction.
  static auto* slot = new foundation::SharedSlot<BrowserAppOpener>(
      []() -> std::shared_ptr<BrowserAppOpener> { return std::make_shared<RecordingBrowserAppOpener>(); });
  return *slot;
}

}  // namespace

std::shared_ptr<BrowserAppOpener> BrowserAppOpener::Shared() { return BrowserAppOpenerSlot().get(); }

void BrowserAppOpener::SetShared(std::shared_ptr<BrowserAppOpener> opener) {
  BrowserAppOpenerSlot().exchange(std::move(opener));
}

bool RecordingBrowserAppOpener::isChromeInstalled() const {
  std::lock_guard lock(mutex_);
  return chromeInstalled_;
}

bool RecordingBrowserAppOpener::openInChrome(const std::string& url, const std::string& callbackURL,
                                             bool newTab) {
  std::lock_guard lock(mutex_);
  opened_.push_back({url, callbackURL, newTab});
  // Every request is logged, even when Chrome is reported absent; only the result follows the
  // installed flag.
  return chromeInstalled_;
}

void RecordingBrowserAppOpener::setChromeInstalled(bool installed) {
  std::lock_guard lock(mutex_);
  chromeInstalled_ = installed;
}

std::vector<RecordingBrowserAppOpener::Opened> RecordingBrowserAppOpener::opened() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can read it while other threads keep opening
  // URLs.
  return opened_;
}

}  // namespace services
