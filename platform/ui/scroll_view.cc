#include "platform/ui/scroll_view.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/log.h"
#include "platform/foundation/value.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/pan_recognizer.h"
#include "platform/ui/window.h"

namespace ui {

using graphics::Point;

namespace {

// Deceleration: the speed falls by this factor every millisecond (a short
// glide, well under half a second from a brisk flick) and the glide stops
// below kStopSpeed points per second.
constexpr double kDecelerationPerMs = 0.99;
constexpr double kStopSpeed = 10;

double NowSeconds() { return foundation::DurationToSeconds(foundation::Now().time_since_epoch()); }

bool Finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

double EaseInOut(double t) { return t * t * (3 - 2 * t); }

}  // namespace

struct ScrollView::Animation {
  enum class Kind { kOffset, kDeceleration } kind;
  double start = 0;
  Point from;
  // kOffset: the target; kDeceleration: the velocity at the start.
  Point to;
};

ScrollView::ScrollView() {
  pan_ = Make<PanRecognizer>();
  // A touch sequence may hold the recognizer past the view's end (the view
  // left the tree mid-drag): the view is reached through the recognizer,
  // which forgets it when the view dies.
  pan_->addAction([](GestureRecognizer& g) {
    if (auto* self = dynamic_cast<ScrollView*>(g.view())) self->handlePan();
  });
  addGestureRecognizer(pan_);
}

ScrollView::~ScrollView() {
  if (frames_) frames_->invalidate();
}

void ScrollView::setContentOffset(Point offset) {
  UI_CHECK_MAIN_THREAD();
  if (!Finite(offset)) {
    foundation::Log(foundation::LogLevel::kError, "ScrollView: refusing a content offset that is not finite");
    return;
  }
  stopAnimation();
  graphics::Rect b = bounds();
  b.origin = offset;
  setBounds(b);
}

void ScrollView::setContentOffset(Point offset, bool animated) {
  UI_CHECK_MAIN_THREAD();
  if (!animated) return setContentOffset(offset);
  if (!Finite(offset)) {
    foundation::Log(foundation::LogLevel::kError, "ScrollView: refusing a content offset that is not finite");
    return;
  }
  if (offset == contentOffset()) return;
  stopAnimation();
  startAnimation({Animation::Kind::kOffset, NowSeconds(), contentOffset(), offset});
}

void ScrollView::startAnimation(const Animation& animation) {
  animation_ = std::make_unique<Animation>(animation);
  if (!frames_) {
    // The frame source holds its callback; a weak link keeps it from
    // holding the view.
    std::weak_ptr<Responder> weak = weak_from_this();
    frames_ = foundation::FrameSource::Create([weak](foundation::FrameSource&) {
      if (auto self = weak.lock()) static_cast<ScrollView&>(*self).tick();
    });
    frames_->addToRunLoop(foundation::RunLoop::Main(), foundation::RunLoopMode::kCommon);
  }
  frames_->setPaused(false);
}

void ScrollView::stopAnimation() {
  if (!animation_) return;
  bool wasDecelerating = animation_->kind == Animation::Kind::kDeceleration;
  animation_.reset();
  if (frames_) frames_->setPaused(true);
  if (wasDecelerating && decelerating_) {
    decelerating_ = false;
    if (auto d = delegate()) d->scrollViewDidEndDecelerating(*this);
  }
}

void ScrollView::tick() {
  if (!animation_) return;
  // Setting the offset below would stop the animation: move the bounds
  // directly.
  auto move = [this](Point p) {
    graphics::Rect b = bounds();
    b.origin = p;
    setBounds(b);
  };
  std::shared_ptr<View> keep = shared();  // a delegate may drop the last owner
  double t = NowSeconds() - animation_->start;
  if (animation_->kind == Animation::Kind::kOffset) {
    Animation a = *animation_;
    double f = std::clamp(t / kScrollAnimationDuration, 0.0, 1.0);
    if (f >= 1) {
      animation_.reset();
      frames_->setPaused(true);
      move(a.to);
      didEndScrollingAnimation();
      if (auto d = delegate()) d->scrollViewDidEndScrollingAnimation(*this);
      return;
    }
    double e = EaseInOut(f);
    move({a.from.x + (a.to.x - a.from.x) * e, a.from.y + (a.to.y - a.from.y) * e});
    return;
  }
  // Deceleration: v(t) = v0·k^ms, so the distance is v0·(k^ms − 1)/ln k per ms.
  Animation a = *animation_;
  double ms = t * 1000;
  double decay = std::pow(kDecelerationPerMs, ms);
  double lnK = std::log(kDecelerationPerMs);
  Point p{a.from.x + a.to.x / 1000 * (decay - 1) / lnK, a.from.y + a.to.y / 1000 * (decay - 1) / lnK};
  Point c = clamped(p);
  double speed = std::hypot(a.to.x, a.to.y) * decay;
  move(c);
  if (!(c == p) || speed < kStopSpeed) stopAnimation();
}

void ScrollView::boundsOriginDidChange(Point) {
  // Tiling views (tables, collections) place their content at the next
  // layout pass.
  setNeedsLayout();
  std::shared_ptr<View> keep = shared();
  didScroll();
  if (auto d = delegate()) d->scrollViewDidScroll(*this);
}

void ScrollView::setContentSize(graphics::Size size) {
  UI_CHECK_MAIN_THREAD();
  if (!std::isfinite(size.width) || !std::isfinite(size.height)) {
    foundation::Log(foundation::LogLevel::kError, "ScrollView: refusing a content size that is not finite");
    return;
  }
  graphics::Size old = contentSize_;
  contentSize_ = size;
  // Content that shrank under the offset would leave nothing on screen until
  // a drag: an axis that shrank brings its offset back to the far edge.
  Point offset = contentOffset(), max = maximumContentOffset();
  Point inRange{size.width < old.width ? std::min(offset.x, max.x) : offset.x,
                size.height < old.height ? std::min(offset.y, max.y) : offset.y};
  if (!(inRange == offset)) setContentOffset(inRange);
}

void ScrollView::setContentInset(graphics::EdgeInsets insets) {
  UI_CHECK_MAIN_THREAD();
  contentInset_ = insets;
}

void ScrollView::setScrollIndicatorInsets(graphics::EdgeInsets insets) {
  UI_CHECK_MAIN_THREAD();
  scrollIndicatorInsets_ = insets;
}

Point ScrollView::minimumContentOffset() const {
  UI_CHECK_MAIN_THREAD();
  return {-contentInset_.left, -contentInset_.top};
}

Point ScrollView::maximumContentOffset() const {
  UI_CHECK_MAIN_THREAD();
  Point min = minimumContentOffset();
  graphics::Size size = bounds().size;
  return {std::max(min.x, contentSize_.width + contentInset_.right - size.width),
          std::max(min.y, contentSize_.height + contentInset_.bottom - size.height)};
}

Point ScrollView::clamped(Point offset) const {
  Point min = minimumContentOffset(), max = maximumContentOffset();
  return {std::clamp(offset.x, min.x, max.x), std::clamp(offset.y, min.y, max.y)};
}

void ScrollView::setScrollEnabled(bool enabled) {
  UI_CHECK_MAIN_THREAD();
  scrollEnabled_ = enabled;
  pan_->setEnabled(enabled);
}

bool ScrollView::scrollToTop() {
  UI_CHECK_MAIN_THREAD();
  if (!scrollsToTop_) return false;
  if (auto d = delegate(); d && !d->scrollViewShouldScrollToTop(*this)) return false;
  setContentOffset({contentOffset().x, -contentInset_.top}, true);
  if (auto d = delegate()) d->scrollViewDidScrollToTop(*this);
  return true;
}

void ScrollView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  Point offset = contentOffset();
  entry.set("contentOffset", foundation::MakeArray({DumpNumber(offset.x), DumpNumber(offset.y)}));
  entry.set("contentSize", DumpSize(contentSize_));
  if (!(contentInset_ == graphics::EdgeInsets{})) {
    entry.set("contentInset", foundation::MakeArray({DumpNumber(contentInset_.top), DumpNumber(contentInset_.left),
                                                     DumpNumber(contentInset_.bottom),
                                                     DumpNumber(contentInset_.right)}));
  }
}

