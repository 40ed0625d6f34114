/*
 * Implements the view tree. A view's frame is derived from its centre, bounds and transform.
 * Subviews are owned strongly and superviews are known weakly. Window membership is spread down a
 * subtree, and tint is inherited up the chain. Layout marks climb toward the window and are run
 * parents first. Hit testing and point conversion go through each view's transform. Default touch
 * handling forwards to the superview. Edits to the tree run the subclass hooks in a fixed order
 * (will move, detach, attach, move window, did move) and mark layout on both sides. Conversions
 * pass through "outer space", the space the root view's frame is in.
 */
#include "platform/ui/view.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/log.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/touch.h"
#include "platform/ui/view_animation.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace ui {

using graphics::Point;
using graphics::Rect;
using graphics::Size;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The view a responder stands for in the tree: itself, or a controller's
// loaded view.
const View* ResponderView(const Responder& responder) {
  // A controller whose view is not loaded has no place in the tree and gives null, as does any
  // other responder.
  if (auto* view = dynamic_cast<const View*>(&responder)) return view;
  if (auto* controller = dynamic_cast<const ViewController*>(&responder)) {
    return controller->isViewLoaded() ? controller->viewIfLoaded().get() : nullptr;
  }
  return nullptr;
}

bool ResponderIsInside(const Responder& responder, const View& subtree) {
  const View* view = ResponderView(responder);
  return view && view->isDescendantOf(subtree);
}

}  // namespace

graphics::Color SystemTintColor() { return {0.f, 122.f / 255.f, 1.f, 1.f}; }

View::View() : layer_(std::make_unique<Layer>()) { UI_CHECK_MAIN_THREAD(); }

// Views made by Make are always released on main; this catches the others.
View::~View() {
  UI_CHECK_MAIN_THREAD();
  // Recognizers may outlive the view when shared elsewhere; clearing their back pointer keeps them
  // from reaching a destroyed view.
  for (auto& r : recognizers_) r->view_ = nullptr;
}

// Geometry.

Rect View::frame() const {
  UI_CHECK_MAIN_THREAD();
  // With no transform, the frame is the bounds size centred on center_. For example, centre
  // (50,40) with size 100x20 gives origin (0,30).
  if (transform_.isIdentity()) {
    return Rect(center_.x - bounds_.size.width / 2, center_.y - bounds_.size.height / 2,
                bounds_.size.width, bounds_.size.height);
  }
  // Otherwise the bounds go through toSuperview and the frame is the rectangle mapped from them.
  return bounds_.mapped([this](Point p) { return toSuperview(p); });
}

void View::setFrame(const Rect& frame) {
  UI_CHECK_MAIN_THREAD();
  Size old = bounds_.size;
  // Only the size goes into bounds_; the bounds origin (the scroll offset) is kept.
  center_ = {frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2};
  bounds_.size = frame.size;
  internal::NoteAnimatedChange(*this, "frame");
  boundsSizeMayHaveChanged(old);
}

void View::setBounds(const Rect& bounds) {
  UI_CHECK_MAIN_THREAD();
  Rect old = bounds_;
  bounds_ = bounds;
  internal::NoteAnimatedChange(*this, "bounds");
  boundsSizeMayHaveChanged(old.size);
  // The origin hook fires only on a real change, after the size check has had the chance to mark
  // layout.
  if (!(old.origin == bounds_.origin)) boundsOriginDidChange(old.origin);
}

void View::setCenter(Point center) {
  UI_CHECK_MAIN_THREAD();
  center_ = center;
  internal::NoteAnimatedChange(*this, "center");
}

void View::setTransform(const graphics::AffineTransform& transform) {
  UI_CHECK_MAIN_THREAD();
  transform_ = transform;
  internal::NoteAnimatedChange(*this, "transform");
}

void View::boundsSizeMayHaveChanged(Size old) {
  // Only a size change asks for layout; moving the centre or the bounds origin alone does not.
  if (!(old == bounds_.size)) setNeedsLayout();
}

// The tree.

void View::addSubview(std::shared_ptr<View> view) {
  UI_CHECK_MAIN_THREAD();
  insertSubview(std::move(view), subviews_.size());
}

