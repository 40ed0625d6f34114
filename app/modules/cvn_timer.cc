/*
 * Keeps one repeating run-loop timer per numeric key in timers_, all on the main thread.
 * setInterval replaces any timer under the same key, and each firing reaches tick, which sends the
 * key back to the script as a "CVNTimer" event. clearInterval and invalidate take timers out of
 * the table and invalidate them so they stop firing.
 */
#include "app/modules/cvn_timer.h"

#include <cmath>

#include "platform/foundation/log.h"

namespace cvn {

using foundation::Value;

CORVANE_REGISTER_MODULE(CVNTimer, "CVNTimer");

CVNTimer::CVNTimer() {
  exportMethod("setInterval", {bridge::Arg::kNumber, bridge::Arg::kNumber},
               [this](const bridge::Arguments& a) { setInterval(a.number(0), a.number(1)); });
  exportMethod("clearInterval", {bridge::Arg::kNumber},
               [this](const bridge::Arguments& a) { clearInterval(a.number(0)); });
}

CVNTimer::~CVNTimer() {
  for (auto& [key, timer] : timers_) timer->invalidate();
}

std::vector<std::string> CVNTimer::supportedEvents() const {
  return {std::string(kCVNTimerEvent)};
}

double CVNTimer::IntervalForDelay(double delay) {
  if (std::isnan(delay)) return 0.0;
  // For example, a delay of 1500 gives 1.5f, widened to 1.5. An infinite delay stays infinite in
  // float, and the min below turns it into kMaximumInterval.
  const float seconds = static_cast<float>(delay) / 1000.0f;
  // Infinity and values beyond the clock's range would overflow the deadline.
  return std::min(static_cast<double>(seconds), kMaximumInterval);
}

void CVNTimer::setInterval(double key, double delay) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  // A NaN key compares unequal to everything, so the ordered map could never find or clear it.
  if (std::isnan(key)) {
    foundation::Log(foundation::LogLevel::kWarning, "CVNTimer: setInterval without a key");
    return;
  }
  // Clearing first means a second setInterval for the same key leaves only the new timer running.
  clearInterval(key);
  Value userInfo = foundation::MakeDictionary({{"key", key}});
  // The closure holds the module weakly, so a firing after the module is gone does nothing.
  std::weak_ptr<Module> weak = weak_from_this();
  auto timer = foundation::Timer::Create(
      foundation::SecondsToDuration(IntervalForDelay(delay)), /*repeats=*/true,
      [weak, userInfo](foundation::Timer&) {
        if (auto self = weak.lock()) static_cast<CVNTimer*>(self.get())->tick(userInfo);
      });
  foundation::RunLoop::Current()->addTimer(timer, foundation::RunLoopMode::kCommon);
  timers_[key] = std::move(timer);
}

void CVNTimer::clearInterval(double key) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  it->second->invalidate();
  timers_.erase(it);
}

std::shared_ptr<foundation::Timer> CVNTimer::timerForKey(double key) const {
  auto it = timers_.find(key);
  return it == timers_.end() ? nullptr : it->second;
}

void CVNTimer::tick(const Value& userInfo) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  sendEvent(kCVNTimerEvent, userInfo);
}

void CVNTimer::invalidate() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  for (auto& [key, timer] : timers_) timer->invalidate();
  timers_.clear();
}

}  // namespace cvn
