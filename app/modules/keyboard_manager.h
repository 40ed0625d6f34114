#pragma once

#include "platform/bridge/module.h"

namespace cvn {

// "KeyboardManager": "dismissGlobalKeyboard" ends editing in the key window.
class CVNKeyboardManager : public bridge::Module {
 public:
  CVNKeyboardManager();
  // Any thread; returns at once. On the main queue later, the key window
  // ends editing by force (the first responder resigns even if it would
  // refuse); without a key window nothing happens.
  static void dismissGlobalKeyboard();
};

}  // namespace cvn
