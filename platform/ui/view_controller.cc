/*
 * Implements the view controller tree: lazy view loading, child containment, modal presentation
 * and dismissal, and appearance tracking. Each structural change (setView, addChild,
 * removeFromParent, present, finishDismissal) ends with updateAppearance. That call checks whether
 * the controller is attached under a window root with its view in that window, fires the will/did
 * callbacks on a change, and recurses into children and the presented controller. Parents own
 * children and presenters own what they present through shared_ptr, while the links back are weak.
 */
#include "platform/ui/view_controller.h"

#include <algorithm>

#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/application.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/view.h"
#include "platform/ui/view_animation.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

// Recovers an owning pointer from a raw controller through Responder's weak self. It is null when
// no shared_ptr owns the controller.
std::shared_ptr<ViewController> Lock(const ViewController* controller) {
  if (!controller) return nullptr;
  return std::static_pointer_cast<ViewController>(
      std::const_pointer_cast<Responder>(controller->weak_from_this().lock()));
}

void Warn(const std::string& line) { foundation::Log(foundation::LogLevel::kWarning, line); }

}  // namespace

ViewController::ViewController() { UI_CHECK_MAIN_THREAD(); }

ViewController::~ViewController() {
  UI_CHECK_MAIN_THREAD();
  // Clears the view's back pointer only while it still names this controller, since the view may
  // since belong to another.
  if (view_ && view_->viewController_ == this) view_->viewController_ = nullptr;
}

std::shared_ptr<View> ViewController::view() {
  UI_CHECK_MAIN_THREAD();
  if (!view_) {
    // If a subclass's loadView leaves view_ null, the base version makes a screen-sized View.
    // viewDidLoad runs once, after whichever loaded it.
    loadView();
    if (!view_) ViewController::loadView();
    viewDidLoad();
  }
  return view_;
}

void ViewController::loadView() {
  auto view = Make<View>();
  view->setFrame(Screen::Main().bounds());
  setView(view);
}

void ViewController::setView(std::shared_ptr<View> view) {
  UI_CHECK_MAIN_THREAD();
  // Setting the same view again returns early, so no appearance callbacks fire.
  if (view_ == view) return;
  if (view_ && view_->viewController_ == this) view_->viewController_ = nullptr;
  view_ = std::move(view);
  if (view_) view_->viewController_ = this;
  updateAppearance();
}

std::shared_ptr<Window> ViewController::attachedWindow() const {
  UI_CHECK_MAIN_THREAD();
  // Walks up through parents, and at a controller with no parent through its presenter, until one
  // is a window's root. For example, a child of a controller presented by a root resolves to that
  // root's window.
  for (std::shared_ptr<ViewController> c = Lock(this); c;) {
    if (std::shared_ptr<Window> window = c->rootOf_.lock()) return window;
    std::shared_ptr<ViewController> up = c->parent();
    c = up ? up : c->presentingViewController();
  }
  return nullptr;
}

void ViewController::updateAppearance() {
  std::shared_ptr<ViewController> self = Lock(this);
  bool should = false;
  if (view_) {
    std::shared_ptr<Window> window = attachedWindow();
    // Appearing needs both attachment under a window's root and the view actually being in that
    // same window.
    should = window && view_->window() == window;
  }
  if (should != appeared_) {
    if (should) {
      // The callbacks always get false for animated. appeared_ flips between the will and did
      // calls, so each callback sees the state it expects.
      viewWillAppear(false);
      appeared_ = true;
      viewDidAppear(false);
    } else {
      viewWillDisappear(false);
      appeared_ = false;
      viewDidDisappear(false);
    }
  }
  // Iterates a copy, because callbacks may add or remove children during the walk.
  std::vector<std::shared_ptr<ViewController>> below = children_;
  if (presented_) below.push_back(presented_);
  for (auto& c : below) c->updateAppearance();
}

void ViewController::addChild(std::shared_ptr<ViewController> child) {
  UI_CHECK_MAIN_THREAD();
  if (!child || child->parent().get() == this) return;
  // Walks this controller and its ancestors. Finding the child among them means adding it would
  // form a cycle.
  for (std::shared_ptr<ViewController> c = Lock(this); c; c = c->parent()) {
    if (c == child) {
      Warn("ViewController: refusing to make a controller its own ancestor");
      return;
    }
  }
  // The order is willMove, detach from the old parent, attach here, didMove, then appearance. The
  // child's view stays where it is.
  child->willMoveToParent(this);
  if (std::shared_ptr<ViewController> old = child->parent()) {
    std::erase(old->children_, child);
  }
  children_.push_back(child);
  child->parent_ = Lock(this);
  child->didMoveToParent(this);
  child->updateAppearance();
}

void ViewController::removeFromParent() {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<ViewController> old = parent();
  if (!old) return;
  // Holds a strong self reference, because erasing this controller from the old parent may drop
  // its last owner.
  std::shared_ptr<ViewController> self = Lock(this);
  willMoveToParent(nullptr);
  std::erase(old->children_, self);
  parent_.reset();
  didMoveToParent(nullptr);
  updateAppearance();
}

