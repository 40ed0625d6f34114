/*
 * Fails the tap once the finger strays too far or the touch is cancelled.
 */
#include "platform/ui/tap_recognizer.h"

#include <cmath>

namespace ui {

void TapRecognizer::touchMoved(const Touch& touch) {
  double dx = touch.locationInWindow.x - touch.startLocationInWindow.x;
  double dy = touch.locationInWindow.y - touch.startLocationInWindow.y;
  // The straight-line distance is compared, so a move of 6 across and 8 down is exactly 10 and
  // still counts as a tap, since only more than 10 fails.
  if (std::hypot(dx, dy) > kAllowableMovement) setState(State::kFailed);
}

void TapRecognizer::touchEnded(const Touch& touch) {
  touchMoved(touch);
  setState(State::kEnded);
}

void TapRecognizer::touchCancelled(const Touch&) { setState(State::kFailed); }

}  // namespace ui
