#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/frame_source.h"
#include "platform/ui/layer_animation.h"

namespace cvn {

// An animated image as the animated image view plays it, made from the
// loader's keyframe animation: its image values become frames at the
// screen scale (decoded once, here), each lasting its share of the cycle.
class CVNImage : public image::FrameSource {
 public:
  explicit CVNImage(const ui::KeyframeAnimation& animation);

  size_t frameCount() const override { return frameCount_; }
  uint64_t loopCount() const override { return loopCount_; }
  graphics::ImagePtr frameAt(size_t index) const override;
  double durationAt(size_t index) const override;
  size_t bytesPerFrame() const override { return 0; }  // no estimate

 private:
  uint64_t frameCount_ = 0;
  uint64_t loopCount_ = 0;
  std::vector<graphics::ImagePtr> frames_;
  std::vector<double> durations_;
};

}  // namespace cvn
