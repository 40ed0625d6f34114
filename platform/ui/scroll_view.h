#pragma once

#include <memory>
#include <string>

#include "platform/foundation/run_loop.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/view.h"

namespace ui {

class PanRecognizer;
class ScrollView;

// Told about scrolling. Main thread.
class ScrollViewDelegate {
 public:
  virtual ~ScrollViewDelegate() = default;
  // Every change of the content offset, whatever moved it.
  virtual void scrollViewDidScroll(ScrollView& scrollView) {}
  virtual void scrollViewWillBeginDragging(ScrollView& scrollView) {}
  virtual void scrollViewDidEndDragging(ScrollView& scrollView, bool willDecelerate) {}
  virtual void scrollViewDidEndDecelerating(ScrollView& scrollView) {}
  // An animated setContentOffset (or scroll to a row) reached its end.
  virtual void scrollViewDidEndScrollingAnimation(ScrollView& scrollView) {}
  virtual bool scrollViewShouldScrollToTop(ScrollView& scrollView) { return true; }
  virtual void scrollViewDidScrollToTop(ScrollView& scrollView) {}
};

enum class KeyboardDismissMode { kNone = 0, kOnDrag = 1, kInteractive = 2 };

// A view whose bounds origin is the content offset: the content (its
// subviews, laid out in content coordinates) moves under the bounds.
// A drag moves the offset with the finger, clamped to the content plus the
// insets, then decelerates briefly on the clock; it begins once the finger
// has moved 10 points and then cancels the touch handling of the views
// below (a tap without movement still reaches them). Offsets set by code are
// not clamped; NaN or infinite ones are refused with a log line.
// Main thread only.
class ScrollView : public View {
 public:
  // An animated offset change takes this long.
  static constexpr double kScrollAnimationDuration = 0.3;

  ScrollView();
  ~ScrollView() override;
  std::string className() const override { return "UIScrollView"; }

  graphics::Point contentOffset() const { return bounds().origin; }
  void setContentOffset(graphics::Point offset);
  // Animated: moves on the clock (did-scroll on every frame), then
  // did-end-scrolling-animation. The current offset again runs nothing and
  // calls nothing; a drag or an offset set without animation stops it
  // (without the end call).
  void setContentOffset(graphics::Point offset, bool animated);
  bool isScrollingAnimationRunning() const { return animation_ != nullptr; }

  graphics::Size contentSize() const { return contentSize_; }
  // Content that shrinks past the offset brings the offset back to the
  // maximum (stopping an animation), so the view never shows nothing.
  void setContentSize(graphics::Size size);
  graphics::EdgeInsets contentInset() const { return contentInset_; }
  void setContentInset(graphics::EdgeInsets insets);
  graphics::EdgeInsets scrollIndicatorInsets() const { return scrollIndicatorInsets_; }
  void setScrollIndicatorInsets(graphics::EdgeInsets insets);
  // The offsets a drag may reach: from minus the top-left insets to the
  // content's far edge plus the bottom-right insets (never below the
  // minimum).
  graphics::Point minimumContentOffset() const;
  graphics::Point maximumContentOffset() const;

  bool isDragging() const { return dragging_; }
  bool isDecelerating() const { return decelerating_; }
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool enabled);
  bool scrollsToTop() const { return scrollsToTop_; }
  void setScrollsToTop(bool scrolls) { scrollsToTop_ = scrolls; }
  KeyboardDismissMode keyboardDismissMode() const { return keyboardDismissMode_; }
  void setKeyboardDismissMode(KeyboardDismissMode mode) { keyboardDismissMode_ = mode; }

  // A tap on the status bar: when scrollsToTop is on and the delegate
  // agrees, scrolls (animated) to the top of the content, inset included.
  // False when nothing scrolled.
  bool scrollToTop();

  std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }
  const PanRecognizer& panRecognizer() const { return *pan_; }

  // The dump: "contentOffset" [x, y], "contentSize" [w, h], and
  // "contentInset" [top, left, bottom, right] unless zero.
  void describe(foundation::Dictionary& entry) override;

 protected:
  void boundsOriginDidChange(graphics::Point old) override;
  // After every offset change, before the delegate hears of it.
  virtual void didScroll() {}
  // After the animation's end, before the delegate hears of it.
  virtual void didEndScrollingAnimation() {}

 private:
  struct Animation;
  void handlePan();
  void startAnimation(const Animation& animation);
  // A movement in window coordinates as seen in this view's.
  graphics::Point fromWindowVector(graphics::Point v) const;
  void stopAnimation();
  void tick();
  graphics::Point clamped(graphics::Point offset) const;

  graphics::Size contentSize_;
  graphics::EdgeInsets contentInset_;
  graphics::EdgeInsets scrollIndicatorInsets_;
  bool dragging_ = false;
  bool decelerating_ = false;
  bool scrollEnabled_ = true;
  bool scrollsToTop_ = true;
  KeyboardDismissMode keyboardDismissMode_ = KeyboardDismissMode::kNone;
  std::weak_ptr<ScrollViewDelegate> delegate_;
  std::shared_ptr<PanRecognizer> pan_;  // also held by the view's recognizer list
  graphics::Point dragStartOffset_;
  graphics::Point dragStartTranslation_;
  // An animated offset change or a deceleration, moved by a frame source.
  std::unique_ptr<Animation> animation_;
  std::shared_ptr<foundation::FrameSource> frames_;
};

}  // namespace ui
