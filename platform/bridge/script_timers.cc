#include "platform/bridge/script_timers.h"

#include <algorithm>
#include <vector>

namespace bridge {

ScriptTimers::ScriptTimers(FrameUpdateDriver* driver, Fire fire)
    : driver_(driver), fire_(std::move(fire)) {}

void ScriptTimers::create(int64_t id, double milliseconds, bool repeats) {
  foundation::Duration interval = foundation::SecondsToDuration(milliseconds / 1000.0);
  // A zero interval would make a repeating timer fire on every frame forever
  // without advancing; one frame is the shortest step.
  if (repeats) interval = std::max(interval, foundation::FrameSource::kFrameInterval);
  timers_[id] = {foundation::Now() + interval, interval, repeats};
  if (driver_) driver_->observerPauseChanged();
}

void ScriptTimers::remove(int64_t id) { timers_.erase(id); }

void ScriptTimers::didUpdateFrame(const FrameUpdate&) {
  foundation::TimePoint now = foundation::Now();
  std::vector<std::pair<foundation::TimePoint, int64_t>> due;
  for (const auto& [id, e] : timers_) {
    if (e.due <= now) due.emplace_back(e.due, id);
  }
  std::sort(due.begin(), due.end());
  for (const auto& [when, id] : due) {
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;  // cleared by an earlier callback
    if (it->second.repeats) {
      it->second.due = std::max(it->second.due + it->second.interval, now + it->second.interval);
    } else {
      timers_.erase(it);
    }
    fire_(id);
  }
}

}  // namespace bridge
