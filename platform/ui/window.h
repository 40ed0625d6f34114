#pragma once

#include <memory>

#include "platform/graphics/geometry.h"
#include "platform/ui/touch.h"
#include "platform/ui/view.h"

namespace ui {

class TouchDispatcher;
class ViewController;

// The root of a view tree on the screen. It holds the keyboard focus (the
// first responder) of its tree, the root view controller, and runs one
// layout pass on the main run loop when views inside ask for layout.
// Touches enter here (see TouchDispatcher). Create with ui::Make<Window>().
class Window : public View {
 public:
  // The main screen's bounds.
  Window();
  ~Window() override;

  std::string className() const override { return "UIWindow"; }

  // The application's key window (receives key presses and nil-targeted
  // actions); there is at most one.
  void makeKeyWindow();
  void makeKeyAndVisible();
  bool isKeyWindow() const;

  // The root controller's view fills the window. Replacing the root takes
  // the old root's view out of the window.
  std::shared_ptr<ViewController> rootViewController() const { return rootViewController_; }
  void setRootViewController(std::shared_ptr<ViewController> controller);

  std::shared_ptr<Responder> firstResponder() const { return firstResponder_.lock(); }
  // True while endEditing(true) or a move out of the window resigns the
  // first responder: it resigns even if it would refuse.
  bool isForcingResign() const { return forcingResign_; }

  // The insets of the screen's unsafe edges.
  graphics::EdgeInsets safeAreaInsets() const;

  // One touch at a time, in window coordinates.
  void sendTouch(TouchPhase phase, graphics::Point location);

  void layoutSubviews() override;

 private:
  friend class Responder;
  friend class View;

  void setFirstResponder(std::shared_ptr<Responder> responder);
  // Resigns the first responder whatever it answers; true.
  bool forceResignFirstResponder();
  void scheduleLayoutPass();

  std::shared_ptr<ViewController> rootViewController_;
  std::weak_ptr<Responder> firstResponder_;
  bool forcingResign_ = false;
  bool layoutPassScheduled_ = false;
  const std::unique_ptr<TouchDispatcher> touches_;
};

}  // namespace ui
