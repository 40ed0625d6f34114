/*
 * Stores a progress bar's value, colour overrides and optional image, and paints them onto a
 * Canvas. Each setter runs on the main thread and calls setNeedsDisplay, so draw later reads the
 * stored values. The shown colour getters resolve an unset track colour to a fixed light grey and
 * an unset fill colour to the view's tint colour. progressRect turns the value into a width, and
 * draw relies on it.
 */
#include "platform/ui/progress_view.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/value.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"

namespace ui {

void ProgressView::setProgress(float progress, bool animated) {
  UI_CHECK_MAIN_THREAD();
  // NaN fails every comparison, so clamp alone would return it unchanged; it is replaced first.
  // For example, 1.4 becomes 1 and -0.2 becomes 0.
  progress_ = std::isnan(progress) ? 0.f : std::clamp(progress, 0.f, 1.f);
  lastChangeAnimated_ = animated;
  setNeedsDisplay();
}

void ProgressView::setTrackTintColor(std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  trackTintColor_ = color;
  setNeedsDisplay();
}

void ProgressView::setProgressTintColor(std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  progressTintColor_ = color;
  setNeedsDisplay();
}

void ProgressView::setProgressImage(graphics::ImagePtr image) {
  UI_CHECK_MAIN_THREAD();
  progressImage_ = std::move(image);
  setNeedsDisplay();
}

graphics::Color ProgressView::shownTrackColor() const {
  UI_CHECK_MAIN_THREAD();
  return trackTintColor_.value_or(graphics::Color{0.9f, 0.9f, 0.92f, 1.f});
}

graphics::Color ProgressView::shownProgressColor() const {
  UI_CHECK_MAIN_THREAD();
  return progressTintColor_.value_or(tintColor());
}

graphics::Rect ProgressView::progressRect() const {
  UI_CHECK_MAIN_THREAD();
  graphics::Rect b = bounds();
  // The fill grows from the left edge, so bounds 200 points wide at 0.25 give a fill 50 points
  // wide.
  return {b.minX(), b.minY(), b.width() * progress_, b.height()};
}

graphics::Size ProgressView::sizeThatFits(graphics::Size size) const {
  UI_CHECK_MAIN_THREAD();
  // Uses the offered width when it is positive and finite and zero otherwise; the height is always
  // kIntrinsicHeight.
  double width = std::isfinite(size.width) && size.width > 0 ? size.width : 0;
  return {width, kIntrinsicHeight};
}

void ProgressView::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  graphics::Rect track = bounds();
  // Half the height makes the ends fully round, for both the track and the fill.
  double radius = track.height() / 2;
  canvas.fillRect(track, shownTrackColor(), radius);
  graphics::Rect filled = progressRect();
  // At zero progress the fill rectangle is empty, so only the track is drawn.
  if (filled.isEmpty()) return;
  if (progressImage_) {
    canvas.drawImage(*progressImage_, filled);
  } else {
    canvas.fillRect(filled, shownProgressColor(), radius);
  }
}

void ProgressView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  entry.set("progress", DumpNumber(progress_));
  entry.set("trackColor", DumpColor(shownTrackColor()));
  entry.set("progressColor", DumpColor(shownProgressColor()));
  // Only the image's size goes into the dump, not its pixels.
  if (progressImage_) entry.set("progressImage", DumpSize(progressImage_->size()));
}

}  // namespace ui
