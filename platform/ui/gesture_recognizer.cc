#include "platform/ui/gesture_recognizer.h"

#include "platform/ui/main_thread.h"
#include "platform/ui/touch_dispatcher.h"
#include "platform/ui/view.h"

namespace ui {

GestureRecognizer::GestureRecognizer(Action action) {
  UI_CHECK_MAIN_THREAD();
  if (action) actions_.push_back(std::move(action));
}

// A recognizer in a sequence is held by the dispatcher, so it cannot die in
// one; the check guards that promise.
GestureRecognizer::~GestureRecognizer() { FOUNDATION_CHECK(dispatcher_ == nullptr); }

void GestureRecognizer::addAction(Action action) {
  UI_CHECK_MAIN_THREAD();
  if (action) actions_.push_back(std::move(action));
}

void GestureRecognizer::setEnabled(bool enabled) {
  UI_CHECK_MAIN_THREAD();
  enabled_ = enabled;
  if (!enabled) leaveTouchSequence();
}

graphics::Point GestureRecognizer::locationInView(const View* view) const {
  UI_CHECK_MAIN_THREAD();
  return lastTouch_.locationIn(view);
}

void GestureRecognizer::setState(State state) {
  UI_CHECK_MAIN_THREAD();
  if (!dispatcher_) return;  // no touch sequence to report to
  State old = state_;
  switch (old) {
    case State::kPossible:
      if (state == State::kBegan || state == State::kEnded) {
        if (!dispatcher_->allowRecognition(*this)) {
          state_ = State::kFailed;
          return;
        }
        state_ = state;
        dispatcher_->recognized(*this);
        fireActions();
      } else if (state == State::kFailed || state == State::kCancelled) {
        state_ = State::kFailed;
      }
      return;
    case State::kBegan:
    case State::kChanged:
      if (state == State::kPossible || state == State::kBegan) return;
      state_ = state == State::kFailed ? State::kCancelled : state;
      fireActions();
      return;
    case State::kEnded:
    case State::kCancelled:
    case State::kFailed:
      return;  // decided until the sequence ends
  }
}

void GestureRecognizer::fireActions() {
  // An action may remove this recognizer from its view, its last owner.
  std::shared_ptr<GestureRecognizer> keep = weak_from_this().lock();
  std::vector<Action> actions = actions_;
  for (auto& action : actions) action(*this);
}

void GestureRecognizer::leaveTouchSequence() {
  if (!dispatcher_) return;
  std::shared_ptr<GestureRecognizer> keep = weak_from_this().lock();
  dispatcher_->forget(*this);
  if (state_ == State::kBegan || state_ == State::kChanged) {
    state_ = State::kCancelled;
    fireActions();
  }
  state_ = State::kPossible;
  reset();
}

}  // namespace ui
