/*
 * Wraps one Yoga node per Node and keeps every Yoga call within what Yoga accepts: lengths are
 * narrowed to float and cleaned, enums are mapped one to one, and structural changes are ordered
 * so Yoga never sees a leaf with children or a child with two parents. Each Yoga node stores a
 * pointer back to its Node as context; Owner reads it to answer parent() and childAt(), and
 * NodeAccess::Measure uses it to reach the C++ measure function, so moves must re-point it. Every
 * method goes through yoga(), which checks the main thread and that the node was not moved from,
 * and every node shares SharedConfig.
 */
#include "platform/flex/node.h"

#include <yoga/Yoga.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/flex/config.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"

namespace flex {
namespace {

// Yoga stores floats: anything that does not fit (or is not a number) is
// undefined to it.
float Length(double points) {
  // Written as a negation so NaN fails too: NaN and 1e39 become undefined, while -5 stays -5.
  if (!(std::fabs(points) <= FLT_MAX)) return YGUndefined;
  return static_cast<float>(points);
}

// Sizes and paddings: never negative.
float NonNegative(double points) {
  float length = Length(points);
  // Undefined is NaN, which fails the comparison and passes through unchanged; -3 becomes 0.
  return length < 0 ? 0 : length;
}

YGFlexDirection ToYoga(FlexDirection d) {
  return d == FlexDirection::kRow ? YGFlexDirectionRow : YGFlexDirectionColumn;
}

YGAlign ToYoga(Align a) {
  switch (a) {
    case Align::kAuto: return YGAlignAuto;
    case Align::kStretch: return YGAlignStretch;
    case Align::kFlexStart: return YGAlignFlexStart;
    case Align::kCenter: return YGAlignCenter;
    case Align::kFlexEnd: return YGAlignFlexEnd;
  }
  // Reached only by a value outside the listed enumerators.
  return YGAlignAuto;
}

YGJustify ToYoga(Justify j) {
  switch (j) {
    case Justify::kFlexStart: return YGJustifyFlexStart;
    case Justify::kCenter: return YGJustifyCenter;
    case Justify::kFlexEnd: return YGJustifyFlexEnd;
    case Justify::kSpaceBetween: return YGJustifySpaceBetween;
    case Justify::kSpaceAround: return YGJustifySpaceAround;
  }
  return YGJustifyFlexStart;
}

YGEdge ToYoga(Edge e) {
  switch (e) {
    case Edge::kLeft: return YGEdgeLeft;
    case Edge::kTop: return YGEdgeTop;
    case Edge::kRight: return YGEdgeRight;
    case Edge::kBottom: return YGEdgeBottom;
    case Edge::kHorizontal: return YGEdgeHorizontal;
    case Edge::kVertical: return YGEdgeVertical;
    case Edge::kAll: return YGEdgeAll;
  }
  return YGEdgeAll;
}

MeasureMode FromYoga(YGMeasureMode mode) {
  switch (mode) {
    case YGMeasureModeExactly: return MeasureMode::kExactly;
    case YGMeasureModeAtMost: return MeasureMode::kAtMost;
    // Yoga's undefined mode and any other value map to undefined.
    default: return MeasureMode::kUndefined;
  }
}

// Null in gives null out, so the parent of a root is null.
Node* Owner(YGNodeRef node) { return node ? static_cast<Node*>(YGNodeGetContext(node)) : nullptr; }

// Measured lengths Yoga can use: finite, not negative, within float range.
float MeasuredLength(double length, bool& cleaned) {
  // NaN fails both comparisons, so NaN, negative, infinite and too-large lengths all become 0. The
  // flag is only ever set, never reset, so one flag set to false by the caller covers both
  // lengths.
  if (length >= 0 && length <= FLT_MAX) return static_cast<float>(length);
  cleaned = true;
  return 0;
}

}  // namespace

// The C callback Yoga calls; reaches the node through the node's context.
struct NodeAccess {
  static YGSize Measure(YGNodeRef node, float width, YGMeasureMode widthMode, float height,
                        YGMeasureMode heightMode) {
    // Yoga calls this only for a node whose measure function setMeasureFunction installed, and
    // that function is set only alongside measure_.
    Size size = Owner(node)->measure(width, FromYoga(widthMode), height, FromYoga(heightMode));
    return {static_cast<float>(size.width), static_cast<float>(size.height)};
  }
};

Node::Node() : node_(YGNodeNewWithConfig(detail::SharedConfig())) {
  // The context lets Owner and NodeAccess get from the Yoga node back to this object.
  YGNodeSetContext(node_, this);
}

Node::~Node() {
  if (!node_) return;
  FOUNDATION_CHECK(foundation::IsMainThread());
  // YGNodeFree leaves the parent without marking it dirty: remove first, so
  // the parent's cached layout does not keep a child that is gone.
  if (YGNodeRef parent = YGNodeGetParent(node_)) YGNodeRemoveChild(parent, node_);
  YGNodeFree(node_);
}

// The moved-from node keeps a null node_, so its destructor returns at once.
Node::Node(Node&& other) noexcept : node_(std::exchange(other.node_, nullptr)),
                                    measure_(std::move(other.measure_)) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (node_) YGNodeSetContext(node_, this);
}

