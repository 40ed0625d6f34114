#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace media {

// The body of a clock thread: calls `tick` at deadlines on a fixed grid, so
// ticks keep their rate however long each takes, until `running` says
// otherwise. `tick` returns the time to the next deadline. `lock` holds the
// mutex that `wake` waits with; it is held while `running` and `tick` are
// called (a tick may release and retake it). A clock that falls more than
// 200 ms behind starts afresh instead of catching up in a burst.
void RunGridClock(std::unique_lock<std::mutex>& lock,
                  std::condition_variable& wake,
                  const std::function<bool()>& running,
                  const std::function<std::chrono::nanoseconds()>& tick);

}  // namespace media
