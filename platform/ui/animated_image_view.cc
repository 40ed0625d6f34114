/*
 * Plays a frame source through a display link on the main run loop. updatePlaying starts or stops
 * the link from the source, its frame count, finished_ and the window. Each tick adds clock time
 * to elapsed_, steps index_ and loops_, and hands the frame to ImageView through showFrame.
 */
#include "platform/ui/animated_image_view.h"

#include <cmath>

#include "platform/foundation/run_loop.h"
#include "platform/ui/main_thread.h"

namespace ui {
namespace {

// A frame without a usable duration shows for one display frame, so a
// sequence of them still moves and never spins.
constexpr double kShortestFrame = 1.0 / 60;

double NowSeconds() {
  return foundation::DurationToSeconds(foundation::Now().time_since_epoch());
}

// A non-finite, zero or negative duration counts as kShortestFrame.
double FrameDuration(const image::FrameSource& source, size_t index) {
  const double d = source.durationAt(index);
  return std::isfinite(d) && d > 0 ? d : kShortestFrame;
}

}  // namespace

AnimatedImageView::AnimatedImageView() = default;

// Invalidated so the run loop stops calling into a view that is gone.
AnimatedImageView::~AnimatedImageView() {
  if (displayLink_)
    displayLink_->invalidate();
}

void AnimatedImageView::setAnimatedImage(
    std::shared_ptr<const image::FrameSource> source) {
  UI_CHECK_MAIN_THREAD();
  // Stops first so the next start takes a fresh lastTime_; the first frame shows even when the
  // source will not play.
  stopPlaying();
  source_ = std::move(source);
  index_ = 0;
  loops_ = 0;
  elapsed_ = 0;
  finished_ = false;
  showFrame(0);
  updatePlaying();
}

void AnimatedImageView::setImage(graphics::ImagePtr image) {
  UI_CHECK_MAIN_THREAD();
  stopPlaying();
  // With no source, later calls to updatePlaying keep it stopped.
  source_.reset();
  ImageView::setImage(std::move(image));
}

bool AnimatedImageView::isAnimating() const {
  return displayLink_ != nullptr;
}

void AnimatedImageView::didMoveToWindow() {
  updatePlaying();
}

void AnimatedImageView::showFrame(size_t index) {
  ImageView::setImage(source_ ? source_->frameAt(index) : nullptr);
}

void AnimatedImageView::updatePlaying() {
  // A single-frame source never plays.
  const bool wanted =
      source_ && source_->frameCount() > 1 && !finished_ && window();
  if (!wanted) {
    stopPlaying();
    return;
  }
  // Already playing: lastTime_ stays, so no time is lost or counted twice.
  if (displayLink_)
    return;
  lastTime_ = NowSeconds();
  // Weak, so the link never keeps the view alive; after the view is gone the callback does
  // nothing.
  std::weak_ptr<View> weak = shared();
  displayLink_ =
      foundation::FrameSource::Create([weak](foundation::FrameSource&) {
        if (auto view = weak.lock())
          static_cast<AnimatedImageView&>(*view).tick();
      });
  displayLink_->addToRunLoop(foundation::RunLoop::Main(),
                             foundation::RunLoopMode::kCommon);
}

void AnimatedImageView::stopPlaying() {
  if (!displayLink_)
    return;
  displayLink_->invalidate();
  displayLink_.reset();
}

void AnimatedImageView::tick() {
  UI_CHECK_MAIN_THREAD();
  if (!source_)
    return;
  const double now = NowSeconds();
  // The max keeps a clock that goes backwards from rewinding.
  elapsed_ += std::max(0.0, now - lastTime_);
  lastTime_ = now;
  const size_t count = source_->frameCount();
  const uint64_t loopCount = source_->loopCount();
  double cycle = 0;
  for (size_t i = 0; i < count; ++i)
    cycle += FrameDuration(*source_, i);
  // Whole cycles at once (after a long pause), then frame by frame.
  if (elapsed_ >= cycle) {
    // Example: durations 0.1, 0.1 and 0.2 make a 0.4 cycle; elapsed 1.0 adds 2 loops and leaves
    // 0.2, and the loop below then steps from frame 0 to frame 2.
    const double cycles = std::floor(elapsed_ / cycle);
    elapsed_ -= cycles * cycle;
    // The min keeps the conversion inside uint64_t.
    loops_ += static_cast<uint64_t>(std::min(cycles, 1e18));
  }
  // Stops once a finite loop count is reached, or when the current frame still has time left.
  while (!(loopCount != 0 && loops_ >= loopCount)) {
    const double d = FrameDuration(*source_, index_);
    if (elapsed_ < d)
      break;
    elapsed_ -= d;
    if (++index_ == count) {
      index_ = 0;
      ++loops_;
    }
  }
  // Clamps the count and rests on the last frame, and finished_ keeps updatePlaying from
  // restarting.
  if (loopCount != 0 && loops_ >= loopCount) {
    loops_ = loopCount;
    index_ = count - 1;
    finished_ = true;
  }
  showFrame(index_);
  if (finished_)
    stopPlaying();
}

}  // namespace ui
