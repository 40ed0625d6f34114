#pragma once

#include "platform/bridge/module.h"

namespace cvn {

// "ShareManager": copies the script's share data into the app-group store
// (app/user_defaults.h) for the share extension. Main queue.
class CVNShareManager : public bridge::Module {
 public:
  CVNShareManager();
  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }
};

}  // namespace cvn
