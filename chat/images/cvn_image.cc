#include "chat/images/cvn_image.h"

#include <any>
#include <cmath>
#include <limits>

#include "platform/ui/screen.h"

namespace cvn {

CVNImage::CVNImage(const ui::KeyframeAnimation& animation) {
  const auto& values = animation.values;
  const auto& keyTimes = animation.keyTimes;
  frameCount_ = values.size();
  // Endless is 0; otherwise whole repeats (NaN and negatives: 0).
  const double repeat = animation.repeatCount;
  if (repeat >= 1 && std::isfinite(repeat)) {
    loopCount_ = repeat >= 0x1p64 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(repeat);
  }
  const double scale = ui::Screen::Main().scale();
  frames_.reserve(values.size());
  durations_.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    graphics::ImagePtr frame;
    if (const auto* image = std::any_cast<graphics::ImagePtr>(&values[i]); image && *image) {
      frame = *image;
      if (frame->scale() != scale) {
        auto copy = std::make_shared<graphics::Image>(*frame);
        copy->setScale(scale);
        frame = std::move(copy);
      }
    }
    frames_.push_back(std::move(frame));
    // Key times may lack the closing 1.0: the last frame lasts to the end
    // of the cycle, a frame without a key time not at all.
    double duration = 0;
    if (i + 1 < keyTimes.size()) {
      duration = (keyTimes[i + 1] - keyTimes[i]) * animation.duration;
    } else if (i < keyTimes.size()) {
      duration = (1.0 - keyTimes[i]) * animation.duration;
    }
    durations_.push_back(duration);
  }
}

graphics::ImagePtr CVNImage::frameAt(size_t index) const { return index < frames_.size() ? frames_[index] : nullptr; }

double CVNImage::durationAt(size_t index) const { return index < durations_.size() ? durations_[index] : 0; }

}  // namespace cvn
