#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/geometry.h"
#include "platform/ui/touch.h"

namespace ui {

class GestureRecognizer;
class TouchDispatcher;
class View;

class GestureRecognizerDelegate {
 public:
  virtual ~GestureRecognizerDelegate() = default;
  // Asked when the recognizer is about to begin (or, for a discrete one, to
  // recognize); false makes it fail and lets the touch go on to others.
  virtual bool gestureRecognizerShouldBegin(GestureRecognizer& recognizer) { return true; }
};

// Turns a touch sequence into a gesture. A recognizer belongs to one view
// (which owns it); the window's TouchDispatcher feeds it the touches of
// sequences that start in that view or below it and arbitrates between the
// recognizers of one sequence. Create with ui::Make<T>(). Main thread only.
//
// Discrete recognizers (tap) go Possible -> Ended (recognized) or Failed;
// continuous ones (long press) Possible -> Began -> Changed... -> Ended or
// Cancelled. The actions run at recognition, and for continuous recognizers
// at every later change of state.
class GestureRecognizer : public std::enable_shared_from_this<GestureRecognizer> {
 public:
  enum class State { kPossible, kBegan, kChanged, kEnded, kCancelled, kFailed };
  using Action = std::function<void(GestureRecognizer&)>;

  explicit GestureRecognizer(Action action = {});
  virtual ~GestureRecognizer();
  GestureRecognizer(const GestureRecognizer&) = delete;
  GestureRecognizer& operator=(const GestureRecognizer&) = delete;

  virtual std::string className() const = 0;

  void addAction(Action action);
  State state() const { return state_; }
  // The view it is attached to (non-owning: the view owns the recognizer).
  View* view() const { return view_; }

  bool isEnabled() const { return enabled_; }
  // Disabling during a gesture cancels it (or fails it before it began).
  void setEnabled(bool enabled);
  // When it recognizes, the touched view's own handling of the touch is
  // cancelled. On by default.
  bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
  void setCancelsTouchesInView(bool cancels) { cancelsTouchesInView_ = cancels; }
  void setDelegate(std::weak_ptr<GestureRecognizerDelegate> delegate) {
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }

  // Where the current (or last) touch is, in `view`'s coordinates (null:
  // the window's).
  graphics::Point locationInView(const View* view) const;

  // Whether `winner` recognizing makes this one fail. True by default; a
  // recognizer that only watches touches may answer false.
  virtual bool canBePreventedBy(const GestureRecognizer& winner) const { return true; }

 protected:
  // The touches of the sequence, while the recognizer takes part in it.
  virtual void touchBegan(const Touch& touch) {}
  virtual void touchMoved(const Touch& touch) {}
  virtual void touchEnded(const Touch& touch) {}
  virtual void touchCancelled(const Touch& touch) {}
  // Back to Possible after a sequence: drop timers and per-gesture state.
  virtual void reset() {}

  // Subclasses move the state. Leaving Possible for Began or Ended asks
  // the arbitration first and may end in Failed instead.
  void setState(State state);

 private:
  friend class TouchDispatcher;
  friend class View;

  void fireActions();
  void leaveTouchSequence();

  std::vector<Action> actions_;
  State state_ = State::kPossible;
  View* view_ = nullptr;                   // cleared by the view when it lets go
  TouchDispatcher* dispatcher_ = nullptr;  // set while in a touch sequence
  Touch lastTouch_;
  bool enabled_ = true;
  bool cancelsTouchesInView_ = true;
  std::weak_ptr<GestureRecognizerDelegate> delegate_;
};

}  // namespace ui
