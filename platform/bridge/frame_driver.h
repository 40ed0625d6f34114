#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/foundation/run_loop.h"

namespace bridge {

// The clock the frame-update driver ticks from: a display link by default;
// the application may supply another (one that falls back to a timer in the
// background) through a factory.
class FrameClock {
 public:
  virtual ~FrameClock() = default;
  virtual void addToRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                            foundation::RunLoopMode mode) = 0;
  virtual void removeFromRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                                 foundation::RunLoopMode mode) = 0;
  virtual void setPaused(bool paused) = 0;
  virtual bool isPaused() const = 0;
  virtual void invalidate() = 0;
  virtual double timestamp() const = 0;  // seconds
  virtual double duration() const = 0;   // seconds
};

// Makes a clock that calls `tick` (with itself) on every frame.
using FrameClockFactory =
    std::function<std::shared_ptr<FrameClock>(std::function<void(FrameClock&)> tick)>;

// The default clock: a foundation::FrameSource.
FrameClockFactory DefaultFrameClockFactory();

struct FrameUpdate {
  double timestamp;
  double duration;
};

class FrameObserver {
 public:
  virtual ~FrameObserver() = default;
  virtual bool paused() const = 0;
  virtual void didUpdateFrame(const FrameUpdate& update) = 0;
};

// Drives per-frame work on the script thread: ticks its observers from a
// clock attached to the script thread's run loop in the common modes, and
// keeps the clock paused while no observer wants frames. Script thread only
// (the clock itself may be switched from anywhere).
class FrameUpdateDriver {
 public:
  FrameUpdateDriver(std::shared_ptr<foundation::RunLoop> loop, const FrameClockFactory& factory);
  ~FrameUpdateDriver();

  void addObserver(std::shared_ptr<FrameObserver> observer);
  void removeObserver(const std::shared_ptr<FrameObserver>& observer);
  // An observer's paused() may have changed.
  void observerPauseChanged();
  void invalidate();
  FrameClock* clock() const { return clock_.get(); }

 private:
  void tick(FrameClock& clock);

  std::shared_ptr<foundation::RunLoop> loop_;
  std::shared_ptr<FrameClock> clock_;
  std::vector<std::shared_ptr<FrameObserver>> observers_;
  std::shared_ptr<bool> alive_;
};

}  // namespace bridge
