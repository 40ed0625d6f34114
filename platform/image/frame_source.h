#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/graphics/image.h"

namespace image {

// What an animated image view plays: frames with their display times.
// Implementations are immutable once made; any thread.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual size_t frameCount() const = 0;
  // Times to play the whole sequence; 0 = forever.
  virtual uint64_t loopCount() const = 0;
  // Null past the end.
  virtual graphics::ImagePtr frameAt(size_t index) const = 0;
  // Seconds; 0 past the end.
  virtual double durationAt(size_t index) const = 0;
  // Memory of one decoded frame, for the view's caching; 0: no estimate.
  virtual size_t bytesPerFrame() const = 0;
};

// A frame source over a decoded animation (a GIF from the loader), so the
// loading screen can play one without the chat's image helper. Loop count:
// 0 for an endless animation, else its repeat count truncated.
class AnimationFrameSource : public FrameSource {
 public:
  explicit AnimationFrameSource(
      std::shared_ptr<const graphics::ImageAnimation> animation);

  size_t frameCount() const override;
  uint64_t loopCount() const override { return loopCount_; }
  graphics::ImagePtr frameAt(size_t index) const override;
  double durationAt(size_t index) const override;
  size_t bytesPerFrame() const override;

  const std::shared_ptr<const graphics::ImageAnimation>& animation() const {
    return animation_;
  }

 private:
  const std::shared_ptr<const graphics::ImageAnimation> animation_;
  uint64_t loopCount_ = 0;
};

}  // namespace image
