#pragma once

#include <vector>

#include "platform/flex/node.h"
#include "platform/graphics/geometry.h"

namespace ui {

class View;

// Which sides of the root follow its content at an apply: the others stay
// as the view's bounds give them.
enum class LayoutFlexibility { kNone, kWidth, kHeight, kBoth };

// A view's flexbox layout: made on first use (View::flexLayout), owned by the
// view. Main thread only (checked).
//
// At each apply or calculation the Yoga tree follows the view tree: a view's
// children are its subviews whose layout is enabled and included, in
// subview order; a view without such subviews is a leaf measured by its
// sizeThatFits. Nodes persist between passes and only changed child lists
// are synced, so Yoga's measure cache holds and an unchanged leaf is not
// measured again. Hidden views stay in the layout unless excluded.
class FlexLayout : private flex::Node {
 public:
  explicit FlexLayout(View& view);  // by View::flexLayout only

  // Off by default; configureLayout turns it on.
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled) { enabled_ = enabled; }
  // On by default; an excluded view keeps its frame and leaves the layout.
  bool isIncludedInLayout() const { return included_; }
  void setIncludedInLayout(bool included) { included_ = included; }

  // Style (see flex::Node): lengths in points, NaN undefined, negative sizes
  // and paddings 0, margins and insets may be negative.
  using flex::Node::setAlignItems;
  using flex::Node::setAlignSelf;
  using flex::Node::setAspectRatio;
  using flex::Node::setFlex;
  using flex::Node::setFlexDirection;
  using flex::Node::setFlexGrow;
  using flex::Node::setFlexShrink;
  using flex::Node::setHeight;
  using flex::Node::setJustifyContent;
  using flex::Node::setMargin;
  using flex::Node::setMaxWidth;
  using flex::Node::setMinHeight;
  using flex::Node::setMinWidth;
  using flex::Node::setPadding;
  using flex::Node::setPosition;
  using flex::Node::setPositionType;
  using flex::Node::setWidth;
  using flex::Node::setWrap;

  // Lays out the view's subtree within its bounds (a flexible side is
  // unbounded) and sets every frame from the rounded result: children
  // relative to their parent, the root at its layout origin unless
  // `preservingOrigin`. Nothing (and a log line) when layout is not enabled.
  void applyLayout(bool preservingOrigin, LayoutFlexibility flexibility = LayoutFlexibility::kNone);
  // The size the subtree takes within `size` (NaN: unbounded); no frame is
  // changed.
  graphics::Size calculateLayout(graphics::Size size);
  // calculateLayout with both sides unbounded.
  graphics::Size intrinsicSize();

  // A leaf is measured again at the next pass (a label whose text changed);
  // a container needs nothing (its style and children changes dirty it).
  using flex::Node::markDirty;
  using flex::Node::isDirty;
  // Enabled, with no subview that is enabled and included.
  bool isLeaf() const;

 private:
  // Makes the Yoga tree below this view follow the view tree.
  void sync();
  void applyFrames(bool isRoot, bool preservingOrigin);
  bool calculate(graphics::Size size);

  View& view_;  // owns this layout
  bool enabled_ = false;
  bool included_ = true;
  // The layout children of the last sync (nodes and their views), so frames
  // go exactly where the layout put them.
  std::vector<FlexLayout*> children_;
  std::vector<flex::Node*> childNodes_;
};

}  // namespace ui