Node& Node::operator=(Node&& other) noexcept {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (this != &other) {
    // dying takes over this node's old Yoga node and frees it (detaching it from its parent) when
    // it goes out of scope at the end of the block.
    Node dying(std::move(*this));
    node_ = std::exchange(other.node_, nullptr);
    measure_ = std::move(other.measure_);
    if (node_) YGNodeSetContext(node_, this);
  }
  return *this;
}

YGNode* Node::yoga() const {
  FOUNDATION_CHECK(foundation::IsMainThread());
  FOUNDATION_CHECK(node_ != nullptr);  // used after a move
  return node_;
}

void Node::setFlexDirection(FlexDirection direction) {
  YGNodeStyleSetFlexDirection(yoga(), ToYoga(direction));
}

void Node::setJustifyContent(Justify justify) { YGNodeStyleSetJustifyContent(yoga(), ToYoga(justify)); }

void Node::setAlignItems(Align align) { YGNodeStyleSetAlignItems(yoga(), ToYoga(align)); }

void Node::setAlignSelf(Align align) { YGNodeStyleSetAlignSelf(yoga(), ToYoga(align)); }

void Node::setWrap(Wrap wrap) {
  YGNodeStyleSetFlexWrap(yoga(), wrap == Wrap::kWrap ? YGWrapWrap : YGWrapNoWrap);
}

void Node::setPositionType(PositionType type) {
  YGNodeStyleSetPositionType(yoga(), type == PositionType::kAbsolute ? YGPositionTypeAbsolute
                                                                     : YGPositionTypeRelative);
}

void Node::setPosition(Edge edge, double points) {
  YGNodeStyleSetPosition(yoga(), ToYoga(edge), Length(points));
}

void Node::setMargin(Edge edge, double points) {
  YGNodeStyleSetMargin(yoga(), ToYoga(edge), Length(points));
}

void Node::setPadding(Edge edge, double points) {
  YGNodeStyleSetPadding(yoga(), ToYoga(edge), NonNegative(points));
}

void Node::setWidth(double points) {
  float width = NonNegative(points);
  // NaN and infinity come back undefined and mean auto; -10 becomes a fixed width of 0.
  if (YGFloatIsUndefined(width)) YGNodeStyleSetWidthAuto(yoga());
  else YGNodeStyleSetWidth(yoga(), width);
}

void Node::setHeight(double points) {
  float height = NonNegative(points);
  if (YGFloatIsUndefined(height)) YGNodeStyleSetHeightAuto(yoga());
  else YGNodeStyleSetHeight(yoga(), height);
}

void Node::setMinWidth(double points) { YGNodeStyleSetMinWidth(yoga(), NonNegative(points)); }

void Node::setMinHeight(double points) { YGNodeStyleSetMinHeight(yoga(), NonNegative(points)); }

void Node::setMaxWidth(double points) { YGNodeStyleSetMaxWidth(yoga(), NonNegative(points)); }

// A negative factor becomes 0, and NaN stays undefined.
void Node::setFlexGrow(double factor) { YGNodeStyleSetFlexGrow(yoga(), NonNegative(factor)); }

void Node::setFlexShrink(double factor) { YGNodeStyleSetFlexShrink(yoga(), NonNegative(factor)); }

void Node::setFlex(double factor) {
  YGNodeRef node = yoga();
  const float f = Length(factor);
  // Traced: flex 2 gives grow 2, shrink 1, basis 0; flex -1 gives grow 0, shrink 1, basis auto;
  // NaN fails both comparisons and gives grow 0, shrink 0, basis auto.
  const bool grows = f > 0;
  YGNodeStyleSetFlexGrow(node, grows ? f : 0);
  YGNodeStyleSetFlexShrink(node, grows ? 1 : (f < 0 ? -f : 0));
  if (grows) {
    YGNodeStyleSetFlexBasis(node, 0);
  } else {
    YGNodeStyleSetFlexBasisAuto(node);
  }
}

void Node::setAspectRatio(double ratio) {
  float value = Length(ratio);
  // NaN fails the comparison, so it removes the ratio just as 0 or a negative ratio does.
  YGNodeStyleSetAspectRatio(yoga(), value > 0 ? value : YGUndefined);
}

void Node::setMeasureFunction(MeasureFunction measure) {
  YGNodeRef node = yoga();
  if (!measure) {
    // Already a container: nothing to undo.
    if (!measure_) return;
    // Dirty while Yoga still allows it: only nodes with a measure function
    // may be marked by hand.
    YGNodeMarkDirty(node);
    YGNodeSetMeasureFunc(node, nullptr);
    measure_ = nullptr;
    return;
  }
  // Yoga aborts on a measure function beside children.
  removeAllChildren();
  // The children are removed before the function is installed, so Yoga never sees both at once.
  measure_ = std::move(measure);
  YGNodeSetMeasureFunc(node, &NodeAccess::Measure);
  YGNodeMarkDirty(node);
}

