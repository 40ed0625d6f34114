/*
 * Implements the window as the root of a view tree. It makes itself the application's key window,
 * installs the root controller's view at the bottom of its subviews, hands touches to its
 * dispatcher and keeps the first responder as a weak reference. Layout requests from views
 * collapse into one task on the main run loop, and layoutSubviews then stretches the root's view
 * and each presented controller's view to the bounds.
 */
#include "platform/ui/window.h"

#include "platform/foundation/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/touch_dispatcher.h"
#include "platform/ui/view_controller.h"

namespace ui {

Window::Window() : touches_(std::make_unique<TouchDispatcher>(*this)) {
  isWindow_ = true;
  setFrame(Screen::Main().bounds());
}

// The subtree leaves the window with it: controllers disappear and hooks
// run, although the window itself can no longer be reached.
Window::~Window() {
  // A copy of the list, so the loop stays valid even if a moved subview's hooks change the
  // window's subviews.
  std::vector<std::shared_ptr<View>> subs = subviews();
  for (auto& sub : subs) sub->moveToWindow(nullptr, /*windowDying=*/true);
}

void Window::makeKeyWindow() {
  UI_CHECK_MAIN_THREAD();
  Application::Shared().setKeyWindow(std::static_pointer_cast<Window>(shared()));
}

void Window::makeKeyAndVisible() {
  UI_CHECK_MAIN_THREAD();
  setHidden(false);
  makeKeyWindow();
}

bool Window::isKeyWindow() const {
  UI_CHECK_MAIN_THREAD();
  return Application::Shared().keyWindow().get() == this;
}

void Window::setRootViewController(std::shared_ptr<ViewController> controller) {
  UI_CHECK_MAIN_THREAD();
  if (rootViewController_ == controller) return;
  // The old root is detached first, so while its view is removed and its appearance is updated,
  // rootViewController() already answers the new one.
  std::shared_ptr<ViewController> old = std::move(rootViewController_);
  rootViewController_ = controller;
  if (old) {
    old->rootOf_.reset();
    std::shared_ptr<View> oldView = old->viewIfLoaded();
    // The old view is removed only when it is still directly in this window; a view moved
    // elsewhere is left alone.
    if (oldView && oldView->superview().get() == this) oldView->removeFromSuperview();
    old->updateAppearance();
  }
  if (controller) {
    controller->rootOf_ = std::static_pointer_cast<Window>(shared());
    std::shared_ptr<View> view = controller->view();
    view->setFrame(bounds());
    // Below anything presented over the old root.
    insertSubview(view, 0);
    controller->updateAppearance();
  }
}

graphics::EdgeInsets Window::safeAreaInsets() const {
  UI_CHECK_MAIN_THREAD();
  return Screen::Main().safeAreaInsets();
}

void Window::sendTouch(TouchPhase phase, graphics::Point location) {
  UI_CHECK_MAIN_THREAD();
  // Keeps the window alive for the whole dispatch, even if a touch handler drops every other
  // reference to it.
  std::shared_ptr<View> keep = shared();
  touches_->dispatch(phase, location);
}

void Window::layoutSubviews() {
  // The root's view and presented views fill the window.
  for (auto c = rootViewController_; c; c = c->presentedViewController()) {
    if (std::shared_ptr<View> view = c->viewIfLoaded()) {
      if (view->superview().get() == this) view->setFrame(bounds());
    }
  }
}

void Window::setFirstResponder(std::shared_ptr<Responder> responder) {
  firstResponder_ = responder;
}

bool Window::forceResignFirstResponder() {
  std::shared_ptr<Responder> responder = firstResponder();
  if (!responder) return true;
  // While set, the responder's resign sees isForcingResign() true.
  forcingResign_ = true;
  responder->resignFirstResponder();
  forcingResign_ = false;
  // An override that keeps the focus anyway loses it here.
  if (firstResponder() == responder) firstResponder_.reset();
  return true;
}

void Window::scheduleLayoutPass() {
  // Requests made before the task runs share one pass. The flag is cleared as the task starts, so
  // layout asked for during layoutIfNeeded schedules another pass.
  if (layoutPassScheduled_) return;
  layoutPassScheduled_ = true;
  // Weak, so a pending task keeps no closed window alive; it does nothing once the window is gone.
  std::weak_ptr<Responder> weak = weak_from_this();
  foundation::RunLoop::Main()->perform([weak] {
    auto self = std::static_pointer_cast<Window>(weak.lock());
    if (!self) return;
    self->layoutPassScheduled_ = false;
    self->layoutIfNeeded();
  });
}

}  // namespace ui
