// Flexbox layout of a message-cell-like tree (25 boxes, three measured
// leaves): through the view helper against the same tree built and
// calculated with Yoga's C API, and a second pass over the unchanged tree
// against the first (Yoga's caches at work). Then script view trees nested
// with alternating row and column, `flex: 1` and a fractional padding,
// against the same trees padded by 1/3 and unpadded.
#include <benchmark/benchmark.h>
#include <yoga/Yoga.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/flex/node.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/view.h"

namespace {

// NaN marks an unset length; the builders test it with std::isnan, because NaN never compares
// equal.
constexpr float kUnset = NAN;
constexpr float kCellWidth = 390;
// The point scale factor given to Yoga, so the raw layout rounds to a 1/3-point grid.
constexpr float kScale = 3;

enum class Axis { kColumn, kRow };
// kDefault leaves align-items unset, so the node keeps its own default.
enum class Place { kDefault, kFlexStart, kFlexEnd, kCenter, kStretch };

// One box of the tree; lengths in points, NaN where unset.
struct Box {
  // Because a parent always comes earlier, nodes[parent] and views[parent] already exist when a
  // child is attached.
  int parent;  // index of an earlier box, -1 for the root
  Axis direction = Axis::kColumn;
  float width = kUnset, height = kUnset, minWidth = kUnset;
  float grow = 0, shrink = 0;
  float marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0;
  float paddingLeft = 0, paddingTop = 0, paddingRight = 0, paddingBottom = 0;
  Place alignItems = Place::kDefault;
  bool wrap = false;
  bool absolute = false;
  float left = kUnset, top = kUnset, right = kUnset, bottom = kUnset;
  float measuredWidth = -1, measuredHeight = -1;  // a measured leaf when >= 0
};

// The message row: content view, body (avatar, inner view: header with name,
// bot tag and time; the text column with its highlight; a thumbnail; a row
// of reaction pills), and a divider.
std::vector<Box> MessageCell() {
  std::vector<Box> t;
  // Returns the new box's index so later boxes can name it as their parent.
  auto add = [&t](Box b) {
    t.push_back(b);
    return static_cast<int>(t.size()) - 1;
  };
  // Designated initializers must follow Box's member order, so fields are listed in declaration
  // order.
  int content = add({.parent = -1, .paddingTop = 16});
  int body = add({.parent = content, .direction = Axis::kRow, .paddingLeft = 8,
                  .paddingRight = 14, .paddingBottom = 2});
  int avatar = add({.parent = body, .width = 40, .height = 40});
  add({.parent = avatar, .grow = 1});
  int inner = add({.parent = body, .grow = 1, .shrink = 1, .marginLeft = 10});
  int head = add({.parent = inner, .direction = Axis::kRow, .grow = 1, .shrink = 1,
                  .marginBottom = 3, .alignItems = Place::kFlexEnd});
  add({.parent = head, .shrink = 1, .marginRight = 3, .measuredWidth = 96, .measuredHeight = 18});
  add({.parent = head, .width = 28, .height = 13, .marginRight = 3, .marginBottom = 3});
  add({.parent = head, .marginBottom = 1, .measuredWidth = 64, .measuredHeight = 14});
  int column = add({.parent = inner});
  // Absolutely placed 4 points past the column on the left and right, spanning its full height.
  int highlight = add({.parent = column, .absolute = true, .left = -4, .top = 0, .right = -4,
                       .bottom = 0});
  add({.parent = highlight, .width = 2, .absolute = true, .left = 0, .top = 0, .bottom = 0});
  add({.parent = column, .measuredWidth = 280, .measuredHeight = 54});
  int thumbnail = add({.parent = inner, .width = 300, .height = 150, .marginTop = 5});
  add({.parent = thumbnail, .grow = 1});
  int reactions = add({.parent = inner, .direction = Axis::kRow, .marginTop = 5, .wrap = true});
  // Four pills, each holding a fixed 34 by 20 child, bring the tree to 25 boxes.
  for (int i = 0; i < 4; ++i) {
    int pill = add({.parent = reactions, .shrink = 1, .marginTop = 2, .marginRight = 4,
                    .marginBottom = 2, .paddingLeft = 8, .paddingTop = 2, .paddingRight = 8,
                    .paddingBottom = 2});
    add({.parent = pill, .width = 34, .height = 20, .grow = 1, .shrink = 1});
  }
  add({.parent = content, .height = 1, .marginTop = 8});
  return t;
}

// ---- Raw Yoga ------------------------------------------------------------

YGAlign ToYoga(Place p) {
  switch (p) {
    case Place::kFlexStart: return YGAlignFlexStart;
    case Place::kFlexEnd: return YGAlignFlexEnd;
    case Place::kCenter: return YGAlignCenter;
    // Only kStretch reaches this branch, since kDefault is filtered out before the call.
    default: return YGAlignStretch;
  }
}

// Ignores the offered sizes and modes and returns the fixed size of the Box stored as the node's
// context.
YGSize FixedMeasure(YGNodeRef node, float, YGMeasureMode, float, YGMeasureMode) {
  const Box& box = *static_cast<const Box*>(YGNodeGetContext(node));
  return {box.measuredWidth, box.measuredHeight};
}

void BM_RawYoga(benchmark::State& state) {
  const std::vector<Box> tree = MessageCell();
  YGConfigRef config = YGConfigNew();
  YGConfigSetPointScaleFactor(config, kScale);
  std::vector<YGNodeRef> nodes(tree.size());
  // Every iteration creates, styles, links, calculates and frees the whole tree, matching the
  // helper benchmark, which builds its views each time.
  for (auto _ : state) {
    for (size_t i = 0; i < tree.size(); ++i) {
      const Box& b = tree[i];
      YGNodeRef n = nodes[i] = YGNodeNewWithConfig(config);
      if (b.direction == Axis::kRow) YGNodeStyleSetFlexDirection(n, YGFlexDirectionRow);
      if (!std::isnan(b.width)) YGNodeStyleSetWidth(n, b.width);
      if (!std::isnan(b.height)) YGNodeStyleSetHeight(n, b.height);
      if (!std::isnan(b.minWidth)) YGNodeStyleSetMinWidth(n, b.minWidth);
      YGNodeStyleSetFlexGrow(n, b.grow);
      YGNodeStyleSetFlexShrink(n, b.shrink);
      YGNodeStyleSetMargin(n, YGEdgeLeft, b.marginLeft);
      YGNodeStyleSetMargin(n, YGEdgeTop, b.marginTop);
      YGNodeStyleSetMargin(n, YGEdgeRight, b.marginRight);
      YGNodeStyleSetMargin(n, YGEdgeBottom, b.marginBottom);
      YGNodeStyleSetPadding(n, YGEdgeLeft, b.paddingLeft);
      YGNodeStyleSetPadding(n, YGEdgeTop, b.paddingTop);
      YGNodeStyleSetPadding(n, YGEdgeRight, b.paddingRight);
      YGNodeStyleSetPadding(n, YGEdgeBottom, b.paddingBottom);
      if (b.alignItems != Place::kDefault) YGNodeStyleSetAlignItems(n, ToYoga(b.alignItems));
      if (b.wrap) YGNodeStyleSetFlexWrap(n, YGWrapWrap);
      if (b.absolute) {
        YGNodeStyleSetPositionType(n, YGPositionTypeAbsolute);
        if (!std::isnan(b.left)) YGNodeStyleSetPosition(n, YGEdgeLeft, b.left);
        if (!std::isnan(b.top)) YGNodeStyleSetPosition(n, YGEdgeTop, b.top);
        if (!std::isnan(b.right)) YGNodeStyleSetPosition(n, YGEdgeRight, b.right);
        if (!std::isnan(b.bottom)) YGNodeStyleSetPosition(n, YGEdgeBottom, b.bottom);
      }
      if (b.measuredWidth >= 0) {
        // The context points into `tree`, which outlives the nodes because they are freed within
        // the same iteration.
        YGNodeSetContext(n, const_cast<Box*>(&b));
        YGNodeSetMeasureFunc(n, FixedMeasure);
      }
      // Appending at the current child count keeps children in box order, the same order
      // addSubview gives below.
      if (b.parent >= 0)
        YGNodeInsertChild(nodes[b.parent], n, YGNodeGetChildCount(nodes[b.parent]));
    }
    // An undefined height lets the content decide it, with the width fixed at 390.
    YGNodeCalculateLayout(nodes[0], kCellWidth, YGUndefined, YGDirectionLTR);
    float sum = 0;
    // Every layout output is read, so the result cannot be optimized away and the reads are paid
    // for as the helper pays for setting frames.
    for (YGNodeRef n : nodes)
      sum += YGNodeLayoutGetLeft(n) + YGNodeLayoutGetTop(n) + YGNodeLayoutGetWidth(n) +
             YGNodeLayoutGetHeight(n);
    benchmark::DoNotOptimize(sum);
    // Frees the root and its descendants, which covers every node made in this iteration.
    YGNodeFreeRecursive(nodes[0]);
  }
  YGConfigFree(config);
}
BENCHMARK(BM_RawYoga);

// ---- Through the view helper ---------------------------------------------

flex::Align ToFlex(Place p) {
  switch (p) {
    case Place::kFlexStart: return flex::Align::kFlexStart;
    case Place::kFlexEnd: return flex::Align::kFlexEnd;
    case Place::kCenter: return flex::Align::kCenter;
    default: return flex::Align::kStretch;
  }
}

// A label stand-in: a fixed measured size.
class FixedView : public ui::View {
 public:
  explicit FixedView(graphics::Size size) : size_(size) {}
  // The proposed size is ignored; the view always reports its fixed size.
  graphics::Size sizeThatFits(graphics::Size) const override { return size_; }