void View::insertSubview(std::shared_ptr<View> view, size_t index) {
  UI_CHECK_MAIN_THREAD();
  if (!view) return;
  // isDescendantOf is true for the view itself, so this refuses both adding a view to itself and
  // adding an ancestor, either of which would make a cycle.
  if (isDescendantOf(*view)) {
    foundation::Log(foundation::LogLevel::kError,
                    "View: refusing to add a view inside itself or its own subtree");
    return;
  }
  std::shared_ptr<View> oldSuperview = view->superview();
  // Re-adding to the same superview only reorders, with no hooks and no window move. The index is
  // clamped after the erase because the list is one shorter; addSubview passes the old size, which
  // clamps to the end, so the view comes to the front.
  if (oldSuperview.get() == this) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    subviews_.erase(it);
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<ptrdiff_t>(index), view);
    setNeedsLayout();
    return;
  }

  // The hook runs before detaching, while the view still has its old superview.
  view->willMoveToSuperview(this);
  if (oldSuperview) view->detachFromSuperview();
  index = std::min(index, subviews_.size());
  subviews_.insert(subviews_.begin() + static_cast<ptrdiff_t>(index), view);
  // Only the weak link goes up; the strong reference is the entry in subviews_.
  view->superview_ = shared();
  // The window moves after the view is attached, so the subtree takes this view's window, which is
  // null when this view has none.
  view->moveToWindow(window());
  view->didMoveToSuperview();
  didAddSubview(*view);
  // A view with its own tint is unaffected by new ancestors; an inheriting one, and its inheriting
  // subviews, get tintColorDidChange.
  if (!view->tintColor_) view->propagateTintChange();
  setNeedsLayout();
  // Both sides are marked: this view to place the newcomer, and the added view itself.
  view->setNeedsLayout();
}

void View::removeFromSuperview() {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<View> oldSuperview = superview();
  if (!oldSuperview) return;
  // The superview may be this view's last owner.
  std::shared_ptr<View> self = shared();
  willMoveToSuperview(nullptr);
  // Out of the window before leaving the tree, so a first responder inside
  // resigns while it is still on screen.
  moveToWindow(nullptr);
  // Detaching runs after the window move, so willRemoveSubview and the list erase see a view that
  // is already out of the window.
  detachFromSuperview();
  didMoveToSuperview();
  if (!tintColor_) propagateTintChange();
  // The old superview relays out now that it has one subview fewer.
  oldSuperview->setNeedsLayout();
}

void View::detachFromSuperview() {
  std::shared_ptr<View> parent = superview();
  if (!parent) return;
  // The hook runs while the view is still in the superview's list.
  parent->willRemoveSubview(*this);
  auto& list = parent->subviews_;
  auto it = std::find_if(list.begin(), list.end(),
                         [this](const std::shared_ptr<View>& v) { return v.get() == this; });
  // The search is by raw pointer, and a missing entry is tolerated.
  if (it != list.end()) list.erase(it);
  superview_.reset();
}

void View::bringSubviewToFront(const View& view) {
  UI_CHECK_MAIN_THREAD();
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [&](const std::shared_ptr<View>& v) { return v.get() == &view; });
  if (it == subviews_.end()) return;
  // rotate moves the found view to the end of the list, which is the front for hit testing, and
  // keeps the others in order. For example, [a,b,c] bringing a gives [b,c,a].
  std::rotate(it, it + 1, subviews_.end());
}

void View::sendSubviewToBack(const View& view) {
  UI_CHECK_MAIN_THREAD();
  auto it = std::find_if(subviews_.begin(), subviews_.end(),
                         [&](const std::shared_ptr<View>& v) { return v.get() == &view; });
  if (it == subviews_.end()) return;
  // rotate moves the found view to index 0, the back. For example, [a,b,c] sending c gives
  // [c,a,b].
  std::rotate(subviews_.begin(), it, it + 1);
}

bool View::isDescendantOf(const View& ancestor) const {
  UI_CHECK_MAIN_THREAD();
  for (const View* v = this; v;) {
    if (v == &ancestor) return true;
    std::shared_ptr<View> parent = v->superview();
    v = parent.get();  // the parent stays alive: it owns v
  }
  return false;
}

const View* View::rootView() const {
  const View* v = this;
  while (std::shared_ptr<View> parent = v->superview()) v = parent.get();
  return v;
}

std::shared_ptr<Window> View::window() const {
  UI_CHECK_MAIN_THREAD();
  // A window is its own window: it is not stored in window_ but recovered from weak_from_this.
  if (isWindow_) {
    return std::static_pointer_cast<Window>(
        std::const_pointer_cast<Responder>(weak_from_this().lock()));
  }
  return window_.lock();
}

