/*
 * Registers "dismissGlobalKeyboard". It needs no module state, so the lambda calls the static
 * method without capturing the module.
 */
#include "app/modules/keyboard_manager.h"

#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNKeyboardManager, "KeyboardManager");

CVNKeyboardManager::CVNKeyboardManager() {
  exportMethod("dismissGlobalKeyboard", {},
               [](const bridge::Arguments&) { CVNKeyboardManager::dismissGlobalKeyboard(); });
}

void CVNKeyboardManager::dismissGlobalKeyboard() {
  // The key window is looked up and told to end editing only on the main queue.
  foundation::Queue::Main()->async([] {
    if (auto window = ui::Application::Shared().keyWindow()) window->endEditing(true);
  });
}

}  // namespace cvn