void ViewController::present(std::shared_ptr<ViewController> controller, bool animated,
                             std::function<void()> completion) {
  UI_CHECK_MAIN_THREAD();
  if (!controller) return;
  if (presented_) {
    Warn("ViewController: refusing to present while already presenting");
    return;
  }
  // Refuses a controller already placed anywhere: as a child, as a presented controller, as a
  // window root, or this controller itself.
  if (controller->parent() || controller->presentingViewController() ||
      controller->rootOf_.lock() || controller.get() == this) {
    Warn("ViewController: refusing to present a controller that is already shown");
    return;
  }
  std::shared_ptr<Window> window = view_ ? view_->window() : nullptr;
  if (!window) {
    Warn("ViewController: refusing to present from a controller whose view is not in a window");
    return;
  }
  presented_ = controller;
  controller->presenting_ = Lock(this);
  // This may load the view, calling loadView and viewDidLoad, before it is sized to the window and
  // added to it.
  std::shared_ptr<View> view = controller->view();
  view->setFrame(window->bounds());
  window->addSubview(view);
  controller->updateAppearance();
  // The presentation itself is immediate. `animated` only delays the completion by
  // kPresentationDuration through an Animate block with no changes.
  if (!completion) return;
  if (animated) {
    Animate(kPresentationDuration, {}, [completion](bool) { completion(); });
  } else {
    foundation::RunLoop::Main()->perform(completion);
  }
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
  UI_CHECK_MAIN_THREAD();
  // If this controller presents one, it acts as the presenter; otherwise its own presenter
  // dismisses it. A dismissal already under way is ignored.
  std::shared_ptr<ViewController> presenter = presented_ ? Lock(this) : presentingViewController();
  if (!presenter || !presenter->presented_ || presenter->presented_->beingDismissed_) return;
  // Marked at once, so TopmostViewController skips it while the delay runs.
  presenter->presented_->beingDismissed_ = true;
  if (animated) {
    std::weak_ptr<ViewController> weak = presenter;
    Animate(kPresentationDuration, {}, [weak, completion](bool) {
      // The weak pointer lets the presenter go away before the timer fires. In that case nothing
      // is removed and the completion is dropped.
      if (auto p = weak.lock()) p->finishDismissal(completion);
    });
  } else {
    presenter->finishDismissal({});
    // Here removal is immediate and the completion waits for a later turn. In the animated path,
    // the completion runs right after removal inside the timer.
    if (completion) foundation::RunLoop::Main()->perform(completion);
  }
}

// Takes the presented controller (and whatever it presents in turn) off the
// screen.
void ViewController::finishDismissal(const std::function<void()>& completion) {
  std::shared_ptr<ViewController> target = presented_;
  if (!target) return;
  std::vector<std::shared_ptr<ViewController>> chain;
  // Collects the target and everything it presents in turn. If A presents B, which presents C,
  // dismissing from A gives the chain B, C.
  for (auto c = target; c; c = c->presented_) chain.push_back(c);
  presented_.reset();
  target->presenting_.reset();
  // Deepest first, so the top-most controller disappears before the ones beneath it.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (std::shared_ptr<View> view = (*it)->viewIfLoaded()) view->removeFromSuperview();
    (*it)->beingDismissed_ = false;
    (*it)->updateAppearance();
  }
  // The target's link to this presenter was cut first, so the updates above already saw the whole
  // chain as detached. Cutting the inner links afterwards lets the chain be released.
  for (size_t i = 1; i < chain.size(); ++i) {
    chain[i - 1]->presented_.reset();
    chain[i]->presenting_.reset();
  }
  if (completion) completion();
}

Responder* ViewController::nextResponder() const {
  UI_CHECK_MAIN_THREAD();
  // The responder chain continues from the controller to its view's superview.
  return view_ ? view_->superview().get() : nullptr;
}

std::shared_ptr<Window> ViewController::responderWindow() const {
  return view_ ? view_->window() : nullptr;
}

std::shared_ptr<ViewController> ClosestViewController(const View& view) {
  UI_CHECK_MAIN_THREAD();
  // Starts with the view itself, so a controller's own view yields that controller.
  for (const View* v = &view; v;) {
    if (ViewController* c = v->viewController()) return Lock(c);
    std::shared_ptr<View> parent = v->superview();
    v = parent.get();
  }
  return nullptr;
}

void AddToClosestParentViewController(const View& view,
                                      const std::shared_ptr<ViewController>& controller) {
  UI_CHECK_MAIN_THREAD();
  // Any controller already placed returns early, so calling this after every change adds it only
  // once.
  if (!controller || controller->parent() || controller->presentingViewController() ||
      controller->attachedWindow()) {
    return;
  }
  for (const View* v = &view; v;) {
    ViewController* found = v->viewController();
    // Skips the controller's own view so it is never added under itself.
    if (found && found != controller.get()) {
      Lock(found)->addChild(controller);
      return;
    }
    std::shared_ptr<View> parent = v->superview();
    v = parent.get();
  }
}

std::shared_ptr<ViewController> TopmostViewController() {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<Window> window = Application::Shared().keyWindow();
  std::shared_ptr<ViewController> top = window ? window->rootViewController() : nullptr;
  // Follows the presentation chain from the key window's root and stops below a controller that is
  // being dismissed.
  while (top && top->presentedViewController() && !top->presentedViewController()->isBeingDismissed()) {
    top = top->presentedViewController();
  }
  return top;
}

}  // namespace ui
