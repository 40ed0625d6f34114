/*
 * Feeds a window one touch phase at a time and drains the main run loop after each, so whatever an
 * event starts has finished before the next step. Tap, long press and drag are built from down,
 * move, wait and up. Up and cancel reuse the last point sent, so a sequence ends where it last
 * was.
 */
#include "platform/ui/touch_injector.h"

#include <algorithm>

#include "platform/foundation/run_loop.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/window.h"

namespace ui {

TouchInjector::TouchInjector(const std::shared_ptr<Window>& window, foundation::FakeClock& clock)
    : window_(window), clock_(clock) {
  UI_CHECK_MAIN_THREAD();
}

void TouchInjector::send(TouchPhase phase, graphics::Point point) {
  UI_CHECK_MAIN_THREAD();
  last_ = point;
  // A window that is gone drops the touch, but last_ is still updated and the run loop still runs.
  if (std::shared_ptr<Window> window = window_.lock()) window->sendTouch(phase, point);
  foundation::RunLoop::Main()->runPending();
}

void TouchInjector::down(graphics::Point point) { send(TouchPhase::kBegan, point); }
void TouchInjector::move(graphics::Point point) { send(TouchPhase::kMoved, point); }
void TouchInjector::up() { send(TouchPhase::kEnded, last_); }
void TouchInjector::cancel() { send(TouchPhase::kCancelled, last_); }

void TouchInjector::wait(foundation::Duration duration) {
  UI_CHECK_MAIN_THREAD();
  // A zero or negative wait leaves the clock alone and only runs work that is already due.
  if (duration > foundation::Duration::zero()) clock_.advance(duration);
  foundation::RunLoop::Main()->runPending();
}

void TouchInjector::tap(graphics::Point point, foundation::Duration hold) {
  down(point);
  wait(hold);
  up();
}

void TouchInjector::longPress(graphics::Point point, foundation::Duration hold,
                              const std::vector<graphics::Point>& moves,
                              foundation::Duration step) {
  down(point);
  wait(hold);
  for (const graphics::Point& p : moves) {
    move(p);
    wait(step);
  }
  up();
}

void TouchInjector::drag(graphics::Point from, graphics::Point to, int steps,
                         foundation::Duration duration) {
  // Fewer than one step counts as one, so the division below never divides by zero. For example, 4
  // steps over 200 ms wait 50 ms before each move, landing at 25%, 50%, 75% and 100% of the way;
  // the last move is exactly `to`.
  steps = std::max(steps, 1);
  down(from);
  for (int i = 1; i <= steps; ++i) {
    wait(duration / steps);
    double f = static_cast<double>(i) / steps;
    move({from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f});
  }
  up();
}

}  // namespace ui
