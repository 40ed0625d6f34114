/*
 * Implements a button with per-state titles and title colours, kept in maps keyed by the state
 * mask. The touch handlers set tracking_ and the highlight. touchesEnded runs a copy of the
 * actions when the finger lifts inside. draw lays the current title out on one tail-truncated line
 * centred in the content insets, and sizeThatFits estimates the title's size instead of measuring
 * it.
 */
#include "platform/ui/button.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/value.h"
#include "platform/text/text_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"
#include "platform/ui/text_measurement.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/touch.h"

namespace ui {

Button::Button() = default;

void Button::addAction(std::function<void()> action) {
  UI_CHECK_MAIN_THREAD();
  // Empty functions are dropped, so firing never calls an empty function.
  if (action) actions_.push_back(std::move(action));
}

// Example: highlighted and selected give mask 5; disabled adds 2.
uint32_t Button::state() const {
  UI_CHECK_MAIN_THREAD();
  uint32_t s = kStateNormal;
  if (highlighted_) s |= kStateHighlighted;
  if (!enabled_) s |= kStateDisabled;
  if (selected_) s |= kStateSelected;
  return s;
}

void Button::setEnabled(bool enabled) {
  UI_CHECK_MAIN_THREAD();
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  // Disabling ends tracking, so a touch that began earlier fires nothing when it lifts;
  // touchesEnded then passes it to View.
  if (!enabled) {
    tracking_ = false;
    highlighted_ = false;
  }
  setNeedsDisplay();
}

void Button::setSelected(bool selected) {
  UI_CHECK_MAIN_THREAD();
  if (selected_ == selected) return;
  selected_ = selected;
  setNeedsDisplay();
}

void Button::setHighlighted(bool highlighted) {
  if (highlighted_ == highlighted) return;
  highlighted_ = highlighted;
  setNeedsDisplay();
}

void Button::setTitle(std::optional<std::string> title, uint32_t state) {
  UI_CHECK_MAIN_THREAD();
  if (title) {
    titles_[state] = std::move(*title);
  } else {
    // Erasing makes this state fall back to the normal entry.
    titles_.erase(state);
  }
  setNeedsDisplay();
  setNeedsLayout();
}

// Looks up the exact mask: with nothing stored for 5, highlighted and selected gets the normal
// title, not the highlighted one.
std::optional<std::string> Button::title(uint32_t state) const {
  UI_CHECK_MAIN_THREAD();
  if (auto it = titles_.find(state); it != titles_.end()) return it->second;
  if (auto it = titles_.find(kStateNormal); it != titles_.end()) return it->second;
  return std::nullopt;
}

void Button::setTitleColor(std::optional<graphics::Color> color, uint32_t state) {
  UI_CHECK_MAIN_THREAD();
  if (color) {
    titleColors_[state] = *color;
  } else {
    titleColors_.erase(state);
  }
  setNeedsDisplay();
}

graphics::Color Button::titleColor(uint32_t state) const {
  UI_CHECK_MAIN_THREAD();
  if (auto it = titleColors_.find(state); it != titleColors_.end()) return it->second;
  if (auto it = titleColors_.find(kStateNormal); it != titleColors_.end()) return it->second;
  // With no colour for the state or for normal, the tint colour is used.
  return tintColor();
}

void Button::setTitleFont(graphics::Font font) {
  UI_CHECK_MAIN_THREAD();
  titleFont_ = std::move(font);
  setNeedsDisplay();
  setNeedsLayout();
}

void Button::setContentEdgeInsets(graphics::EdgeInsets insets) {
  UI_CHECK_MAIN_THREAD();
  contentEdgeInsets_ = insets;
  setNeedsLayout();
}

// The proposed size is ignored. Example: "Café" is 5 bytes but 4 code points, so at 15 points it
// is 30 wide and 18 high, plus the insets.
graphics::Size Button::sizeThatFits(graphics::Size) const {
  UI_CHECK_MAIN_THREAD();
  std::string text = currentTitle().value_or("");
  // Code points, not bytes.
  size_t characters = std::count_if(text.begin(), text.end(),
                                    [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  double em = std::isfinite(titleFont_.size) && titleFont_.size > 0 ? titleFont_.size : 0;
  double width = text.empty() ? 0 : characters * 0.5 * em;
  double height = text.empty() ? 0 : 1.2 * em;
  return {width + contentEdgeInsets_.left + contentEdgeInsets_.right,
          height + contentEdgeInsets_.top + contentEdgeInsets_.bottom};
}

bool Button::gestureRecognizerShouldBegin(const GestureRecognizer& recognizer) const {
  // An enabled button keeps its taps from the tap recognizers above it.
  return !(enabled_ && recognizer.view() != this &&
           dynamic_cast<const TapRecognizer*>(&recognizer) != nullptr);
}

bool Button::inside(const Touch& touch) const {
  return pointInside(touch.locationIn(this));
}

void Button::touchesBegan(const Touch& touch) {
  // A disabled button handles the touch as a plain view would.
  if (!enabled_) return View::touchesBegan(touch);
  tracking_ = true;
  setHighlighted(true);
}

void Button::touchesMoved(const Touch& touch) {
  if (!tracking_) return View::touchesMoved(touch);
  // Leaving the button clears the highlight and coming back sets it again; only the final position
  // decides firing.
  setHighlighted(inside(touch));
}

void Button::touchesEnded(const Touch& touch) {
  if (!tracking_) return View::touchesEnded(touch);
  tracking_ = false;
  // Decided before the highlight is cleared, from where the finger lifted.
  bool fire = inside(touch);
  setHighlighted(false);
  if (!fire) return;
  // An action may remove the button; keep it for the loop.
  std::shared_ptr<View> keep = shared();
  // Copied so actions that add actions or remove the button do not disturb the loop.
  std::vector<std::function<void()>> actions = actions_;
  for (auto& action : actions) action();
}

void Button::touchesCancelled(const Touch& touch) {
  if (!tracking_) return View::touchesCancelled(touch);
  tracking_ = false;
  // A cancelled touch clears the highlight and fires nothing.
  setHighlighted(false);
}

void Button::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  std::optional<std::string> title = currentTitle();
  // No title, or an empty one, draws nothing.
  if (!title || title->empty()) return;
  text::TextLayoutOptions options;
  options.font = titleFont_;
  options.color = currentTitleColor();
  options.maximumLines = 1;
  options.lineBreakMode = text::LineBreakMode::kTruncateTail;
  const graphics::EdgeInsets& in = contentEdgeInsets_;
  graphics::Rect content(bounds().minX() + in.left, bounds().minY() + in.top,
                         bounds().width() - in.left - in.right,
                         bounds().height() - in.top - in.bottom);
  options.width = content.width();
  options.alignment = text::TextAlignment::kCenter;
  text::TextLayout layout(text::AttributedString(*title), options, TextMeasurerInUse());
  // Vertically centred: with content from y 0 to 44 and a used height of 18, the text starts at y
  // 13.
  canvas.drawText(layout, {content.minX(), content.midY() - layout.usedSize().height / 2}, bounds());
}

void Button::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  std::optional<std::string> title = currentTitle();
  entry.set("title", title ? foundation::Value(*title) : foundation::Value());
  entry.set("titleColor", DumpColor(currentTitleColor()));
  // The full state mask, as from state().
  entry.set("state", state());
}

}  // namespace ui
