/*
 * Provides the process-wide application object. It routes actions and hardware keys from the key
 * window's first responder, records opened URLs instead of opening them, and stores two flags that
 * have no other effect here. Window sets the key window through the friend hook, and the pointer
 * is weak, so a closed window reads as null.
 */
#include "platform/ui/application.h"

#include "platform/ui/main_thread.h"
#include "platform/ui/window.h"

namespace ui {

Application& Application::Shared() {
  // Allocated once and never deleted, so it is still there while statics are destroyed.
  static auto* application = new Application;
  return *application;
}

std::shared_ptr<Responder> Application::firstResponder() const {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<Window> window = keyWindow();
  return window ? window->firstResponder() : nullptr;
}

bool Application::sendAction(const std::function<void(Responder&)>& action, Responder* target) {
  UI_CHECK_MAIN_THREAD();
  // An empty action returns false even when a target is given.
  if (!action) return false;
  // An explicit target wins over the responder chain.
  if (target) {
    action(*target);
    return true;
  }
  std::shared_ptr<Responder> responder = firstResponder();
  if (!responder) return false;
  action(*responder);
  return true;
}

bool Application::pressKey(std::string_view input, uint32_t modifiers) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<Window> window = keyWindow();
  if (!window) return false;
  std::shared_ptr<Responder> start = window->firstResponder();
  // The window itself starts the walk when nothing is first responder.
  if (!start) start = window;
  // Held while a command's action runs, which may change the tree.
  for (std::shared_ptr<Responder> r = start; r;) {
    for (const KeyCommand& command : r->keyCommands()) {
      if (command.input == input && command.modifiers == modifiers) {
        // The first match returns true even when its action is empty.
        if (command.action) command.action(command);
        return true;
      }
    }
    Responder* next = r->nextResponder();
    // Locked so the next responder stays alive; a responder that no shared_ptr owns ends the walk.
    r = next ? next->weak_from_this().lock() : nullptr;
  }
  return false;
}

void Application::setIdleTimerDisabled(bool disabled) {
  UI_CHECK_MAIN_THREAD();
  idleTimerDisabled_ = disabled;
}

void Application::setStatusBarHidden(bool hidden) {
  UI_CHECK_MAIN_THREAD();
  statusBarHidden_ = hidden;
}

bool Application::openURL(std::string url) {
  UI_CHECK_MAIN_THREAD();
  openedURLs_.push_back(std::move(url));
  return true;
}

bool Application::canOpenURL(std::string_view url) const {
  UI_CHECK_MAIN_THREAD();
  // With no test predicate set, every URL counts as openable.
  return !canOpen_ || canOpen_(url);
}

void Application::setCanOpenURLForTesting(std::function<bool(std::string_view)> canOpen) {
  UI_CHECK_MAIN_THREAD();
  canOpen_ = std::move(canOpen);
}

void Application::clearOpenedURLs() {
  UI_CHECK_MAIN_THREAD();
  openedURLs_.clear();
}

}  // namespace ui