// Moving a subtree to another window (or out of one). The first responder
// inside resigns first, whatever it answers; controllers whose views moved
// learn it once the whole subtree has its new window.
void View::moveToWindow(const std::shared_ptr<Window>& window, bool windowDying) {
  std::shared_ptr<Window> old = this->window();
  // When the old window is dying it cannot be locked, so old may equal a null target; the flag
  // forces the walk anyway.
  if (old == window && !windowDying) return;
  if (old) {
    if (std::shared_ptr<Responder> responder = old->firstResponder()) {
      // Resigning is forced, so a responder that refuses cannot keep focus in a subtree leaving
      // its window.
      if (ResponderIsInside(*responder, *this)) old->forceResignFirstResponder();
    }
  }
  std::vector<std::weak_ptr<ViewController>> controllers;
  // Parents before children; the list holds the subtree as it is now, so
  // hooks that change it do not disturb the walk.
  std::vector<View*> order{this};
  std::vector<std::shared_ptr<View>> keep;
  // Breadth-first over a list that grows while it is indexed. keep holds strong references, so
  // views that hooks remove stay alive until the walk ends.
  for (size_t i = 0; i < order.size(); ++i) {
    for (auto& sub : order[i]->subviews_) {
      keep.push_back(sub);
      order.push_back(sub.get());
    }
  }
  // Every will hook runs before any window_ changes, so each one sees the whole subtree still in
  // its old window.
  for (View* v : order) v->willMoveToWindow(window.get());
  for (View* v : order) {
    v->window_ = window;
    v->didMoveToWindow();
    if (v->viewController_) {
      // Controllers are held weakly and locked again before use, because a didMoveToWindow hook
      // may release one.
      if (auto c = v->viewController_->weak_from_this().lock()) {
        controllers.push_back(std::static_pointer_cast<ViewController>(c));
      }
    }
  }
  // updateAppearance runs only after every view in the subtree has its new window.
  for (auto& weak : controllers) {
    if (auto controller = weak.lock()) controller->updateAppearance();
  }
}

// Appearance.

void View::setHidden(bool hidden) {
  UI_CHECK_MAIN_THREAD();
  hidden_ = hidden;
}

void View::setAlpha(float alpha) {
  UI_CHECK_MAIN_THREAD();
  layer_->setOpacity(alpha);
  internal::NoteAnimatedChange(*this, "alpha");
}

void View::setBackgroundColor(std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  layer_->setBackgroundColor(color);
  internal::NoteAnimatedChange(*this, "backgroundColor");
}

void View::setUserInteractionEnabled(bool enabled) {
  UI_CHECK_MAIN_THREAD();
  userInteractionEnabled_ = enabled;
}

void View::setClipsToBounds(bool clips) {
  UI_CHECK_MAIN_THREAD();
  layer_->setMasksToBounds(clips);
}

void View::setContentMode(ContentMode mode) {
  UI_CHECK_MAIN_THREAD();
  contentMode_ = mode;
}

void View::setTag(int64_t tag) {
  UI_CHECK_MAIN_THREAD();
  tag_ = tag;
}

graphics::Color View::tintColor() const {
  UI_CHECK_MAIN_THREAD();
  for (const View* v = this; v;) {
    if (v->tintColor_) return *v->tintColor_;
    std::shared_ptr<View> parent = v->superview();
    v = parent.get();
  }
  return SystemTintColor();
}

void View::setTintColor(std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  if (tintColor_ == color) return;
  tintColor_ = color;
  propagateTintChange();
}

void View::propagateTintChange() {
  tintColorDidChange();
  // The list is copied so that hooks which change subviews cannot invalidate the loop; a subview
  // with its own tint stops the walk down its branch.
  std::vector<std::shared_ptr<View>> subs = subviews_;
  for (auto& sub : subs) {
    if (!sub->tintColor_) sub->propagateTintChange();
  }
}

// Layout.

void View::setNeedsLayout() {
  UI_CHECK_MAIN_THREAD();
  needsLayout_ = true;
  markSubtreeNeedsLayout();
}

void View::markSubtreeNeedsLayout() {
  // Marks ancestors upward and stops at the first one already marked, on the rule that its own
  // ancestors were marked along with it.
  for (std::shared_ptr<View> p = superview(); p && !p->subtreeNeedsLayout_; p = p->superview()) {
    p->subtreeNeedsLayout_ = true;
  }
  // A pass is requested only inside a window; views outside keep their marks until layoutIfNeeded.
  if (std::shared_ptr<Window> w = window()) w->scheduleLayoutPass();
}

