#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/bridge/bridge.h"

namespace ui {

// A direct-event prop of one script view: the script gave a function, and
// calling this sends it `body` with "target" set to the view's tag. Any
// thread; never blocks. An empty one (the script gave none) and one whose
// bridge is gone or invalidated drop the event.
class DirectEvent {
 public:
  DirectEvent() = default;
  DirectEvent(std::weak_ptr<bridge::Bridge> bridge, int64_t tag, std::string name);

  // `body` is a dictionary or null; anything else is sent as an empty one.
  void operator()(foundation::Value body = {}) const;
  explicit operator bool() const { return state_ != nullptr; }
  int64_t tag() const { return state_ ? state_->tag : 0; }
  const std::string& name() const;

 private:
  struct State {
    std::weak_ptr<bridge::Bridge> bridge;
    int64_t tag;
    std::string name;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace ui
