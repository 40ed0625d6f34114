#pragma once

#include <memory>

#include "platform/bridge/module.h"

namespace cvn {

// "MessageUIManager": hands a prepared text message to the text-message
// composer, presented from the topmost view controller, and reports how it
// ended once its sheet is gone. Each composer keeps its own callback, so
// two open ones report their own outcomes. Main queue.
class CVNMessageUIManager : public bridge::Module {
 public:
  CVNMessageUIManager();
  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }

  // [sent, cancelled, failed]; [false, false, true] at once when text
  // messages cannot be sent.
  void send(const foundation::Value& options, const bridge::Callback& callback);
};

}  // namespace cvn
