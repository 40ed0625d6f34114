/*
 * Mirrors a view subtree into flexbox nodes and writes the computed frames back. calculate checks
 * that layout is enabled, syncs the point scale from the main screen, and rebuilds each node's
 * child list from the subviews that take part. Leaves get a measure function that calls
 * sizeThatFits, and then the node calculation runs. applyFrames walks the same children_ list from
 * the last sync, snapping each frame to the pixel grid, so frames match the tree that was
 * calculated.
 */
#include "platform/ui/flex_layout.h"

#include <cmath>
#include <limits>

#include "platform/flex/config.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/view.h"

namespace ui {
namespace {

constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Yoga rounds to its pixel grid in floats; snapping again in doubles gives
// frames of exact multiples of 1/scale.
double Snap(double points, double scale) { return std::round(points * scale) / scale; }

// One side of a leaf's measured size, by Yoga's mode for it.
double Fit(double fitted, double given, flex::MeasureMode mode) {
  switch (mode) {
    case flex::MeasureMode::kExactly: return given;
    // For example, a fitted width of 120 under an at-most limit of 100 gives 100.
    case flex::MeasureMode::kAtMost: return std::min(fitted, given);
    case flex::MeasureMode::kUndefined: break;
  }
  return fitted;
}

bool TakesPart(const View& view) {
  const FlexLayout* layout = view.flexLayoutIfMade();
  return layout && layout->isEnabled() && layout->isIncludedInLayout();
}

// The screen's scale is the layout's pixel grid.
double SyncScale() {
  static double lastAsked = 0;
  double scale = Screen::Main().scale();
  // The static lastAsked ensures the scale is pushed only when the screen's scale changes. The
  // function returns what the flex library holds, which stays at the old value if a scale was
  // refused.
  if (scale != lastAsked) {
    lastAsked = scale;
    flex::SetPointScaleFactor(scale);  // refuses (and logs) a bad scale
  }
  return flex::PointScaleFactor();
}

}  // namespace

FlexLayout::FlexLayout(View& view) : view_(view) {}

bool FlexLayout::isLeaf() const {
  UI_CHECK_MAIN_THREAD();
  // A view whose layout is disabled is never a leaf.
  if (!enabled_) return false;
  for (const auto& subview : view_.subviews())
    if (TakesPart(*subview)) return false;
  return true;
}

void FlexLayout::sync() {
  children_.clear();
  childNodes_.clear();
  for (const auto& subview : view_.subviews()) {
    if (!TakesPart(*subview)) continue;
    FlexLayout* child = subview->flexLayoutIfMade();
    children_.push_back(child);
    childNodes_.push_back(child);
  }
  if (children_.empty()) {
    if (!hasMeasureFunction()) {
      View* view = &view_;
      // The measure function is installed once and captures the view by raw pointer; it stays
      // valid because the view owns this layout.
      setMeasureFunction([view](double width, flex::MeasureMode widthMode, double height,
                                flex::MeasureMode heightMode) {
        // An undefined side is passed to sizeThatFits as unbounded, and Fit then applies the mode
        // to each side.
        graphics::Size limit{widthMode == flex::MeasureMode::kUndefined ? kUnbounded : width,
                             heightMode == flex::MeasureMode::kUndefined ? kUnbounded : height};
        graphics::Size fitted = view->sizeThatFits(limit);
        return flex::Size{Fit(fitted.width, width, widthMode),
                          Fit(fitted.height, height, heightMode)};
      });
    }
    return;
  }
  // Children replace the measure function (Node takes care of the order).
  setChildren(childNodes_);
  // Children are synced after they are attached, so the whole subtree matches the view tree before
  // calculating.
  for (FlexLayout* child : children_) child->sync();
}

bool FlexLayout::calculate(graphics::Size size) {
  UI_CHECK_MAIN_THREAD();
  if (!enabled_) {
    foundation::Log(foundation::LogLevel::kWarning,
                    "flex: layout asked of a view whose flexbox layout is not enabled");
    return false;
  }
  SyncScale();
  sync();
  flex::Node::calculate(size.width, size.height);
  return true;
}

void FlexLayout::applyLayout(bool preservingOrigin, LayoutFlexibility flexibility) {
  graphics::Size size = view_.bounds().size;
  // A flexible side becomes NaN, meaning unbounded. Example: bounds of 320x480 with kWidth are
  // calculated at NaN x 480.
  if (flexibility == LayoutFlexibility::kWidth || flexibility == LayoutFlexibility::kBoth)
    size.width = std::numeric_limits<double>::quiet_NaN();
  if (flexibility == LayoutFlexibility::kHeight || flexibility == LayoutFlexibility::kBoth)
    size.height = std::numeric_limits<double>::quiet_NaN();
  if (calculate(size)) applyFrames(true, preservingOrigin);
}

graphics::Size FlexLayout::calculateLayout(graphics::Size size) {
  // Returns an empty Size when layout is disabled; calculate has already logged a warning.
  if (!calculate(size)) return {};
  double scale = flex::PointScaleFactor();
  flex::Frame f = frame();
  return {Snap(f.width, scale), Snap(f.height, scale)};
}

graphics::Size FlexLayout::intrinsicSize() {
  double nan = std::numeric_limits<double>::quiet_NaN();
  return calculateLayout({nan, nan});
}

void FlexLayout::applyFrames(bool isRoot, bool preservingOrigin) {
  double scale = flex::PointScaleFactor();
  flex::Frame f = frame();
  graphics::Rect rect(Snap(f.left, scale), Snap(f.top, scale), Snap(f.width, scale),
                      Snap(f.height, scale));
  graphics::Rect current = view_.frame();
  // Only the root can keep its current origin; children are always placed at their computed
  // positions relative to their parent.
  if (isRoot && preservingOrigin) rect.origin = current.origin;
  // Unchanged frames are left alone: setting one marks the view for layout.
  if (!(rect == current)) view_.setFrame(rect);
  for (FlexLayout* child : children_) child->applyFrames(false, false);
}

}  // namespace ui
