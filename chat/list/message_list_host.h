#pragma once

#include <functional>

#include "platform/foundation/value.h"

namespace cvn {

// A direct-event prop: called with the event body ("target" included).
using CVNEventBlock = std::function<void(foundation::Value body)>;

// What the message list asks of the chat view that holds its table (the
// table's superview, which also gives the events their "target" through
// its view tag). Main thread.
class CVNMessageListHost {
 public:
  virtual ~CVNMessageListHost() = default;
  // The keyboard is showing (between its will-show and will-hide).
  virtual bool keyboardOpen() const = 0;
  // The host or a view inside it holds the keyboard focus.
  virtual bool isOrhasCurrentResponder() const = 0;
};

}  // namespace cvn
