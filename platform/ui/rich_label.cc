/*
 * A label whose attributed text can carry highlights that answer taps and long presses, and
 * attachments whose content views become subviews. setAttributedText drops any press and resyncs
 * the attachment subviews; layoutSubviews places them in the layout's attachment boxes. A touch
 * starting on a highlight sets tracking_, showsPressed_ and ownsTouch_, and for a highlight with a
 * long-press action, timer_; moves, end, cancel and the timer all read and clear that state,
 * through endTracking. draw paints the pressed background and describe exports highlight ranges
 * and rects.
 */
#include "platform/ui/rich_label.h"

#include <algorithm>

#include "platform/foundation/value.h"
#include "platform/ui/image_view.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/touch.h"

namespace ui {
namespace {

// Where a content view of `size` goes in its attachment's box. A view
// without an area fills the box in the aspect modes rather than vanishing.
graphics::Rect PlaceInBox(ContentMode mode, graphics::Size size, const graphics::Rect& box) {
  // A zero-sized view in an aspect mode gets the whole box, so it still shows.
  const bool aspect = mode == ContentMode::kScaleAspectFit || mode == ContentMode::kScaleAspectFill;
  if (aspect && (size.width <= 0 || size.height <= 0)) return box;
  return ContentRect(size, box, mode);
}

std::shared_ptr<View> AttachedView(const text::Attributes& attributes) {
  // Null when the run has no attachment; otherwise what contentAs<View> gives.
  return attributes.attachment ? attributes.attachment->contentAs<View>() : nullptr;
}

}  // namespace

// Enabled so touches reach the highlights.
RichLabel::RichLabel() { setUserInteractionEnabled(true); }

RichLabel::~RichLabel() {
  // Stops a pending long press; the callback also holds only a weak pointer to the label.
  if (timer_) timer_->invalidate();
}

void RichLabel::setAttributedText(text::AttributedString text) {
  UI_CHECK_MAIN_THREAD();
  // The text a pressed highlight lived in is gone.
  endTracking();
  Label::setAttributedText(std::move(text));
  syncAttachmentViews();
}

void RichLabel::syncAttachmentViews() {
  // Collects the attachment views in text order.
  std::vector<std::shared_ptr<View>> views;
  const text::AttributedString& s = attributedText();
  for (const text::AttributeRun& run : s.runs(text::AttributeKey::kAttachment, s.wholeRange())) {
    if (auto view = AttachedView(run.attributes())) views.push_back(view);
  }
  for (const auto& old : attachmentViews_) {
    // An old view is removed only while still this label's subview; one moved elsewhere is left
    // alone.
    if (std::find(views.begin(), views.end(), old) == views.end() && old->superview().get() == this) {
      old->removeFromSuperview();
    }
  }
  for (const auto& view : views) {
    // A view already a subview, or listed twice, is not added again.
    if (view->superview().get() != this) addSubview(view);
  }
  attachmentViews_ = std::move(views);
}

void RichLabel::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  // A label with no attachments has nothing to place.
  if (attachmentViews_.empty()) return;
  std::shared_ptr<const text::TextLayout> layout = currentLayout();
  const text::AttributedString& s = layout->text();
  std::vector<View*> shown;
  for (const text::AttachmentFrame& frame : layout->attachmentFrames()) {
    const text::Attributes& attributes = s.attributesAt(frame.index);
    std::shared_ptr<View> view = AttachedView(attributes);
    if (!view) continue;
    auto mode = static_cast<ContentMode>(attributes.attachment->contentMode);
    // The view's current bounds size is fitted into the attachment's box by the attachment's
    // content mode.
    view->setFrame(PlaceInBox(mode, view->bounds().size, frame.frame));
    view->setHidden(false);
    shown.push_back(view.get());
  }
  // Past a truncation: not shown.
  for (const auto& view : attachmentViews_) {
    // Every attachment without a frame in the layout is hidden, and those placed above are shown
    // again.
    if (std::find(shown.begin(), shown.end(), view.get()) == shown.end()) view->setHidden(true);
  }
}

std::optional<RichLabel::PressedHighlight> RichLabel::highlightAt(graphics::Point point) const {
  std::shared_ptr<const text::TextLayout> layout = currentLayout();
  std::optional<size_t> index = layout->indexAtPoint(point);
  if (!index) return std::nullopt;
  PressedHighlight found;
  // Fills found.range with the whole run of the highlight at that character.
  found.highlight = layout->text().attributeAt(text::AttributeKey::kHighlight, *index, &found.range).highlight;
  if (!found.highlight) return std::nullopt;
  found.rects = layout->rectsForRange(found.range);
  // The point must also lie in one of the highlight's drawn rects, so a point mapped to a
  // character but outside its text does not count.
  for (const graphics::Rect& rect : found.rects) {
    if (rect.contains(point)) return found;
  }
  return std::nullopt;
}

std::shared_ptr<View> RichLabel::hitTest(graphics::Point point) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<View> hit = View::hitTest(point);
  // The label takes a touch only on a highlight, so touches elsewhere are not kept by it.
  if (!hit || !highlightAt(point)) return nullptr;
  return hit;
}

std::optional<RichLabel::PressedHighlight> RichLabel::pressedHighlight() const {
  UI_CHECK_MAIN_THREAD();
  // The pressed look shows only while the finger is on the highlight and the highlight has a touch
  // background.
  if (!tracking_ || !showsPressed_ || !tracking_->highlight->touchBackground) return std::nullopt;
  return tracking_;
}