 private:
  graphics::Size size_;
};

std::shared_ptr<ui::View> BuildViews(const std::vector<Box>& tree) {
  std::vector<std::shared_ptr<ui::View>> views(tree.size());
  for (size_t i = 0; i < tree.size(); ++i) {
    const Box& b = tree[i];
    views[i] = b.measuredWidth >= 0
                   ? ui::Make<FixedView>(graphics::Size{b.measuredWidth, b.measuredHeight})
                   : ui::Make<ui::View>();
    views[i]->configureLayout([&b](ui::FlexLayout& l) {
      if (b.direction == Axis::kRow) l.setFlexDirection(flex::FlexDirection::kRow);
      if (!std::isnan(b.width)) l.setWidth(b.width);
      if (!std::isnan(b.height)) l.setHeight(b.height);
      if (!std::isnan(b.minWidth)) l.setMinWidth(b.minWidth);
      l.setFlexGrow(b.grow);
      l.setFlexShrink(b.shrink);
      l.setMargin(flex::Edge::kLeft, b.marginLeft);
      l.setMargin(flex::Edge::kTop, b.marginTop);
      l.setMargin(flex::Edge::kRight, b.marginRight);
      l.setMargin(flex::Edge::kBottom, b.marginBottom);
      l.setPadding(flex::Edge::kLeft, b.paddingLeft);
      l.setPadding(flex::Edge::kTop, b.paddingTop);
      l.setPadding(flex::Edge::kRight, b.paddingRight);
      l.setPadding(flex::Edge::kBottom, b.paddingBottom);
      if (b.alignItems != Place::kDefault) l.setAlignItems(ToFlex(b.alignItems));
      if (b.wrap) l.setWrap(flex::Wrap::kWrap);
      if (b.absolute) {
        l.setPositionType(flex::PositionType::kAbsolute);
        l.setPosition(flex::Edge::kLeft, b.left);
        l.setPosition(flex::Edge::kTop, b.top);
        l.setPosition(flex::Edge::kRight, b.right);
        l.setPosition(flex::Edge::kBottom, b.bottom);
      }
    });
    // Subviews are added in box order, the same order as the raw Yoga insertion.
    if (b.parent >= 0) views[b.parent]->addSubview(views[i]);
  }
  // Only the width is fixed here; the height is left for the layout, which is applied with height
  // flexibility.
  views[0]->setFrame({0, 0, kCellWidth, 0});
  return views[0];
}

// Views built, configured, laid out (frames set) and released, as a cell's
// first layout does.
void BM_HelperLayout(benchmark::State& state) {
  const std::vector<Box> tree = MessageCell();
  for (auto _ : state) {
    std::shared_ptr<ui::View> root = BuildViews(tree);
    root->flexLayout().applyLayout(false, ui::LayoutFlexibility::kHeight);
    benchmark::DoNotOptimize(root->frame());
  }
}
BENCHMARK(BM_HelperLayout);

// The same tree applied again, unchanged.
void BM_HelperRelayout(benchmark::State& state) {
  // Built and laid out once before the loop, so the loop times only repeat passes over an
  // unchanged tree.
  std::shared_ptr<ui::View> root = BuildViews(MessageCell());
  root->flexLayout().applyLayout(false, ui::LayoutFlexibility::kHeight);
  for (auto _ : state) {
    root->flexLayout().applyLayout(false, ui::LayoutFlexibility::kHeight);
    benchmark::DoNotOptimize(root->frame());
  }
}
BENCHMARK(BM_HelperRelayout);

// ---- Script view trees --------------------------------------------------

// `levels` levels of `kids` views each, styled as the script host styles
// {flex: 1, flexDirection: row / column by turns, padding}; the first view
// of each level holds the next.
struct ScriptTree {
  // unique_ptr keeps each node at one address while the vector grows.
  std::vector<std::unique_ptr<flex::Node>> nodes;
  flex::Node root;

