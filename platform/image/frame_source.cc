/*
 * Wraps a shared decoded animation as a frame source. A null animation has no frames, and every
 * accessor checks the index against frameCount.
 */
#include "platform/image/frame_source.h"

#include <cmath>

namespace image {

AnimationFrameSource::AnimationFrameSource(
    std::shared_ptr<const graphics::ImageAnimation> animation)
    : animation_(std::move(animation)) {
  const double repeat = animation_ ? animation_->repeatCount : 0;
  // A repeat count of 2.7 gives 2 loops, while an infinite, NaN or below-1 count leaves 0, which
  // means endless.
  if (std::isfinite(repeat) && repeat >= 1) {
    // Far beyond anything that plays; keeps the cast defined.
    loopCount_ = repeat >= 1e18 ? 0 : static_cast<uint64_t>(repeat);
  }
}

size_t AnimationFrameSource::frameCount() const {
  return animation_ ? animation_->frames.size() : 0;
}

graphics::ImagePtr AnimationFrameSource::frameAt(size_t index) const {
  return index < frameCount() ? animation_->frames[index] : nullptr;
}

double AnimationFrameSource::durationAt(size_t index) const {
  return index < frameCount() ? animation_->frameDuration(index) : 0;
}

size_t AnimationFrameSource::bytesPerFrame() const {
  graphics::ImagePtr first = frameAt(0);
  return first ? first->byteCount() : 0;
}

}  // namespace image
