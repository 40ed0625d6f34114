#pragma once

#include <memory>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/touch.h"

namespace ui {

class Window;

// Drives touches into a window the way a finger would, for tests: it moves
// the fake clock between events and runs the main run loop's due work after
// each step, so press timers and posted work happen in order. Points are in
// window coordinates; the window is held weakly (a closed window takes no
// touches). Main thread only.
class TouchInjector {
 public:
  TouchInjector(const std::shared_ptr<Window>& window, foundation::FakeClock& clock);

  // Single steps.
  void down(graphics::Point point);
  void move(graphics::Point point);
  void up();
  void cancel();
  // Moves the clock and runs what became due.
  void wait(foundation::Duration duration);

  void tap(graphics::Point point, foundation::Duration hold = std::chrono::milliseconds(50));
  // Holds for `hold`, then moves through `moves` one step each `step`, then
  // lifts.
  void longPress(graphics::Point point, foundation::Duration hold,
                 const std::vector<graphics::Point>& moves = {},
                 foundation::Duration step = std::chrono::milliseconds(50));
  // From `from` to `to` in `steps` equal moves over `duration`.
  void drag(graphics::Point from, graphics::Point to, int steps = 10,
            foundation::Duration duration = std::chrono::milliseconds(200));

 private:
  void send(TouchPhase phase, graphics::Point point);

  std::weak_ptr<Window> window_;
  foundation::FakeClock& clock_;
  graphics::Point last_;
};

}  // namespace ui
