#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "platform/bridge/frame_driver.h"

namespace bridge {

// The script's setTimeout / setInterval, served by the frame-update driver:
// on each frame the timers whose deadline (on the current clock) has passed
// fire, earliest first. Paused while no timer exists. Script thread only.
class ScriptTimers : public FrameObserver {
 public:
  using Fire = std::function<void(int64_t id)>;
  ScriptTimers(FrameUpdateDriver* driver, Fire fire);

  // Delays that are NaN or negative count as 0.
  void create(int64_t id, double milliseconds, bool repeats);
  void remove(int64_t id);
  size_t count() const { return timers_.size(); }

  bool paused() const override { return timers_.empty(); }
  void didUpdateFrame(const FrameUpdate& update) override;

 private:
  struct Entry {
    foundation::TimePoint due;
    foundation::Duration interval;
    bool repeats;
  };
  FrameUpdateDriver* driver_;
  Fire fire_;
  std::map<int64_t, Entry> timers_;
};

}  // namespace bridge