void View::layoutIfNeeded() {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<View> start = shared();
  // Starts from the top of the unbroken run of marked ancestors directly above, so parents lay out
  // first. For example, if the parent and grandparent are marked but the great-grandparent is not,
  // the grandparent starts.
  for (std::shared_ptr<View> p = superview(); p && p->needsLayout_; p = p->superview()) start = p;
  start->layoutSubtree();
}

void View::layoutSubtree() {
  if (needsLayout_) {
    // The flag is cleared before layoutSubviews, so a layoutSubviews that marks its own view again
    // leaves that mark standing.
    needsLayout_ = false;
    layoutSubviews();
    if (viewController_) viewController_->viewDidLayoutSubviews();
  }
  // Cleared before the subviews are visited; any still marked are reached just below.
  subtreeNeedsLayout_ = false;
  std::vector<std::shared_ptr<View>> subs = subviews_;
  for (auto& sub : subs) {
    if (sub->superview().get() != this) continue;  // moved away by a layout hook
    // Only marked branches are entered, so unmarked subtrees cost nothing.
    if (sub->needsLayout_ || sub->subtreeNeedsLayout_) sub->layoutSubtree();
  }
}

Size View::sizeThatFits(Size) const {
  UI_CHECK_MAIN_THREAD();
  return bounds_.size;
}

void View::sizeToFit() {
  UI_CHECK_MAIN_THREAD();
  // Keeps the origin and asks sizeThatFits with the current size; the default returns that same
  // size, so a plain View keeps its frame.
  setFrame(Rect(frame().origin, sizeThatFits(bounds_.size)));
}

FlexLayout& View::flexLayout() {
  UI_CHECK_MAIN_THREAD();
  if (!flexLayout_) flexLayout_ = std::make_unique<FlexLayout>(*this);
  return *flexLayout_;
}

void View::configureLayout(const std::function<void(FlexLayout&)>& configure) {
  FlexLayout& layout = flexLayout();
  layout.setEnabled(true);
  if (configure) configure(layout);
}

void View::setNeedsDisplay() {
  UI_CHECK_MAIN_THREAD();
  needsDisplay_ = true;
  // The counter grows on every call, even while already marked, so tests can see repeated
  // requests.
  ++displayRequests_;
}

// Hit testing and conversion.

std::shared_ptr<View> View::hitTest(Point point) {
  UI_CHECK_MAIN_THREAD();
  // The point is in this view's own coordinates. Any of these conditions rejects the whole
  // subtree, even subviews that stick out past the bounds.
  if (hidden_ || !userInteractionEnabled_ || alpha() < 0.01f || !pointInside(point)) return nullptr;
  std::vector<std::shared_ptr<View>> subs = subviews_;
  // The list is walked from its end, front-most first, with the point converted into each
  // subview's coordinates; the first hit wins, and otherwise this view is the hit.
  for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
    if (auto hit = (*it)->hitTest((*it)->fromSuperview(point))) return hit;
  }
  return shared();
}

bool View::pointInside(Point point) const {
  UI_CHECK_MAIN_THREAD();
  return bounds_.contains(point);
}

Point View::toSuperview(Point p) const {
  // Offsets from the bounds' middle, applies the transform, then adds the centre. For example,
  // bounds (0,0,100,100) and centre (200,200) with identity map (0,0) to (150,150).
  Point d = transform_.apply({p.x - bounds_.midX(), p.y - bounds_.midY()});
  return {center_.x + d.x, center_.y + d.y};
}

Point View::fromSuperview(Point p) const {
  std::optional<graphics::AffineTransform> inverse = transform_.inverted();
  // A transform with no inverse gives NaN coordinates, which carry through any later conversion.
  if (!inverse) return {kNaN, kNaN};
  Point d = inverse->apply({p.x - center_.x, p.y - center_.y});
  return {bounds_.midX() + d.x, bounds_.midY() + d.y};
}

Point View::toOuterSpace(Point p) const {
  // Applies toSuperview at every level, the root included, so the result is in the space the
  // root's frame is in.
  for (const View* v = this; v;) {
    p = v->toSuperview(p);
    std::shared_ptr<View> parent = v->superview();
    v = parent.get();
  }
  return p;
}