// Only valid while tracking_ is set; tested against every rect of the tracked range.
bool RichLabel::insideTracked(const Touch& touch) const {
  graphics::Point p = touch.locationIn(this);
  return std::any_of(tracking_->rects.begin(), tracking_->rects.end(),
                     [&](const graphics::Rect& r) { return r.contains(p); });
}

void RichLabel::setShowsPressed(bool shows) {
  if (showsPressed_ == shows) return;
  showsPressed_ = shows;
  setNeedsDisplay();
}

// Clears all press state except ownsTouch_, which only the end and cancel handlers reset.
void RichLabel::endTracking() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  setShowsPressed(false);
  tracking_.reset();
  longPressed_ = false;
}

void RichLabel::touchesBegan(const Touch& touch) {
  // A new touch first drops any press left from before.
  endTracking();
  tracking_ = highlightAt(touch.locationIn(this));
  ownsTouch_ = tracking_.has_value();
  if (!ownsTouch_) return View::touchesBegan(touch);
  setShowsPressed(true);
  if (!tracking_->highlight->longPressAction) return;
  // The timer holds a weak pointer so it does not keep the label alive.
  std::weak_ptr<View> weak = shared();
  timer_ = foundation::Timer::Create(foundation::SecondsToDuration(kLongPressDuration), false,
                                     [weak](foundation::Timer&) {
                                       if (auto self = weak.lock()) {
                                         static_cast<RichLabel&>(*self).longPressFired();
                                       }
                                     });
  // Common modes: a press lasts through a tracking run of the loop.
  foundation::RunLoop::Main()->addTimer(timer_, foundation::RunLoopMode::kCommon);
}

void RichLabel::longPressFired() {
  timer_.reset();
  // Nothing fires when tracking has ended, the finger is off the highlight, or it already fired.
  if (!tracking_ || !showsPressed_ || longPressed_) return;
  longPressed_ = true;
  // Copied because the action may change tracking_.
  PressedHighlight pressed = *tracking_;
  call(pressed.highlight->longPressAction, pressed);
}

void RichLabel::touchesMoved(const Touch& touch) {
  if (!ownsTouch_) return View::touchesMoved(touch);
  if (!tracking_) return;
  bool inside = insideTracked(touch);
  // Moving back inside shows the press again but does not restart the timer, so that press can no
  // longer turn into a long press.
  setShowsPressed(inside);
  // A press that left its highlight is no longer held on it.
  if (!inside && timer_) {
    timer_->invalidate();
    timer_.reset();
  }
}

void RichLabel::touchesEnded(const Touch& touch) {
  if (!ownsTouch_) return View::touchesEnded(touch);
  ownsTouch_ = false;
  if (!tracking_) return;
  // A press that already fired as a long press, or was lifted outside, is not a tap.
  bool tap = !longPressed_ && insideTracked(touch);
  PressedHighlight pressed = *tracking_;
  // Tracking is cleared before the action runs, so the action sees an idle label even if it sets
  // new text.
  endTracking();
  if (tap) call(pressed.highlight->tapAction, pressed);
}

void RichLabel::touchesCancelled(const Touch& touch) {
  if (!ownsTouch_) return View::touchesCancelled(touch);
  ownsTouch_ = false;
  endTracking();
}

void RichLabel::call(const Action& action, const PressedHighlight& pressed) {
  if (!action) return;
  // The action gets the union of the highlight's rects, or an empty rect when it has none.
  graphics::Rect rect = pressed.rects.empty() ? graphics::Rect() : pressed.rects.front();
  for (const graphics::Rect& r : pressed.rects) rect = rect.unionWith(r);
  // The action may replace the text or remove the label.
  std::shared_ptr<View> keep = shared();
  // A copy, so the argument stays valid if the action replaces the label's text.
  text::AttributedString current = attributedText();
  action(*this, current, pressed.range, rect);
}

void RichLabel::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  std::vector<Canvas::TextBackground> pressed;
  if (std::optional<PressedHighlight> p = pressedHighlight()) {
    pressed.push_back({p->rects, *p->highlight->touchBackground});
  }
  std::shared_ptr<const text::TextLayout> layout = currentLayout();
  // The text starts at the label's text top, and a pressed highlight passes its rects and
  // background colour.
  canvas.drawText(*layout, {0, textTop(*layout)}, bounds(), pressed);
}

void RichLabel::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  Label::describe(entry);
  std::shared_ptr<const text::TextLayout> layout = currentLayout();
  const text::AttributedString& s = layout->text();
  foundation::Value highlights = foundation::Value::NewArray();
  // Each highlight run gives its range as [location, length] with its rects.
  for (const text::AttributeRun& run : s.runs(text::AttributeKey::kHighlight, s.wholeRange())) {
    if (!run.attributes().highlight) continue;
    foundation::Value rects = foundation::Value::NewArray();
    for (const graphics::Rect& r : layout->rectsForRange(run.range)) rects.array()->push_back(DumpRect(r));
    highlights.array()->push_back(foundation::MakeDictionary(
        {{"range", foundation::MakeArray({run.range.location, run.range.length})}, {"rects", rects}}));
  }
  if (!highlights.array()->empty()) entry.set("highlights", highlights);
  // The pressed range is written only while the pressed look is showing.
  if (std::optional<PressedHighlight> p = pressedHighlight()) {
    entry.set("pressed", foundation::MakeArray({p->range.location, p->range.length}));
  }
}

}  // namespace ui
