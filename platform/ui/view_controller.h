#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/responder.h"

namespace ui {

class View;
class Window;

// Manages one view. Controllers form a tree (children, and presented
// controllers over their presenter) whose root is a window's root
// controller. A controller appears (viewWillAppear, viewDidAppear) once it
// is attached under a window's root controller and its view is in that
// window, whichever comes last, and disappears when either stops. Create
// with ui::Make<T>(). Main thread only.
class ViewController : public Responder {
 public:
  // Seconds an animated presentation or dismissal takes.
  static constexpr double kPresentationDuration = 0.3;

  ViewController();
  ~ViewController() override;

  virtual std::string className() const { return "UIViewController"; }

  // Loads the view on first use (loadView, then viewDidLoad).
  std::shared_ptr<View> view();
  std::shared_ptr<View> viewIfLoaded() const { return view_; }
  bool isViewLoaded() const { return view_ != nullptr; }
  void setView(std::shared_ptr<View> view);

  bool isAppeared() const { return appeared_; }

  // Containment. Adding a child takes it from its old parent; a controller
  // cannot become its own ancestor (logged and refused). The child's view
  // is not moved: its owner places it.
  std::shared_ptr<ViewController> parent() const { return parent_.lock(); }
  const std::vector<std::shared_ptr<ViewController>>& children() const { return children_; }
  void addChild(std::shared_ptr<ViewController> child);
  void removeFromParent();

  // Presentation over the window of this controller's view. A controller
  // that already presents one, or one that is not in a window, refuses with
  // a log line (and never calls the completion). Animated changes take
  // kPresentationDuration on the clock.
  void present(std::shared_ptr<ViewController> controller, bool animated,
               std::function<void()> completion = {});
  // Dismisses the controller this one presents, or else this one.
  void dismiss(bool animated, std::function<void()> completion = {});
  std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
  std::shared_ptr<ViewController> presentingViewController() const { return presenting_.lock(); }
  bool isBeingDismissed() const { return beingDismissed_; }

  // The window whose root controller this one is attached under, or null.
  std::shared_ptr<Window> attachedWindow() const;

  Responder* nextResponder() const override;
  std::shared_ptr<Window> responderWindow() const override;

 protected:
  virtual void loadView();
  virtual void viewDidLoad() {}
  virtual void viewWillAppear(bool animated) {}
  virtual void viewDidAppear(bool animated) {}
  virtual void viewWillDisappear(bool animated) {}
  virtual void viewDidDisappear(bool animated) {}
  // After the view's own layoutSubviews ran in a layout pass.
  virtual void viewDidLayoutSubviews() {}
  virtual void willMoveToParent(ViewController* parent) {}
  virtual void didMoveToParent(ViewController* parent) {}

 private:
  friend class View;
  friend class Window;

  // Brings the appearance in line with the attachment and the view's window,
  // for this controller and the ones below it.
  void updateAppearance();
  void finishDismissal(const std::function<void()>& completion);

  std::shared_ptr<View> view_;
  std::weak_ptr<ViewController> parent_;
  std::vector<std::shared_ptr<ViewController>> children_;
  std::shared_ptr<ViewController> presented_;
  std::weak_ptr<ViewController> presenting_;
  std::weak_ptr<Window> rootOf_;  // set while the window's root controller
  bool appeared_ = false;
  bool beingDismissed_ = false;
};

// The view controller of `view` or of its closest ancestor with one.
std::shared_ptr<ViewController> ClosestViewController(const View& view);

// Makes `controller` a child of the closest view controller above `view`.
// A controller that already has a parent (or is a window's root, or
// presented) is left alone, so this may run after every change.
void AddToClosestParentViewController(const View& view,
                                      const std::shared_ptr<ViewController>& controller);

// The key window's root controller, then each presented controller in turn
// while there is one that is not being dismissed.
std::shared_ptr<ViewController> TopmostViewController();

}  // namespace ui
