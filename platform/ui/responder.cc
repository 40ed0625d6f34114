/*
 * Moves keyboard focus through the window that responderWindow returns, which holds the one first
 * responder. becomeFirstResponder asks the current holder to resign and gives up if it refuses;
 * resignFirstResponder clears the window's slot only when wouldResignFirstResponder agrees.
 */
#include "platform/ui/responder.h"

#include "platform/ui/main_thread.h"
#include "platform/ui/window.h"

namespace ui {

bool Responder::becomeFirstResponder() {
  UI_CHECK_MAIN_THREAD();
  // Already holding the focus counts as success without asking anyone.
  if (isFirstResponder()) return true;
  if (!canBecomeFirstResponder()) return false;
  std::shared_ptr<Window> window = responderWindow();
  if (!window) return false;
  if (std::shared_ptr<Responder> current = window->firstResponder()) {
    if (!current->resignFirstResponder()) return false;
  }
  window->setFirstResponder(shared_from_this());
  return true;
}

bool Responder::resignFirstResponder() {
  UI_CHECK_MAIN_THREAD();
  if (!isFirstResponder()) return true;
  if (!wouldResignFirstResponder()) return false;
  // wouldResignFirstResponder has just confirmed the window exists.
  responderWindow()->setFirstResponder(nullptr);
  return true;
}

bool Responder::wouldResignFirstResponder() const {
  std::shared_ptr<Window> window = responderWindow();
  if (!window || window->firstResponder().get() != this) return false;
  // A forcing window overrides a responder that would refuse.
  return canResignFirstResponder() || window->isForcingResign();
}

bool Responder::isFirstResponder() const {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<Window> window = responderWindow();
  return window && window->firstResponder().get() == this;
}

}  // namespace ui
