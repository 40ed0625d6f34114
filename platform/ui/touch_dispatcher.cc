/*
 * Runs one touch sequence at a time for a window. A touch down hit-tests the window, collects the
 * enabled recognizers of the hit view and its ancestors, and resets them to possible. Each phase
 * goes first to the recognizers still deciding, then to the hit view while its touch is still
 * tracked. allowRecognition, recognized and forget let a recognizer ask to begin, claim the touch
 * or leave the sequence. A winner fails the others it can prevent and may cancel the view's touch.
 * Ending or cancelling the sequence cancels recognizers still running, then detaches and resets
 * all of them.
 */
#include "platform/ui/touch_dispatcher.h"

#include <algorithm>

#include "platform/foundation/clock.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view.h"
#include "platform/ui/window.h"

namespace ui {

using State = GestureRecognizer::State;

TouchDispatcher::TouchDispatcher(Window& window) : window_(window) {}

TouchDispatcher::~TouchDispatcher() {
  // Recognizers that outlive the dispatcher are detached so they keep no dangling pointer to it.
  for (auto& r : recognizers_) r->dispatcher_ = nullptr;
}

void TouchDispatcher::dispatch(TouchPhase phase, graphics::Point location) {
  UI_CHECK_MAIN_THREAD();
  switch (phase) {
    case TouchPhase::kBegan: begin(location); break;
    case TouchPhase::kMoved: move(location); break;
    case TouchPhase::kEnded: end(location); break;
    case TouchPhase::kCancelled: cancel(); break;
  }
}

void TouchDispatcher::updateTouch(TouchPhase phase, graphics::Point location) {
  touch_.phase = phase;
  touch_.locationInWindow = location;
  touch_.timestamp = foundation::Now();
  // Every collected recognizer gets a copy of the latest touch, including ones no longer taking
  // part.
  for (auto& r : recognizers_) r->lastTouch_ = touch_;
}

bool TouchDispatcher::takesPart(const GestureRecognizer& r) const {
  // Taking part means attached to this dispatcher, on a view, and in possible, began or changed.
  // Failed, ended and cancelled recognizers get no more phases.
  return r.dispatcher_ == this && r.view_ &&
         (r.state_ == State::kPossible || r.state_ == State::kBegan || r.state_ == State::kChanged);
}

void TouchDispatcher::begin(graphics::Point location) {
  // A new touch down while a sequence runs cancels the old one first. A down that hits no view
  // starts nothing, so later moves and ends are ignored.
  if (active_) cancel();
  std::shared_ptr<View> hit = window_.hitTest(location);
  if (!hit) return;
  active_ = true;
  hitView_ = hit;
  winner_ = nullptr;
  touch_ = Touch{};
  touch_.startLocationInWindow = location;
  touch_.view = hit;
  touch_.window = std::static_pointer_cast<Window>(window_.shared());
  // The innermost view comes first, and each view's recognizers are taken in reverse order of its
  // list.
  for (std::shared_ptr<View> v = hit; v; v = v->superview()) {
    const auto& list = v->gestureRecognizers();
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if ((*it)->isEnabled()) recognizers_.push_back(*it);
    }
  }
  for (auto& r : recognizers_) {
    r->dispatcher_ = this;
    r->state_ = State::kPossible;
  }
  viewTouch_ = ViewTouch::kTracking;
  deliver(TouchPhase::kBegan, location);
}

void TouchDispatcher::move(graphics::Point location) {
  if (active_) deliver(TouchPhase::kMoved, location);
}

void TouchDispatcher::end(graphics::Point location) {
  if (!active_) return;
  deliver(TouchPhase::kEnded, location);
  // Rechecked after delivery, so a sequence already finished while phases were delivered is not
  // finished twice.
  if (active_) finishSequence();
}

void TouchDispatcher::cancel() {
  if (!active_) return;
  deliver(TouchPhase::kCancelled, touch_.locationInWindow);
  if (active_) finishSequence();
}