Size Node::measure(double width, MeasureMode widthMode, double height, MeasureMode heightMode) {
  Size size = measure_(width, widthMode, height, heightMode);
  bool cleaned = false;
  Size result{MeasuredLength(size.width, cleaned), MeasuredLength(size.height, cleaned)};
  // For example, a measured -4 x NaN is used as 0 x 0 and logs one warning.
  if (cleaned) {
    char line[128];
    std::snprintf(line, sizeof line, "flex: measured size %g x %g is not usable; using %g x %g",
                  size.width, size.height, result.width, result.height);
    foundation::Log(foundation::LogLevel::kWarning, line);
  }
  return result;
}

void Node::markDirty() {
  YGNodeRef node = yoga();
  // Without a measure function nothing is marked, because Yoga accepts a hand-marked dirty flag
  // only on measured nodes.
  if (measure_) YGNodeMarkDirty(node);
}

bool Node::isDirty() const { return YGNodeIsDirty(yoga()); }

void Node::insertChild(Node& child, size_t index) {
  YGNodeRef node = yoga();
  YGNodeRef childNode = child.yoga();
  // A cycle would make the layout recurse without end.
  for (YGNodeRef up = node; up; up = YGNodeGetParent(up)) FOUNDATION_CHECK(up != childNode);
  // This node becomes a container, so its measure function has to go before Yoga sees a child.
  if (measure_) setMeasureFunction(nullptr);
  // This covers a child already under this node too: it is removed first, so re-inserting moves
  // it, and the count read below is the count without it.
  if (YGNodeRef old = YGNodeGetParent(childNode)) YGNodeRemoveChild(old, childNode);
  uint32_t count = YGNodeGetChildCount(node);
  // The index is clamped: with 3 children, index 10 appends at 3.
  YGNodeInsertChild(node, childNode, index < count ? static_cast<uint32_t>(index) : count);
}

void Node::removeChild(Node& child) {
  YGNodeRef node = yoga();
  YGNodeRef childNode = child.yoga();
  if (YGNodeGetParent(childNode) == node) YGNodeRemoveChild(node, childNode);
}

void Node::removeAllChildren() { YGNodeRemoveAllChildren(yoga()); }

void Node::setChildren(std::span<Node* const> children) {
  YGNodeRef node = yoga();
  uint32_t count = YGNodeGetChildCount(node);
  // Same children in the same order: nothing is touched, so no layout is invalidated.
  if (count == children.size()) {
    bool same = true;
    for (uint32_t i = 0; i < count && same; ++i) same = YGNodeGetChild(node, i) == children[i]->yoga();
    if (same) return;
  }
  // Children that stay are left in place (removal resets a node's cached
  // layout); those that go leave first, then the list is walked in order.
  for (uint32_t i = count; i-- > 0;) {
    YGNodeRef current = YGNodeGetChild(node, i);
    bool kept = false;
    for (Node* wanted : children) kept = kept || wanted->yoga() == current;
    if (!kept) YGNodeRemoveChild(node, current);
  }
  // Traced: [A,B,C] wanted as [C,A]: B leaves, giving [A,C]; at 0, C is not A, so insertChild
  // takes C out and puts it at 0, giving [C,A]; at 1, A already matches.
  for (size_t i = 0; i < children.size(); ++i) {
    if (YGNodeGetChild(node, static_cast<uint32_t>(i)) == children[i]->yoga()) continue;
    insertChild(*children[i], i);
  }
}

size_t Node::childCount() const { return YGNodeGetChildCount(yoga()); }

Node* Node::childAt(size_t index) const {
  YGNodeRef node = yoga();
  // An index past the end gives null rather than reaching Yoga.
  if (index >= YGNodeGetChildCount(node)) return nullptr;
  return Owner(YGNodeGetChild(node, static_cast<uint32_t>(index)));
}

Node* Node::parent() const { return Owner(YGNodeGetParent(yoga())); }

void Node::calculate(double width, double height) {
  // NaN stays undefined and means unbounded; the direction is always left to right.
  YGNodeCalculateLayout(yoga(), NonNegative(width), NonNegative(height), YGDirectionLTR);
}

Frame Node::frame() const {
  YGNodeRef node = yoga();
  // Yoga's float results are widened to double.
  return {YGNodeLayoutGetLeft(node), YGNodeLayoutGetTop(node), YGNodeLayoutGetWidth(node),
          YGNodeLayoutGetHeight(node)};
}

// Yoga's layout getters abort on the multi-edge shorthands: one edge each.
Edges Node::layoutMargin() const {
  YGNodeRef node = yoga();
  return {YGNodeLayoutGetMargin(node, YGEdgeLeft), YGNodeLayoutGetMargin(node, YGEdgeTop),
          YGNodeLayoutGetMargin(node, YGEdgeRight), YGNodeLayoutGetMargin(node, YGEdgeBottom)};
}

Edges Node::layoutPadding() const {
  YGNodeRef node = yoga();
  return {YGNodeLayoutGetPadding(node, YGEdgeLeft), YGNodeLayoutGetPadding(node, YGEdgeTop),
          YGNodeLayoutGetPadding(node, YGEdgeRight), YGNodeLayoutGetPadding(node, YGEdgeBottom)};
}

}  // namespace flex
