/*
 * Paces a clock thread on absolute deadlines, sleeping on the condition variable between them.
 */
#include "platform/media/grid_clock.h"

namespace media {

void RunGridClock(std::unique_lock<std::mutex>& lock,
                  std::condition_variable& wake,
                  const std::function<bool()>& running,
                  const std::function<std::chrono::nanoseconds()>& tick) {
  using std::chrono::steady_clock;
  constexpr auto kMaxLag = std::chrono::milliseconds(200);
  steady_clock::time_point due = steady_clock::now();
  while (running()) {
    steady_clock::time_point now = steady_clock::now();
    if (now < due) {
      wake.wait_until(lock, due);
      continue;
    }
    // For example, 250 ms late with 10 ms ticks, due jumps to now instead of 25 ticks running back
    // to back.
    if (now - due > kMaxLag)
      due = now;
    due += tick();
  }
}

}  // namespace media
