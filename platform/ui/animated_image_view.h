#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/image/frame_source.h"
#include "platform/ui/image_view.h"

namespace foundation {
class FrameSource;
}

namespace ui {

// An image view that plays a frame source frame by frame (the loading
// animation, custom emoji): each frame stays for its duration on the
// current clock, the sequence repeats `loopCount` times (0: forever) and
// then rests on its last frame. It plays while it is in a window. Main
// thread only.
class AnimatedImageView : public ImageView {
 public:
  AnimatedImageView();
  ~AnimatedImageView() override;
  std::string className() const override { return "AnimatedImageView"; }

  const std::shared_ptr<const image::FrameSource>& animatedImage() const {
    return source_;
  }
  // Shows the first frame at once and plays from it.
  void setAnimatedImage(std::shared_ptr<const image::FrameSource> source);
  // A still image replaces the animated one.
  void setImage(graphics::ImagePtr image) override;

  bool isAnimating() const;
  size_t currentFrameIndex() const { return index_; }
  uint64_t loopsCompleted() const { return loops_; }

 protected:
  void didMoveToWindow() override;

 private:
  void updatePlaying();
  void stopPlaying();
  void tick();
  void showFrame(size_t index);

  std::shared_ptr<const image::FrameSource> source_;
  std::shared_ptr<foundation::FrameSource> displayLink_;
  // Clock seconds at the last step, and time owed to the current frame.
  double lastTime_ = 0;
  double elapsed_ = 0;
  size_t index_ = 0;
  uint64_t loops_ = 0;
  bool finished_ = false;
};

}  // namespace ui
