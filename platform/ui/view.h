#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/layer.h"
#include "platform/ui/responder.h"

namespace foundation {
class Dictionary;
}

namespace ui {

// The renderer draws no view nested deeper than this below the view it
// draws: drawing recurses per level on the main thread's stack.
inline constexpr int kMaxViewDepth = 512;

class Canvas;
class FlexLayout;
class GestureRecognizer;
class ViewController;
class Window;
struct Touch;

// How a view's content is placed in its bounds.
enum class ContentMode : int {
  kScaleToFill = 0,
  kScaleAspectFit = 1,
  kScaleAspectFill = 2,
  kRedraw = 3,
  kCenter = 4,
  kTop = 5,
  kBottom = 6,
  kLeft = 7,
  kRight = 8,
};

// The default tint when no view up the tree sets one.
graphics::Color SystemTintColor();

// A rectangle of the view tree. Create views with ui::Make<T>(); a view owns
// its subviews, its layer and its gesture recognizers, and knows its
// superview weakly. Main thread only (checked).
//
// Geometry: `center` (in the superview) and `bounds` (own coordinates; the
// origin is the scroll offset) with `transform` around the centre; `frame`
// is derived from them (the bounding box when the transform turns or
// scales). Setting the frame sets centre and size.
//
// Layout and display only mark: setNeedsLayout asks the view's window for
// one layout pass on the main run loop, where every marked view runs
// layoutSubviews once, parents before children.
class View : public Responder {
 public:
  View();
  ~View() override;
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  std::shared_ptr<View> shared() { return std::static_pointer_cast<View>(shared_from_this()); }
  // The class name shown in dumps of the tree.
  virtual std::string className() const { return "UIView"; }

  // Geometry.
  graphics::Rect frame() const;
  void setFrame(const graphics::Rect& frame);
  graphics::Rect bounds() const { return bounds_; }
  void setBounds(const graphics::Rect& bounds);
  graphics::Point center() const { return center_; }
  void setCenter(graphics::Point center);
  const graphics::AffineTransform& transform() const { return transform_; }
  void setTransform(const graphics::AffineTransform& transform);

  // The tree.
  std::shared_ptr<View> superview() const { return superview_.lock(); }
  const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
  // The window the view is in (a window's own is itself).
  std::shared_ptr<Window> window() const;
  // Adding a view that has a superview moves it; adding a subview again
  // moves it to the front. Adding a view into itself or a descendant is
  // refused with a log line.
  void addSubview(std::shared_ptr<View> view);
  // The index is clamped to the list.
  void insertSubview(std::shared_ptr<View> view, size_t index);
  void removeFromSuperview();
  void bringSubviewToFront(const View& view);
  void sendSubviewToBack(const View& view);
  // True for the view itself and every view below it.
  bool isDescendantOf(const View& ancestor) const;
  // The controller whose view this is, or null.
  ViewController* viewController() const { return viewController_; }

  // Appearance.
  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  float alpha() const { return layer_->opacity(); }
  void setAlpha(float alpha);
  std::optional<graphics::Color> backgroundColor() const { return layer_->backgroundColor(); }
  void setBackgroundColor(std::optional<graphics::Color> color);
  bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
  void setUserInteractionEnabled(bool enabled);
  bool clipsToBounds() const { return layer_->masksToBounds(); }
  void setClipsToBounds(bool clips);
  ContentMode contentMode() const { return contentMode_; }
  void setContentMode(ContentMode mode);
  int64_t tag() const { return tag_; }
  void setTag(int64_t tag);
  // The view's own tint, else its superview's, else the system tint.
  graphics::Color tintColor() const;
  // None: inherit again.
  void setTintColor(std::optional<graphics::Color> color);
  Layer& layer() const { return *layer_; }

  // Layout.
  void setNeedsLayout();
  bool needsLayout() const { return needsLayout_; }
  // Lays out now: the view (and the marked ancestors right above it) and
  // every marked view below.
  void layoutIfNeeded();
  virtual void layoutSubviews() {}
  // The size the view would like within `size`; by default its current one.
  virtual graphics::Size sizeThatFits(graphics::Size size) const;
  void sizeToFit();
  // Flexbox layout (flex_layout.h): made on first use, off until enabled.
  FlexLayout& flexLayout();
  FlexLayout* flexLayoutIfMade() const { return flexLayout_.get(); }
  // Enables flexbox layout and lets `configure` set it up.
  void configureLayout(const std::function<void(FlexLayout&)>& configure);

  // Display: a mark and a counter of requests, for the renderer and tests.
  void setNeedsDisplay();
  bool needsDisplay() const { return needsDisplay_; }
  void clearNeedsDisplay() { needsDisplay_ = false; }
  uint64_t displayRequestCount() const { return displayRequests_; }

