/*
 * Recognizes a held press. touchBegan arms a one-shot main run-loop timer that sets the state to
 * began after minimumPressDuration. Moving past allowableMovement before then fails the gesture,
 * while later moves report changes. Lifting before the timer fires fails; lifting after it ends.
 */
#include "platform/ui/long_press_recognizer.h"

#include <cmath>

#include "platform/ui/main_thread.h"

namespace ui {

LongPressRecognizer::~LongPressRecognizer() {
  if (timer_) timer_->invalidate();
}

void LongPressRecognizer::setMinimumPressDuration(double seconds) {
  UI_CHECK_MAIN_THREAD();
  // Non-finite, zero and negative durations become 0.
  minimumPressDuration_ = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

void LongPressRecognizer::setAllowableMovement(double points) {
  UI_CHECK_MAIN_THREAD();
  // NaN becomes 0, so any movement at all fails the press.
  allowableMovement_ = std::isnan(points) ? 0 : points;
}

void LongPressRecognizer::touchBegan(const Touch&) {
  // A new touch replaces any pending timer.
  if (timer_) timer_->invalidate();
  // The callback holds only a weak pointer, so the timer does not keep the recognizer alive; once
  // the recognizer is gone the callback does nothing.
  std::weak_ptr<GestureRecognizer> weak = weak_from_this();
  timer_ = foundation::Timer::Create(foundation::SecondsToDuration(minimumPressDuration_), false,
                                     [weak](foundation::Timer&) {
                                       if (auto self = weak.lock()) {
                                         static_cast<LongPressRecognizer&>(*self).setState(
                                             State::kBegan);
                                       }
                                     });
  // Common modes: a press lasts through a tracking run of the loop.
  foundation::RunLoop::Main()->addTimer(timer_, foundation::RunLoopMode::kCommon);
}

void LongPressRecognizer::touchMoved(const Touch& touch) {
  if (state() == State::kPossible) {
    double dx = touch.locationInWindow.x - touch.startLocationInWindow.x;
    double dy = touch.locationInWindow.y - touch.startLocationInWindow.y;
    // Distance is measured from the touch's start: a move of 6 across and 8 down is 10, not above
    // the default 10, so the press stays possible.
    if (std::hypot(dx, dy) > allowableMovement_) {
      if (timer_) timer_->invalidate();
      setState(State::kFailed);
    }
    return;
  }
  setState(State::kChanged);
}

void LongPressRecognizer::touchEnded(const Touch&) {
  if (timer_) timer_->invalidate();
  // Still possible means the timer never fired.
  setState(state() == State::kPossible ? State::kFailed : State::kEnded);
}

void LongPressRecognizer::touchCancelled(const Touch&) {
  if (timer_) timer_->invalidate();
  setState(State::kCancelled);
}

void LongPressRecognizer::reset() {
  if (timer_) timer_->invalidate();
  timer_.reset();
}

}  // namespace ui
