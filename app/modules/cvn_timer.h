#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bridge/module.h"
#include "platform/foundation/run_loop.h"

namespace cvn {

inline constexpr std::string_view kCVNTimerEvent = "CVNTimer";

// "CVNTimer": repeating timers the script keys by number, on the main run
// loop in the common modes (they fire while a scroll view tracks too); each
// firing sends the event "CVNTimer" {"key": key}. Main thread only.
class CVNTimer : public bridge::EventEmitter {
 public:
  // Longer delays, infinities included, are held to this.
  static constexpr double kMaximumInterval = 86400.0;

  CVNTimer();
  ~CVNTimer() override;

  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }
  bool requiresMainQueueSetup() const override { return true; }
  std::vector<std::string> supportedEvents() const override;
  void invalidate() override;

  // Seconds for a delay in milliseconds: computed in single precision, then
  // widened. NaN gives 0 (the timer's minimum applies).
  static double IntervalForDelay(double delay);

  void setInterval(double key, double delay);
  void clearInterval(double key);
  // The running timer of `key`, or null.
  std::shared_ptr<foundation::Timer> timerForKey(double key) const;

 private:
  void tick(const foundation::Value& userInfo);

  // Keys compare by value; a timer that leaves the table is invalidated.
  std::map<double, std::shared_ptr<foundation::Timer>> timers_;
};

}  // namespace cvn