// Recognizers first, then the view. By the view's turn at the end every
// recognizer has decided, and a cancelling winner has already taken the
// touch from the view.
void TouchDispatcher::deliver(TouchPhase phase, graphics::Point location) {
  updateTouch(phase, location);
  // Iterates a copy because forget can erase a recognizer from recognizers_ while it is handling
  // the phase.
  std::vector<std::shared_ptr<GestureRecognizer>> list = recognizers_;
  for (auto& r : list) {
    if (!takesPart(*r)) continue;
    switch (phase) {
      case TouchPhase::kBegan: r->touchBegan(touch_); break;
      case TouchPhase::kMoved: r->touchMoved(touch_); break;
      case TouchPhase::kEnded: r->touchEnded(touch_); break;
      case TouchPhase::kCancelled: r->touchCancelled(touch_); break;
    }
  }
  // The view hears nothing more once a cancelling winner, or an earlier end or cancel, has marked
  // its touch done.
  if (!active_ || viewTouch_ != ViewTouch::kTracking) return;
  // The local copy keeps the view alive through its handler even if hitView_ is reset meanwhile.
  std::shared_ptr<View> view = hitView_;
  switch (phase) {
    case TouchPhase::kBegan: view->touchesBegan(touch_); break;
    case TouchPhase::kMoved: view->touchesMoved(touch_); break;
    case TouchPhase::kEnded:
      // Marked done before the handler runs, so a recognized call during it cannot send the view a
      // second touchesCancelled.
      viewTouch_ = ViewTouch::kDone;
      view->touchesEnded(touch_);
      break;
    case TouchPhase::kCancelled:
      viewTouch_ = ViewTouch::kDone;
      view->touchesCancelled(touch_);
      break;
  }
}

void TouchDispatcher::finishSequence() {
  // The list and all sequence state are cleared before any recognizer is called, so actions fired
  // below see no active sequence.
  std::vector<std::shared_ptr<GestureRecognizer>> list = std::move(recognizers_);
  recognizers_.clear();
  active_ = false;
  winner_ = nullptr;
  hitView_.reset();
  viewTouch_ = ViewTouch::kNone;
  for (auto& r : list) {
    // A recognizer that has not decided by the end of its touch fails; one
    // left running is cancelled.
    if (r->dispatcher_ == this && (r->state_ == State::kBegan || r->state_ == State::kChanged)) {
      r->state_ = State::kCancelled;
      r->fireActions();
    }
    // Only detached if still attached here, but every recognizer in the list is reset to possible.
    if (r->dispatcher_ == this) r->dispatcher_ = nullptr;
    r->state_ = State::kPossible;
    r->reset();
  }
}

bool TouchDispatcher::allowRecognition(GestureRecognizer& r) {
  // A recognizer may begin only if it is still taking part, no other winner can prevent it, its
  // delegate agrees, and every view from the hit view up to, but not including, the recognizer's
  // own view agrees.
  if (!active_ || !takesPart(r)) return false;
  if (winner_ && winner_ != &r && r.canBePreventedBy(*winner_)) return false;
  if (auto delegate = r.delegate(); delegate && !delegate->gestureRecognizerShouldBegin(r)) {
    return false;
  }
  for (std::shared_ptr<View> v = hitView_; v && v.get() != r.view_; v = v->superview()) {
    if (!v->gestureRecognizerShouldBegin(r)) return false;
  }
  return true;
}

void TouchDispatcher::recognized(GestureRecognizer& r) {
  // Only the first recognizer to recognize becomes the winner. Later ones still fail the possible
  // recognizers they can prevent.
  if (!winner_) winner_ = &r;
  for (auto& other : recognizers_) {
    if (other.get() != &r && other->state_ == State::kPossible && other->canBePreventedBy(r)) {
      other->state_ = State::kFailed;
    }
  }
  // The view gets a single cancel, carrying a copy of the touch marked cancelled, and hears no
  // later phases.
  if (r.cancelsTouchesInView() && viewTouch_ == ViewTouch::kTracking) {
    viewTouch_ = ViewTouch::kDone;
    Touch cancelled = touch_;
    cancelled.phase = TouchPhase::kCancelled;
    hitView_->touchesCancelled(cancelled);
  }
}

void TouchDispatcher::forget(GestureRecognizer& r) {
  // A departing winner leaves no winner, so it no longer blocks the others.
  if (winner_ == &r) winner_ = nullptr;
  auto it = std::find_if(recognizers_.begin(), recognizers_.end(),
                         [&](const auto& p) { return p.get() == &r; });
  // Keeps the recognizer alive until the call returns.
  std::shared_ptr<GestureRecognizer> keep;
  if (it != recognizers_.end()) {
    keep = *it;
    recognizers_.erase(it);
  }
  r.dispatcher_ = nullptr;
}

}  // namespace ui
