/*
 * Works out how long an animation runs from its duration, repeat count and, for basic animations,
 * reversing. isFinished sets that total against the begin time the layer stamped.
 */
#include "platform/ui/layer_animation.h"

#include <chrono>
#include <cmath>

#include "platform/foundation/run_loop.h"

namespace ui {

double LayerAnimation::singleRunSeconds() const {
  return std::isfinite(duration) && duration > 0 ? duration : 0;
}

double LayerAnimation::totalDuration() const {
  if (repeatCount == kForever) return kForever;
  // Counts below 1, and NaN, run once. With duration 0.25 and repeatCount 2.5 the total is 0.625
  // seconds.
  double repeats = repeatCount >= 1 ? repeatCount : 1;
  return singleRunSeconds() * repeats;
}

double BasicAnimation::totalDuration() const {
  double total = LayerAnimation::totalDuration();
  return autoreverses ? total * 2 : total;
}

bool LayerAnimation::isFinished(foundation::TimePoint now) const {
  double total = totalDuration();
  if (total == kForever) return false;
  return now >= beginTime + foundation::SecondsToDuration(total);
}

}  // namespace ui
