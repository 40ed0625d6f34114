/*
 * Implements the UTF-16 text view. User edits funnel through replace, which clamps the range,
 * rewrites the text, drops the cached layout and moves the caret, then posts did-change and tells
 * the delegate. Selection changes go through clampedRange, so they never split a surrogate pair,
 * and they notify only when the clamped range differs. The layout is cached per text width and per
 * measurer generation in mutable fields, and sizing, caret placement, drawing and layoutSubviews
 * all read it through layoutAt. Gaining or losing focus shows or hides the simulated keyboard and
 * posts begin- or end-editing.
 */
#include "platform/ui/text_view.h"

#include <algorithm>
#include <cmath>

#include "platform/text/attributed_string.h"
#include "platform/text/utf16.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/pasteboard.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/screen.h"
#include "platform/ui/text_measurement.h"

namespace ui {
namespace {

// A view as the object of a notification: observers compare identity.
class ViewObject : public foundation::NativeObject {
 public:
  explicit ViewObject(const View* view) : view_(view) {}
  const View* view() const { return view_; }

 private:
  const View* view_;  // compared, never followed
};

// Each post makes a fresh wrapper, so observers must match by the wrapped pointer through
// IsNotificationFrom, not by the object's identity.
foundation::Value ObjectFor(const View& view) { return foundation::Value(std::make_shared<ViewObject>(&view)); }

void Post(std::string_view name, const View& view) {
  foundation::NotificationCenter::Default().post(name, ObjectFor(view));
}

// Rounds up to the next device pixel. The 1e-9 absorbs floating-point noise: at scale 2,
// 40.0000000002 pixels ceils to 40, not 41, while 20.3 points (40.6 pixels) becomes 41 pixels,
// which is 20.5 points.
double CeilToPixels(double points) {
  double scale = Screen::Main().scale();
  return std::ceil(points * scale - 1e-9) / scale;
}

}  // namespace

// False when the object is not a ViewObject or wraps a different view.
bool IsNotificationFrom(const foundation::Notification& notification, const View& view) {
  auto object = notification.object.nativeObjectAs<ViewObject>();
  return object && object->view() == &view;
}

TextView::TextView() = default;

std::string TextView::text() const {
  UI_CHECK_MAIN_THREAD();
  return text::ToUtf8(text_);
}

void TextView::setText(std::string_view text) {
  UI_CHECK_MAIN_THREAD();
  // The text is replaced before the selection is set, so clamping sees the new length. Because
  // replace is not used, no did-change is posted, though the selection callback still runs if the
  // caret moved.
  text_ = text::ToUtf16(text);
  textChanged();
  setSelectedRange({text_.size(), 0});
}

text::Range TextView::clampedRange(text::Range range) const {
  size_t size = text_.size();
  // Clamps to the text first. On 5 units, {7, 2} becomes {5, 0} and {3, 10} becomes {3, 2}.
  size_t start = std::min(range.location, size);
  size_t end = start + std::min(range.length, size - start);
  // Never between the halves of a surrogate pair: the start moves back to
  // the pair, the end past it (a caret, to the pair's start).
  bool caret = end == start;
  start = text::CodePointStart(text_, start);
  // A caret is judged before the start moves, so a caret inside a pair stays a caret, placed at
  // the pair's start.
  if (caret) return {start, 0};
  // An end that falls on a trail unit right after its lead moves one past it. With a pair at units
  // 1 and 2, {0, 2} becomes {0, 3}.
  if (end < size && text::IsTrailSurrogate(text_[end]) && text::IsLeadSurrogate(text_[end - 1])) ++end;
  return {start, end - start};
}

void TextView::setSelectedRange(text::Range range) {
  UI_CHECK_MAIN_THREAD();
  text::Range clamped = clampedRange(range);
  // An equal clamped range changes nothing and notifies nobody.
  if (clamped == selection_) return;
  selection_ = clamped;
  setNeedsDisplay();
  notifySelection();
}

void TextView::notifySelection() {
  if (auto d = textDelegate()) d->textViewDidChangeSelection(*this);
}

void TextView::setEditable(bool editable) {
  UI_CHECK_MAIN_THREAD();
  editable_ = editable;
  // Resigns only when the view holds the focus. canBecomeFirstResponder also returns editable_, so
  // the view cannot regain the focus until editing is on again.
  if (!editable && isFirstResponder()) resignFirstResponder();
}

void TextView::setFont(graphics::Font font) {
  UI_CHECK_MAIN_THREAD();
  font_ = std::move(font);
  textChanged();
}

void TextView::setTextColor(graphics::Color color) {
  UI_CHECK_MAIN_THREAD();
  textColor_ = color;
  textChanged();
}

void TextView::setTextContainerInset(graphics::EdgeInsets insets) {
  UI_CHECK_MAIN_THREAD();
  textContainerInset_ = insets;
  textChanged();
}

void TextView::reloadInputViews() {
  UI_CHECK_MAIN_THREAD();
  ++inputViewReloads_;
}

void TextView::textChanged() {
  // Every text, font, colour or inset change ends here. Dropping layout_ forces layoutAt to
  // rebuild, and the layout pass then recomputes the content size.
  layout_.reset();
  setNeedsDisplay();
  setNeedsLayout();
}

void TextView::replace(text::Range range, std::u16string_view replacement) {
  range = clampedRange(range);
  text_.replace(range.location, range.length, replacement);
  textChanged();
  // The caret lands after the inserted units: replacing {2, 3} with 4 units leaves the caret at 6.
  text::Range caret{range.location + replacement.size(), 0};
  bool selectionMoved = !(caret == selection_);
  // Set directly rather than through setSelectedRange, so the selection callback comes after
  // did-change and the delegate call, and only if the caret moved.
  selection_ = caret;
  std::shared_ptr<View> keep = shared();  // an observer may let go of the view
  Post(kTextViewTextDidChangeNotification, *this);
  if (auto d = textDelegate()) d->textViewDidChange(*this);
  if (selectionMoved) notifySelection();
}

void TextView::insertText(std::string_view text) {
  UI_CHECK_MAIN_THREAD();
  if (!editable_) return;
  replace(selection_, text::ToUtf16(text));
}

void TextView::deleteBackward() {
  UI_CHECK_MAIN_THREAD();
  if (!editable_) return;
  // With a selection, exactly that range goes. A caret at 0 has nothing before it to delete.
  if (!selection_.empty()) return replace(selection_, u"");
  if (selection_.location == 0) return;
  // Steps back one unit, then to the start of its code point, so a surrogate pair goes whole: with
  // a pair at units 3 and 4 and the caret at 5, {3, 2} is deleted.
  size_t start = text::CodePointStart(text_, selection_.location - 1);
  replace({start, selection_.location - start}, u"");
}

void TextView::paste() {
  UI_CHECK_MAIN_THREAD();
  if (!editable_) return;
  // Goes through insertText, so the pasted text replaces the selection. A pasteboard with no
  // string does nothing.
  if (std::optional<std::string> text = Pasteboard::General().string()) insertText(*text);
}

void TextView::cut() {
  UI_CHECK_MAIN_THREAD();
  if (!editable_ || selection_.empty()) return;
  // The copy runs before replace, while the selection still names the text being removed.
  copy();
  replace(selection_, u"");
}

void TextView::copy() {
  UI_CHECK_MAIN_THREAD();
  if (selection_.empty()) return;
  Pasteboard::General().setString(text::ToUtf8(std::u16string_view(text_).substr(selection_.location, selection_.length)));
}

void TextView::selectAll() {
  UI_CHECK_MAIN_THREAD();
  setSelectedRange({0, text_.size()});
}

bool TextView::canPerformAction(std::string_view action) const {
  UI_CHECK_MAIN_THREAD();
  bool hasSelection = !selection_.empty();
  if (action == kActionCut || action == kActionDelete) return editable_ && hasSelection;
  if (action == kActionCopy) return hasSelection;
  if (action == kActionPaste) return editable_ && Pasteboard::General().hasStrings();
  // Select is offered only for a caret in non-empty text. Select-all is offered only while some
  // text lies outside the selection, so 10 units fully selected gives false.
  if (action == kActionSelect) return !hasSelection && !text_.empty();
  if (action == kActionSelectAll) return !text_.empty() && selection_.length < text_.size();
  return false;
}

bool TextView::becomeFirstResponder() {
  UI_CHECK_MAIN_THREAD();
  bool was = isFirstResponder();
  bool ok = ScrollView::becomeFirstResponder();
  // The before-and-after check limits keyboard, notification and delegate work to an actual gain
  // of focus. A repeat call on a focused view only returns the base result.
  if (!was && isFirstResponder()) {
    // Held so that observers or the delegate releasing the view cannot destroy it mid-call.
    std::shared_ptr<View> keep = shared();
    KeyboardSimulator& keyboard = KeyboardSimulator::Shared();
    if (!keyboard.isVisible()) keyboard.show();
    Post(kTextViewTextDidBeginEditingNotification, *this);
    if (auto d = textDelegate()) d->textViewDidBeginEditing(*this);
  }
  return ok;
}

bool TextView::resignFirstResponder() {
  UI_CHECK_MAIN_THREAD();
  bool was = isFirstResponder();
  // Held only when the focus may actually be lost.
  std::shared_ptr<View> keep = was ? shared() : nullptr;
  // The keyboard goes while this view still holds the focus, so observers of
  // its notifications still see who owned it.
  KeyboardSimulator& keyboard = KeyboardSimulator::Shared();
  if (wouldResignFirstResponder() && keyboard.isVisible()) keyboard.hide();
  bool ok = ScrollView::resignFirstResponder();
  // End-editing is posted only if the focus was actually lost, after the base class has let go.
  if (was && !isFirstResponder()) {
    Post(kTextViewTextDidEndEditingNotification, *this);
    if (auto d = textDelegate()) d->textViewDidEndEditing(*this);
  }
  return ok;
}

std::shared_ptr<const text::TextLayout> TextView::layoutAt(double width) const {
  // The cache is rebuilt when the measurer generation moved or the text width differs. The text
  // width is the view width minus both side insets and twice the padding, floored at 0: width 100
  // with zero side insets gives 90.
  if (measurerGeneration_ != TextMeasurerGeneration()) {
    measurerGeneration_ = TextMeasurerGeneration();
    layout_.reset();
  }
  double textWidth = std::max(width - textContainerInset_.left - textContainerInset_.right -
                                  2 * kLineFragmentPadding, 0.0);
  if (layout_ && layoutWidth_ == textWidth) return layout_;
  text::TextLayoutOptions options;
  // A text width of 0, as in a view narrower than its insets and padding, lays out without
  // wrapping.
  options.width = textWidth > 0 ? textWidth : std::numeric_limits<double>::infinity();
  options.font = font_;
  options.color = textColor_;
  layout_ = std::make_shared<const text::TextLayout>(text::AttributedString(text::ToUtf8(text_)), options,
                                                     TextMeasurerInUse());
  layoutWidth_ = textWidth;
  return layout_;
}

std::shared_ptr<const text::TextLayout> TextView::textLayout() const {
  UI_CHECK_MAIN_THREAD();
  return layoutAt(bounds().size.width);
}

double TextView::contentHeightAt(double width) const {
  auto layout = layoutAt(width);
  // An empty text still has its caret's line.
  double lines = layout->lines().empty() ? TextMeasurerInUse().metrics(font_).lineHeight
                                          : layout->usedSize().height;
  if (!text_.empty() && text_.back() == u'\n') lines += TextMeasurerInUse().metrics(font_).lineHeight;
  // Height is the used text height (one line for empty text), plus a line for a trailing newline,
  // ceiled to pixels, plus the top and bottom insets. Two 14-point lines ending in a newline give
  // 42 plus the insets.
  return CeilToPixels(lines) + textContainerInset_.top + textContainerInset_.bottom;
}

graphics::Rect TextView::caretRect() const {
  UI_CHECK_MAIN_THREAD();
  auto layout = textLayout();
  double lineHeight = TextMeasurerInUse().metrics(font_).lineHeight;
  graphics::Point origin{textContainerInset_.left + kLineFragmentPadding, textContainerInset_.top};
  size_t at = selection_.location;
  double x = 0, y = 0;
  // The caret is a 2-point bar placed from the rect of the unit before it. After a newline it goes
  // to the start of the next line, otherwise to that unit's right edge on its line. At 0, or with
  // no lines, it sits at the container origin with the font's line height.
  if (at > 0 && !layout->lines().empty()) {
    std::vector<graphics::Rect> rects = layout->rectsForRange({at - 1, 1});
    if (!rects.empty()) {
      const graphics::Rect& r = rects.back();
      lineHeight = r.height();
      if (text_[at - 1] == u'\n') {
        y = r.maxY();
      } else {
        x = r.maxX();
        y = r.minY();
      }
    }
  }
  return {origin.x + x, origin.y + y, 2, lineHeight};
}

graphics::Size TextView::sizeThatFits(graphics::Size size) const {
  UI_CHECK_MAIN_THREAD();
  // A missing, infinite or non-positive width falls back to the bounds width, so sizeThatFits({0,
  // 0}) measures at the current width.
  double width = std::isfinite(size.width) && size.width > 0 ? size.width : bounds().size.width;
  return {width, contentHeightAt(width)};
}

void TextView::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  canvas.drawText(*textLayout(), {textContainerInset_.left + kLineFragmentPadding, textContainerInset_.top},
                  bounds());
  // The caret is drawn only while the view is focused.
  if (isFirstResponder()) canvas.fillRect(caretRect(), tintColor());
}

void TextView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  ScrollView::describe(entry);
  entry.set("text", text());
  entry.set("selectedRange", foundation::MakeArray({foundation::Value(static_cast<uint64_t>(selection_.location)),
                                                   foundation::Value(static_cast<uint64_t>(selection_.length))}));
  entry.set("font", foundation::MakeDictionary({{"name", font_.name}, {"size", DumpNumber(font_.size)}}));
  entry.set("textColor", DumpColor(textColor_));
  // Only non-default values of editable and editing are written to the dump.
  if (!editable_) entry.set("editable", false);
  if (isFirstResponder()) entry.set("editing", true);
}

void TextView::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  double width = bounds().size.width;
  // The content width equals the bounds width, so only the height can exceed the bounds and the
  // text scrolls vertically.
  setContentSize({width, contentHeightAt(width)});
}

}  // namespace ui
