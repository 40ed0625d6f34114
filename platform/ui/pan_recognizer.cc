/*
 * Turns one finger's touches into a drag: touchBegan clears the running values and records where
 * and when the finger went down, and each move goes through track before the state is chosen. The
 * recognizer stays possible until the drag exceeds kSlop, begins on that move, and reports changed
 * on each move after it. Lifting ends a begun drag and fails one that never began.
 */
#include "platform/ui/pan_recognizer.h"

#include <chrono>
#include <cmath>

#include "platform/foundation/run_loop.h"

namespace ui {
namespace {

// A finger that rests this long before lifting throws nothing.
constexpr foundation::Duration kRestBeforeLift = std::chrono::milliseconds(100);

}  // namespace

void PanRecognizer::touchBegan(const Touch& touch) {
  translation_ = {};
  velocity_ = {};
  lastLocation_ = touch.locationInWindow;
  lastTime_ = touch.timestamp;
}

void PanRecognizer::track(const Touch& touch) {
  translation_ = {touch.locationInWindow.x - touch.startLocationInWindow.x,
                  touch.locationInWindow.y - touch.startLocationInWindow.y};
  double dt = foundation::DurationToSeconds(touch.timestamp - lastTime_);
  // A sample whose timestamp is not later than the last one keeps the previous velocity and
  // reference point, so there is no division by zero.
  if (dt > 0) {
    velocity_ = {(touch.locationInWindow.x - lastLocation_.x) / dt,
                 (touch.locationInWindow.y - lastLocation_.y) / dt};
    lastLocation_ = touch.locationInWindow;
    lastTime_ = touch.timestamp;
  }
}

void PanRecognizer::touchMoved(const Touch& touch) {
  track(touch);
  if (state() == State::kPossible) {
    // Straight-line distance from the start, so a move of (6, 8) is exactly 10 and does not begin;
    // it must exceed kSlop.
    if (std::hypot(translation_.x, translation_.y) > kSlop) setState(State::kBegan);
    return;
  }
  setState(State::kChanged);
}

void PanRecognizer::touchEnded(const Touch& touch) {
  // Measured from the last sample that moved time forward, so a finger held still for more than
  // 100 ms lifts with zero velocity.
  if (touch.timestamp - lastTime_ > kRestBeforeLift) velocity_ = {};
  setState(state() == State::kPossible ? State::kFailed : State::kEnded);
}

void PanRecognizer::touchCancelled(const Touch&) { setState(State::kCancelled); }

void PanRecognizer::reset() {
  translation_ = {};
  velocity_ = {};
}

}  // namespace ui
