/*
 * Bridges the updater's "BundleDownloaded" notification to the script as an event of the same
 * name, answers the script's question about the download entry of the launch options, and reloads
 * the runtime on request. Events flow only between startObserving and stopObserving; both exported
 * methods run on the main queue.
 */
#include "app/updater/bundle_updater_manager.h"

#include "app/updater/bundle_updater.h"
#include "platform/bridge/bridge.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

namespace cvn {

using foundation::NotificationCenter;

CORVANE_REGISTER_MODULE(CVNBundleUpdaterManager, "BundleUpdaterManager");

CVNBundleUpdaterManager::CVNBundleUpdaterManager() {
  exportMethod("getInitialBundleDownloaded", {bridge::Arg::kPromise},
               [this](const bridge::Arguments& a) { getInitialBundleDownloaded(a.promise()); });
  exportMethod("reload", {}, [this](const bridge::Arguments&) { reload(); });
}

CVNBundleUpdaterManager::~CVNBundleUpdaterManager() {
  // Removes the observer even when stopObserving was never called.
  NotificationCenter::Default().removeObserver(this);
}

std::vector<std::string> CVNBundleUpdaterManager::supportedEvents() const {
  return {std::string(kBundleDownloadedNotification)};
}

void CVNBundleUpdaterManager::startObserving() {
  // The callback holds only a weak pointer, so a notification posted after the module is gone
  // sends nothing.
  std::weak_ptr<Module> weak = weak_from_this();
  NotificationCenter::Default().addObserver(
      this, kBundleDownloadedNotification, [weak](const foundation::Notification& n) {
        if (auto self = weak.lock()) {
          static_cast<CVNBundleUpdaterManager*>(self.get())
              ->sendEvent(kBundleDownloadedNotification, n.object);
        }
      });
}

void CVNBundleUpdaterManager::stopObserving() {
  NotificationCenter::Default().removeObserver(this);
}

void CVNBundleUpdaterManager::getInitialBundleDownloaded(const bridge::Promise& promise) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  auto bridge = this->bridge();
  // Without a bridge the entry is a null Value.
  const foundation::Value& entry =
      bridge ? bridge->launchOptions()[kBundleDownloadedLaunchOptionsKey] : foundation::Value();
  // An entry that is not a dictionary resolves null.
  promise.resolve(entry.isDictionary() ? entry.deepCopy() : foundation::Value());
}

void CVNBundleUpdaterManager::reload() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (auto bridge = this->bridge()) bridge->requestReload();
}

}  // namespace cvn
