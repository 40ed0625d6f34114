#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/search/user_search_worker.h"
#include "platform/bridge/module.h"

namespace cvn {

// "UserSearchWorkerManager": the script's user search, spoken to like a
// background worker. "onmessage" and "terminate" run on the process-wide
// serial queue "user_search_web_worker" and queue their step behind
// everything already there; each search's reply reaches the script as the
// event "ReturnResults".
class CVNUserSearchWorkerManager : public bridge::EventEmitter {
 public:
  // Shared by every instance of the module, made once per process.
  static std::shared_ptr<foundation::Queue> WorkerQueue();

  CVNUserSearchWorkerManager();
  ~CVNUserSearchWorkerManager() override;

  std::shared_ptr<foundation::Queue> methodQueue() override { return WorkerQueue(); }
  std::vector<std::string> supportedEvents() const override {
    return {std::string(kReturnResultsNotification)};
  }
  void startObserving() override;
  void stopObserving() override;

  // Any thread.
  void onmessage(Value message);
  void terminate();

 private:
  // Worker queue only; made by the first message after start or terminate.
  std::unique_ptr<CVNUserSearchWorker> worker_;
};

}  // namespace cvn
