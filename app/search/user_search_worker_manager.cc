/*
 * Carries the script's worker messages to a CVNUserSearchWorker that exists only on the shared
 * serial queue, and carries its replies back. Each exported call captures a weak reference and
 * posts a block, so a module destroyed before the block runs does nothing. The worker is made
 * lazily by the first message and dropped by terminate. Replies arrive as notifications on the
 * default centre and are forwarded as events only between startObserving and stopObserving.
 */
#include "app/search/user_search_worker_manager.h"

#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

namespace cvn {

using foundation::NotificationCenter;

CORVANE_REGISTER_MODULE(CVNUserSearchWorkerManager, "UserSearchWorkerManager");

std::shared_ptr<foundation::Queue> CVNUserSearchWorkerManager::WorkerQueue() {
  // A function-local static is initialised once even under concurrent first calls, so every
  // instance gets the same queue.
  static const std::shared_ptr<foundation::Queue> queue =
      foundation::Queue::Serial("user_search_web_worker");
  return queue;
}

CVNUserSearchWorkerManager::CVNUserSearchWorkerManager() {
  exportMethod("onmessage", {bridge::Arg::kDictionary},
               [this](const bridge::Arguments& a) { onmessage(a[0]); });
  exportMethod("terminate", {}, [this](const bridge::Arguments&) { terminate(); });
}

// Removes the registration even when stopObserving never ran.
CVNUserSearchWorkerManager::~CVNUserSearchWorkerManager() {
  NotificationCenter::Default().removeObserver(this);
}

void CVNUserSearchWorkerManager::startObserving() {
  // Weak, so the observer block kept by the centre does not keep the module alive.
  std::weak_ptr<Module> weak = weak_from_this();
  NotificationCenter::Default().addObserver(
      this, kReturnResultsNotification, [weak](const foundation::Notification& n) {
        if (auto self = weak.lock()) {
          static_cast<CVNUserSearchWorkerManager*>(self.get())
              ->sendEvent(kReturnResultsNotification, n.object);
        }
      });
}

void CVNUserSearchWorkerManager::stopObserving() {
  NotificationCenter::Default().removeObserver(this);
}

void CVNUserSearchWorkerManager::onmessage(Value message) {
  std::weak_ptr<Module> weak = weak_from_this();
  // Posted in call order, so a search always sees the merges and queries sent before it.
  WorkerQueue()->async([weak, message = std::move(message)] {
    auto self = std::static_pointer_cast<CVNUserSearchWorkerManager>(weak.lock());
    if (!self) return;
    FOUNDATION_CHECK(WorkerQueue()->isCurrent());
    // After terminate the next message gets a fresh worker with no users or queries.
    if (!self->worker_) self->worker_ = std::make_unique<CVNUserSearchWorker>();
    self->worker_->onmessage(message);
  });
}

void CVNUserSearchWorkerManager::terminate() {
  std::weak_ptr<Module> weak = weak_from_this();
  WorkerQueue()->async([weak] {
    auto self = std::static_pointer_cast<CVNUserSearchWorkerManager>(weak.lock());
    if (!self) return;
    FOUNDATION_CHECK(WorkerQueue()->isCurrent());
    // Messages posted earlier still run first; later ones rebuild an empty worker.
    self->worker_.reset();
  });
}

}  // namespace cvn