  // The renderer's hooks (render/renderer.h). `draw` paints the view's own
  // content in its bounds' coordinates, over its background and under its
  // sublayers, subviews and border, which the renderer does; `describe`
  // adds the view's own keys to its entry in a dump of the tree.
  virtual void draw(Canvas& canvas) {}
  virtual void describe(foundation::Dictionary& entry) {}

  // Hit testing in the view's own coordinates. A hidden view, one without
  // user interaction or with alpha below 0.01 takes no touches, nor do its
  // subviews; subviews are asked front to back.
  virtual std::shared_ptr<View> hitTest(graphics::Point point);
  virtual bool pointInside(graphics::Point point) const;

  // Conversion through every transform and bounds origin on the way. A null
  // view means the window's coordinates (for a view outside any window: the
  // space its root view's frame is in). A transform that cannot be inverted
  // on the way gives NaN coordinates.
  graphics::Point convertPointTo(graphics::Point point, const View* view) const;
  graphics::Point convertPointFrom(graphics::Point point, const View* view) const;
  graphics::Rect convertRectTo(const graphics::Rect& rect, const View* view) const;
  graphics::Rect convertRectFrom(const graphics::Rect& rect, const View* view) const;

  // Gesture recognizers, in the order added.
  void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
  void removeGestureRecognizer(const GestureRecognizer& recognizer);
  const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const {
    return recognizers_;
  }
  // Asked when a recognizer of an ancestor is about to begin for a touch in
  // this view; false makes it fail.
  virtual bool gestureRecognizerShouldBegin(const GestureRecognizer& recognizer) const {
    return true;
  }

  // The view's own touch handling. By default a view passes its touches on
  // to its superview.
  virtual void touchesBegan(const Touch& touch);
  virtual void touchesMoved(const Touch& touch);
  virtual void touchesEnded(const Touch& touch);
  virtual void touchesCancelled(const Touch& touch);

  // Ends editing in this view's part of the tree: the window's first
  // responder resigns when it is this view or below it. With `force` it
  // resigns even when it would refuse. False when it refused.
  bool endEditing(bool force);

  // Responder.
  Responder* nextResponder() const override;
  std::shared_ptr<Window> responderWindow() const override { return window(); }

 protected:
  // Hooks around moves in the tree, for subclasses.
  virtual void willMoveToSuperview(View* newSuperview) {}
  virtual void didMoveToSuperview() {}
  virtual void willMoveToWindow(Window* newWindow) {}
  virtual void didMoveToWindow() {}
  virtual void didAddSubview(View& subview) {}
  virtual void willRemoveSubview(View& subview) {}
  virtual void tintColorDidChange() {}
  // The bounds origin (the scroll offset) moved, by any setter.
  virtual void boundsOriginDidChange(graphics::Point old) {}

 private:
  friend class ViewController;
  friend class Window;

  graphics::Point toSuperview(graphics::Point p) const;
  graphics::Point fromSuperview(graphics::Point p) const;
  // Through the root view's own frame, into the space it sits in.
  graphics::Point toOuterSpace(graphics::Point p) const;
  graphics::Point fromOuterSpace(graphics::Point p) const;
  graphics::Point windowToOuterSpace(graphics::Point p) const;
  graphics::Point outerSpaceToWindow(graphics::Point p) const;
  const View* rootView() const;
  void detachFromSuperview();
  // `windowDying`: the old window is being destroyed (and cannot be locked).
  void moveToWindow(const std::shared_ptr<Window>& window, bool windowDying = false);
  void propagateTintChange();
  void markSubtreeNeedsLayout();
  void layoutSubtree();
  void boundsSizeMayHaveChanged(graphics::Size old);

  graphics::Point center_;
  graphics::Rect bounds_;
  graphics::AffineTransform transform_;
  std::weak_ptr<View> superview_;
  std::vector<std::shared_ptr<View>> subviews_;
  std::weak_ptr<Window> window_;
  ViewController* viewController_ = nullptr;  // owns this view; clears it
  bool isWindow_ = false;
  const std::unique_ptr<Layer> layer_;
  std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
  bool hidden_ = false;
  bool userInteractionEnabled_ = true;
  ContentMode contentMode_ = ContentMode::kScaleToFill;
  int64_t tag_ = 0;
  std::optional<graphics::Color> tintColor_;
  bool needsLayout_ = true;
  bool subtreeNeedsLayout_ = false;  // a view below needs layout
  bool needsDisplay_ = true;
  uint64_t displayRequests_ = 0;
  std::unique_ptr<FlexLayout> flexLayout_;  // made on first use
};

}  // namespace ui