  // With 40 levels and 2 kids there are 80 nodes; only the first kid of each level has children,
  // so the depth is 40.
  ScriptTree(int levels, int kids, double padding) {
    flex::Node* parent = &root;
    for (int level = 0; level < levels; ++level) {
      flex::Node* next = nullptr;
      for (int k = 0; k < kids; ++k) {
        auto node = std::make_unique<flex::Node>();
        node->setFlex(1);
        // Level 0 is a column, level 1 a row, and so on alternately.
        node->setFlexDirection(level % 2 ? flex::FlexDirection::kRow : flex::FlexDirection::kColumn);
        node->setPadding(flex::Edge::kAll, padding);
        parent->addChild(*node);
        if (k == 0) next = node.get();
        nodes.push_back(std::move(node));
      }
      // After the last level this points at a childless node and is not used again.
      parent = next;
    }
  }
};

// A whole layout each time: the width changes, so no cached result holds.
void BM_ScriptTree(benchmark::State& state, int levels, int kids, double padding) {
  ScriptTree tree(levels, kids, padding);
  bool wide = false;
  for (auto _ : state) {
    // Widths alternate between 391 and 390, so every calculation sees a width different from the
    // previous one.
    wide = !wide;
    tree.root.calculate(wide ? 391 : 390, 844);
    // The last node is the last kid of the deepest level.
    benchmark::DoNotOptimize(tree.nodes.back()->frame());
  }
}
// Padding of 0.1, 1/3 and 0 at two sizes: 40 levels of 2 kids and 50 levels of 10 kids.
BENCHMARK_CAPTURE(BM_ScriptTree, Fraction40x2, 40, 2, 0.1);
BENCHMARK_CAPTURE(BM_ScriptTree, Third40x2, 40, 2, 1.0 / 3);
BENCHMARK_CAPTURE(BM_ScriptTree, Unpadded40x2, 40, 2, 0.0);
BENCHMARK_CAPTURE(BM_ScriptTree, Fraction50x10, 50, 10, 0.1);
BENCHMARK_CAPTURE(BM_ScriptTree, Third50x10, 50, 10, 1.0 / 3);
BENCHMARK_CAPTURE(BM_ScriptTree, Unpadded50x10, 50, 10, 0.0);

}  // namespace

int main(int argc, char** argv) {
  using corvane::bench::AtMost;
  // The helper may take at most twice raw Yoga, and a relayout at most 0.3 of a full layout. At
  // both tree sizes, 0.1 padding may take at most twice the 1/3 padding and twice no padding.
  return corvane::bench::RunWithRatios(
      argc, argv,
      {{"BM_HelperLayout", "BM_RawYoga", AtMost(2)},
       {"BM_HelperRelayout", "BM_HelperLayout", AtMost(0.3)},
       {"BM_ScriptTree/Fraction40x2", "BM_ScriptTree/Third40x2", AtMost(2)},
       {"BM_ScriptTree/Fraction50x10", "BM_ScriptTree/Third50x10", AtMost(2)},
       {"BM_ScriptTree/Fraction40x2", "BM_ScriptTree/Unpadded40x2", AtMost(2)},
       {"BM_ScriptTree/Fraction50x10", "BM_ScriptTree/Unpadded50x10", AtMost(2)}});
}