Point View::fromOuterSpace(Point p) const {
  // Collects the chain from this view up to the root, then applies fromSuperview root first, the
  // reverse of toOuterSpace.
  std::vector<std::shared_ptr<const View>> chain;
  for (std::shared_ptr<const View> v = std::static_pointer_cast<const View>(shared_from_this()); v;
       v = v->superview()) {
    chain.push_back(v);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->fromSuperview(p);
  return p;
}

// A window's frame is in screen space; inside it, "window coordinates" are
// the window's own.
Point View::windowToOuterSpace(Point p) const {
  const View* root = rootView();
  // For a window root, window coordinates are its own, one step inside outer space; for any other
  // root, outer space itself stands for the window, so p is returned as is.
  return dynamic_cast<const Window*>(root) ? root->toSuperview(p) : p;
}

Point View::outerSpaceToWindow(Point p) const {
  const View* root = rootView();
  return dynamic_cast<const Window*>(root) ? root->fromSuperview(p) : p;
}

Point View::convertPointTo(Point point, const View* view) const {
  UI_CHECK_MAIN_THREAD();
  Point outer = toOuterSpace(point);
  // A null target converts to window coordinates, as reached from this view's own root.
  return view ? view->fromOuterSpace(outer) : outerSpaceToWindow(outer);
}

Point View::convertPointFrom(Point point, const View* view) const {
  UI_CHECK_MAIN_THREAD();
  // A null source takes the point in window coordinates, as reached from this view's own root.
  Point outer = view ? view->toOuterSpace(point) : windowToOuterSpace(point);
  return fromOuterSpace(outer);
}

Rect View::convertRectTo(const Rect& rect, const View* view) const {
  UI_CHECK_MAIN_THREAD();
  // Each point of the rect is converted through mapped, as frame() does.
  return rect.mapped([&](Point p) { return convertPointTo(p, view); });
}

Rect View::convertRectFrom(const Rect& rect, const View* view) const {
  UI_CHECK_MAIN_THREAD();
  return rect.mapped([&](Point p) { return convertPointFrom(p, view); });
}

// Gestures and touches.

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
  UI_CHECK_MAIN_THREAD();
  if (!recognizer) return;
  // A recognizer belongs to one view: adding it again to the same view does nothing, and adding it
  // to another moves it.
  if (View* old = recognizer->view_) {
    if (old == this) return;
    old->removeGestureRecognizer(*recognizer);
  }
  recognizer->view_ = this;
  recognizers_.push_back(std::move(recognizer));
}

void View::removeGestureRecognizer(const GestureRecognizer& recognizer) {
  UI_CHECK_MAIN_THREAD();
  auto it = std::find_if(recognizers_.begin(), recognizers_.end(),
                         [&](const auto& r) { return r.get() == &recognizer; });
  if (it == recognizers_.end()) return;
  // A strong copy keeps the recognizer alive past the erase, which may drop its last owner, while
  // view_ is cleared and it leaves the touch sequence.
  std::shared_ptr<GestureRecognizer> keep = *it;
  recognizers_.erase(it);
  keep->view_ = nullptr;
  keep->leaveTouchSequence();
}

void View::touchesBegan(const Touch& touch) {
  // Forwarding continues until a view overrides it or the root is reached, where the touch stops.
  if (auto parent = superview()) parent->touchesBegan(touch);
}

void View::touchesMoved(const Touch& touch) {
  if (auto parent = superview()) parent->touchesMoved(touch);
}

void View::touchesEnded(const Touch& touch) {
  if (auto parent = superview()) parent->touchesEnded(touch);
}

void View::touchesCancelled(const Touch& touch) {
  if (auto parent = superview()) parent->touchesCancelled(touch);
}

// Responders.

bool View::endEditing(bool force) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<Window> w = window();
  if (!w) return true;
  std::shared_ptr<Responder> responder = w->firstResponder();
  // No window, no first responder, or one outside this subtree: there is nothing to resign, which
  // counts as success.
  if (!responder || !ResponderIsInside(*responder, *this)) return true;
  return force ? w->forceResignFirstResponder() : responder->resignFirstResponder();
}

Responder* View::nextResponder() const {
  UI_CHECK_MAIN_THREAD();
  // A controller comes before the superview in the responder chain.
  if (viewController_) return viewController_;
  return superview().get();  // owned by the tree above
}

}  // namespace ui