Point ScrollView::fromWindowVector(Point v) const {
  Point zero = convertPointFrom({0, 0}, nullptr);
  Point end = convertPointFrom(v, nullptr);
  return {end.x - zero.x, end.y - zero.y};
}

void ScrollView::handlePan() {
  std::shared_ptr<View> keep = shared();
  switch (pan_->state()) {
    case GestureRecognizer::State::kBegan:
      stopAnimation();
      dragging_ = true;
      dragStartOffset_ = contentOffset();
      dragStartTranslation_ = pan_->translation();
      if (keyboardDismissMode_ == KeyboardDismissMode::kOnDrag) {
        if (std::shared_ptr<Window> w = window()) w->endEditing(true);
      }
      if (auto d = delegate()) d->scrollViewWillBeginDragging(*this);
      break;
    case GestureRecognizer::State::kChanged: {
      // Content follows the finger from where the drag began; the finger is
      // in window coordinates, which a flipped table turns upside down.
      Point t = pan_->translation();
      Point moved{t.x - dragStartTranslation_.x, t.y - dragStartTranslation_.y};
      Point local = fromWindowVector(moved);
      setContentOffset(clamped({dragStartOffset_.x - local.x, dragStartOffset_.y - local.y}));
      break;
    }
    case GestureRecognizer::State::kEnded:
    case GestureRecognizer::State::kCancelled: {
      dragging_ = false;
      Point v = pan_->state() == GestureRecognizer::State::kEnded ? pan_->velocity() : Point{};
      // The offset moves against the finger.
      Point local = fromWindowVector(v);
      local = {-local.x, -local.y};
      bool glide = std::hypot(local.x, local.y) >= kStopSpeed;
      if (auto d = delegate()) d->scrollViewDidEndDragging(*this, glide);
      if (glide) {
        decelerating_ = true;
        startAnimation({Animation::Kind::kDeceleration, NowSeconds(), contentOffset(), local});
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace ui
