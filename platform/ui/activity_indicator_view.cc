/*
 * Keeps a style and an animating flag, sizes the view from its style, and reports both through
 * describe; nothing is drawn.
 */
#include "platform/ui/activity_indicator_view.h"

#include "platform/foundation/value.h"
#include "platform/ui/main_thread.h"

namespace ui {
namespace {

// Only kWhiteLarge is 37 points; kWhite and kGray are 20.
graphics::Size SizeOf(ActivityIndicatorStyle style) {
  return style == ActivityIndicatorStyle::kWhiteLarge ? graphics::Size{37, 37}
                                                      : graphics::Size{20, 20};
}

}  // namespace

ActivityIndicatorView::ActivityIndicatorView(ActivityIndicatorStyle style) : style_(style) {
  setFrame({{0, 0}, SizeOf(style)});
}

void ActivityIndicatorView::setStyle(ActivityIndicatorStyle style) {
  UI_CHECK_MAIN_THREAD();
  style_ = style;
  // Saved before the size changes and set again afterwards, so the centre stays where it was.
  graphics::Point center = this->center();
  setBounds({{0, 0}, SizeOf(style)});
  setCenter(center);
}

void ActivityIndicatorView::startAnimating() {
  UI_CHECK_MAIN_THREAD();
  animating_ = true;
}

void ActivityIndicatorView::stopAnimating() {
  UI_CHECK_MAIN_THREAD();
  animating_ = false;
}

void ActivityIndicatorView::describe(foundation::Dictionary& entry) {
  // Written as the enum's number: 0, 1 or 2.
  entry.set("style", static_cast<int64_t>(style_));
  entry.set("animating", animating_);
}

}  // namespace ui
