#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/bridge/module.h"

namespace cvn {

// "BundleUpdaterManager": tells the script about stored bundle updates (the
// event "BundleDownloaded" while it listens), reports the download entry of
// the launch options the runtime started with, and reloads the runtime.
class CVNBundleUpdaterManager : public bridge::EventEmitter {
 public:
  CVNBundleUpdaterManager();
  ~CVNBundleUpdaterManager() override;

  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }
  std::vector<std::string> supportedEvents() const override;
  void startObserving() override;
  void stopObserving() override;

  // Main queue. Resolves a copy of the launch options' download entry, or
  // null without one; never rejects.
  void getInitialBundleDownloaded(const bridge::Promise& promise);
  void reload();
};

}  // namespace cvn
