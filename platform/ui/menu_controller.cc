/*
 * Holds the application-wide edit menu's item list in one controller, made on first use and never
 * destroyed.
 */
#include "platform/ui/menu_controller.h"

#include "platform/ui/main_thread.h"

namespace ui {

MenuController& MenuController::Shared() {
  UI_CHECK_MAIN_THREAD();
  static auto* controller = new MenuController;
  return *controller;
}

void MenuController::setMenuItems(std::vector<MenuItem> items) {
  UI_CHECK_MAIN_THREAD();
  items_ = std::move(items);
}

}  // namespace ui
