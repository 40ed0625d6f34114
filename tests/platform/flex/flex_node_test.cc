#include "platform/flex/node.h"

#include <gtest/gtest.h>
#include <yoga/Yoga.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/flex/config.h"
#include "tests/support/platform_log_capture.h"

namespace flex {

void PrintTo(const Frame& f, std::ostream* os) {
  *os << "{" << f.left << ", " << f.top << ", " << f.width << " x " << f.height << "}";
}
void PrintTo(const Edges& e, std::ostream* os) {
  *os << "{" << e.left << ", " << e.top << ", " << e.right << ", " << e.bottom << "}";
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using LogLines = corvane::testing::PlatformLogCapture;

// A leaf with a fixed size that counts its measurements.
struct FixedLeaf {
  explicit FixedLeaf(Size size) {
    node.setMeasureFunction([this, size](double, MeasureMode, double, MeasureMode) {
      ++calls;
      return size;
    });
  }
  Node node;
  int calls = 0;
};

// ---- The layout table --------------------------------------------------

using Style = std::function<void(Node&)>;

// A box of the tree: its style, an optional fixed measured size (a leaf),
// its children and the frame it must get.
struct Box {
  Style style;
  std::vector<Box> children;
  Frame expected;
  bool measured = false;
  Size measuredSize;
};

Box B(Style style, Frame expected, std::vector<Box> children = {}) {
  return {std::move(style), std::move(children), expected, false, {}};
}

// A leaf measured as min(content, available) on each axis.
Box Leaf(Style style, Size content, Frame expected) {
  Box box{std::move(style), {}, expected, true, content};
  return box;
}

struct LayoutCase {
  const char* name;
  double width;
  double height;
  Box root;
};

// The name is the whole story in test output; the default prints raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

void Build(const Box& box, std::deque<Node>& nodes, Node* parent) {
  Node& node = nodes.emplace_back();
  if (box.style) box.style(node);
  if (box.measured) {
    Size content = box.measuredSize;
    node.setMeasureFunction([content](double w, MeasureMode wm, double h, MeasureMode hm) {
      Size s = content;
      if (wm == MeasureMode::kExactly) s.width = w;
      if (wm == MeasureMode::kAtMost) s.width = std::min(s.width, w);
      if (hm == MeasureMode::kExactly) s.height = h;
      if (hm == MeasureMode::kAtMost) s.height = std::min(s.height, h);
      return s;
    });
  }
  if (parent) parent->addChild(node);
  for (const Box& child : box.children) Build(child, nodes, &node);
}

void Check(const Box& box, std::deque<Node>& nodes, size_t& index, const std::string& path) {
  const Node& node = nodes[index++];
  EXPECT_EQ(node.frame(), box.expected) << path;
  for (size_t i = 0; i < box.children.size(); ++i)
    Check(box.children[i], nodes, index, path + "/" + std::to_string(i));
}

Style Sized(double w, double h) {
  return [w, h](Node& n) {
    n.setWidth(w);
    n.setHeight(h);
  };
}

Style Then(Style a, Style b) {
  return [a, b](Node& n) {
    a(n);
    b(n);
  };
}

const LayoutCase kLayoutCases[] = {
    // Remaining space goes by grow factor; fixed children keep their size.
    {"GrowDistribution", 300, 50,
     B([](Node& n) { n.setFlexDirection(FlexDirection::kRow); }, {0, 0, 300, 50},
       {B(Sized(60, NAN), {0, 0, 60, 50}),
        B([](Node& n) { n.setFlexGrow(1); }, {60, 0, 80, 50}),
        B([](Node& n) { n.setFlexGrow(2); }, {140, 0, 160, 50})})},
    // Overflow is taken back by shrink factor times size: 20 over, 80·1
    // against 40·3.
    {"ShrinkWeightedBySize", 100, 10,
     B([](Node& n) { n.setFlexDirection(FlexDirection::kRow); }, {0, 0, 100, 10},
       {B(Then(Sized(80, 10), [](Node& n) { n.setFlexShrink(1); }), {0, 0, 72, 10}),
        B(Then(Sized(40, 10), [](Node& n) { n.setFlexShrink(3); }), {72, 0, 28, 10})})},
    // Yoga's fixture flex_shrink_to_zero: shrink 0 is the default.
    {"ShrinkToZero", NAN, NAN,
     B([](Node& n) { n.setHeight(75); }, {0, 0, 50, 75},
       {B(Sized(50, 50), {0, 0, 50, 50}),
        B(Then(Sized(50, 50), [](Node& n) { n.setFlexShrink(1); }), {0, 50, 50, 0}),
        B(Sized(50, 50), {0, 50, 50, 50})})},
    // Reaction pills: a wrapping row, margin right 4, vertical margins 2.
    {"WrapWithMargins", 100, NAN,
     B([](Node& n) {
         n.setFlexDirection(FlexDirection::kRow);
         n.setWrap(Wrap::kWrap);
       },
       {0, 0, 100, 48},
       {B(Then(Sized(30, 20),
               [](Node& n) {
                 n.setMargin(Edge::kRight, 4);
                 n.setMargin(Edge::kVertical, 2);
               }),
          {0, 2, 30, 20}),
        B(Then(Sized(30, 20),
               [](Node& n) {
                 n.setMargin(Edge::kRight, 4);
                 n.setMargin(Edge::kVertical, 2);
               }),
          {34, 2, 30, 20}),
        B(Then(Sized(40, 20),
               [](Node& n) {
                 n.setMargin(Edge::kRight, 4);
                 n.setMargin(Edge::kVertical, 2);
               }),
          {0, 26, 40, 20})})},
    // Yoga's fixture wrap_nodes_with_content_sizing_margin_cross.
    {"WrapMarginCrossFixture", NAN, NAN,
     B(Sized(500, 500), {0, 0, 500, 500},
       {B(
           [](Node& n) {
             n.setFlexDirection(FlexDirection::kRow);
             n.setWrap(Wrap::kWrap);
             n.setWidth(70);
           },
           {0, 0, 70, 90},
           {B(nullptr, {0, 0, 40, 40}, {B(Sized(40, 40), {0, 0, 40, 40})}),
            B([](Node& n) { n.setMargin(Edge::kTop, 10); }, {0, 50, 40, 40},
              {B(Sized(40, 40), {0, 0, 40, 40})})})})},
    // The highlight behind message text: absolute, 4 points wider on each
    // side (negative insets), full height; its bar pinned left (partial).
    {"AbsoluteNegativeAndPartialInsets", 200, NAN,
     B(nullptr, {0, 0, 200, 30},
       {B(
            [](Node& n) {
              n.setPositionType(PositionType::kAbsolute);
              n.setPosition(Edge::kLeft, -4);
              n.setPosition(Edge::kRight, -4);
              n.setPosition(Edge::kTop, 0);
              n.setPosition(Edge::kBottom, 0);
            },
            {-4, 0, 208, 30},
            {B(
                [](Node& n) {
                  n.setPositionType(PositionType::kAbsolute);
                  n.setWidth(2);
                  n.setPosition(Edge::kLeft, 0);
                  n.setPosition(Edge::kTop, 0);
                  n.setPosition(Edge::kBottom, 0);
                },
                {0, 0, 2, 30})}),
        B(Sized(NAN, 30), {0, 0, 200, 30})})},
    // Yoga's fixture absolute_layout_width_height_end_bottom (end = right).
    {"AbsoluteFarEdgesFixture", NAN, NAN,
     B(Sized(100, 100), {0, 0, 100, 100},
       {B(Then(Sized(10, 10),
               [](Node& n) {
                 n.setPositionType(PositionType::kAbsolute);
                 n.setPosition(Edge::kRight, 10);
                 n.setPosition(Edge::kBottom, 10);
               }),
          {80, 80, 10, 10})})},
    // Aspect ratio: from a stretched side (the listening cover in a 42-high
    // row; Yoga 1.9.3 takes the cover's row margin off the stretched height
    // before applying the ratio), from one fixed side, and with grow (the
    // splash in its column).
    {"AspectRatio", 300, NAN,
     B(nullptr, {0, 0, 300, 167},
       {B(
            [](Node& n) {
              n.setFlexDirection(FlexDirection::kRow);
              n.setAlignItems(Align::kStretch);
              n.setHeight(42);
            },
            {0, 0, 300, 42},
            {B(
                [](Node& n) {
                  n.setAspectRatio(1);
                  n.setMargin(Edge::kRight, 12);
                },
                {0, 0, 30, 30})}),
        B(
            [](Node& n) {
              n.setWidth(50);
              n.setAspectRatio(2);
              n.setAlignSelf(Align::kFlexStart);
            },
            {0, 42, 50, 25}),
        B([](Node& n) { n.setFlexDirection(FlexDirection::kRow); n.setWidth(100); },
          {0, 67, 100, 100},
          {B(
              [](Node& n) {
                n.setAspectRatio(1);
                n.setFlexGrow(1);
              },
              {0, 0, 100, 100})})})},
    // Minimum sizes win over a smaller size and hold against overflow: only
    // the shrinkable child gives up the 20 points.
    {"MinSizes", 100, NAN,
     B([](Node& n) { n.setFlexDirection(FlexDirection::kRow); }, {0, 0, 100, 32},
       {B(Then(Sized(90, 10), [](Node& n) { n.setFlexShrink(1); }), {0, 0, 70, 10}),
        B(
            [](Node& n) {
              n.setMinWidth(10);
              n.setFlexGrow(1);
              n.setMinHeight(32);
            },
            {70, 0, 10, 32}),
        B(Then(Sized(5, 5), [](Node& n) { n.setMinWidth(20); }), {80, 0, 20, 5})})},
    // Yoga's fixtures justify_content_row_space_between / _around.
    {"SpaceBetween", NAN, NAN,
     B(
         [](Node& n) {
           n.setFlexDirection(FlexDirection::kRow);
           n.setJustifyContent(Justify::kSpaceBetween);
           n.setWidth(102);
           n.setHeight(102);
         },
         {0, 0, 102, 102},
         {B(Sized(10, NAN), {0, 0, 10, 102}), B(Sized(10, NAN), {46, 0, 10, 102}),
          B(Sized(10, NAN), {92, 0, 10, 102})})},
    {"SpaceAround", NAN, NAN,
     B(
         [](Node& n) {
           n.setFlexDirection(FlexDirection::kRow);
           n.setJustifyContent(Justify::kSpaceAround);
           n.setWidth(102);
           n.setHeight(102);
         },
         {0, 0, 102, 102},
         {B(Sized(10, NAN), {12, 0, 10, 102}), B(Sized(10, NAN), {46, 0, 10, 102}),
          B(Sized(10, NAN), {80, 0, 10, 102})})},
    // Yoga's fixture align_self_flex_end_override_flex_start, plus centre and
    // stretch overriding the parent's flex-start.
    {"AlignSelfOverrides", NAN, NAN,
     B(
         [](Node& n) {
           n.setAlignItems(Align::kFlexStart);
           n.setWidth(100);
           n.setHeight(100);
         },
         {0, 0, 100, 100},
         {B(Then(Sized(10, 10), [](Node& n) { n.setAlignSelf(Align::kFlexEnd); }),
            {90, 0, 10, 10}),
          B(Then(Sized(10, 10), [](Node& n) { n.setAlignSelf(Align::kCenter); }),
            {45, 10, 10, 10}),
          B(Then(Sized(NAN, 10), [](Node& n) { n.setAlignSelf(Align::kStretch); }),
            {0, 20, 100, 10}),
          B(Sized(10, 10), {0, 30, 10, 10})})},
    // Measured leaves: stretched (exact width), in a row (at most the room
    // left), and capped by the available width.
    {"MeasuredLeaves", 100, NAN,
     B(nullptr, {0, 0, 100, 60},
       {Leaf(nullptr, {30, 20}, {0, 0, 100, 20}),
        B([](Node& n) { n.setFlexDirection(FlexDirection::kRow); }, {0, 20, 100, 20},
          {Leaf(nullptr, {30, 20}, {0, 0, 30, 20}),
           Leaf([](Node& n) { n.setFlexShrink(1); }, {500, 20}, {30, 0, 70, 20})}),
        Leaf([](Node& n) { n.setAlignSelf(Align::kFlexStart); }, {500, 20}, {0, 40, 100, 20})})},
    // The avatar row's overlapping circles: negative margins pull each one
    // 9 points under its neighbour and shrink the row.
    {"NegativeMargins", NAN, NAN,
     B([](Node& n) { n.setFlexDirection(FlexDirection::kRow); n.setMargin(Edge::kLeft, 6); },
       {6, 0, 38, 28},
       {B(Then(Sized(28, 28), [](Node& n) { n.setMargin(Edge::kLeft, -9); }), {-9, 0, 28, 28}),
        B(Then(Sized(28, 28), [](Node& n) { n.setMargin(Edge::kLeft, -9); }), {10, 0, 28, 28})})},
};

class FlexLayoutCasesTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FlexLayoutCasesTest, FramesMatch) {
  const LayoutCase& c = GetParam();
  std::deque<Node> nodes;
  Build(c.root, nodes, nullptr);
  nodes.front().calculate(c.width, c.height);
  size_t index = 0;
  Check(c.root, nodes, index, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, FlexLayoutCasesTest, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Measuring -----------------------------------------------------------

struct ModeCall {
  MeasureMode widthMode;
  MeasureMode heightMode;
  bool widthNaN;
  bool heightNaN;
  double width;
  double height;
};

TEST(FlexLayoutNodeTest, MeasureModesReachTheCallback) {
  std::vector<ModeCall> calls;
  auto record = [&calls](double w, MeasureMode wm, double h, MeasureMode hm) {
    calls.push_back({wm, hm, std::isnan(w), std::isnan(h), std::isnan(w) ? 0 : w,
                     std::isnan(h) ? 0 : h});
    return Size{10, 10};
  };
  // Stretched in a column of fixed width: exactly that width, height free.
  {
    Node root, leaf;
    root.setWidth(100);
    leaf.setMeasureFunction(record);
    root.addChild(leaf);
    calls.clear();
    root.calculate(kNaN, kNaN);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().widthMode, MeasureMode::kExactly);
    EXPECT_EQ(calls.back().width, 100);
    EXPECT_EQ(calls.back().heightMode, MeasureMode::kUndefined);
    EXPECT_TRUE(calls.back().heightNaN);
  }
  // Not stretched, bounded root: at most the room there is.
  {
    Node root, leaf;
    root.setAlignItems(Align::kFlexStart);
    leaf.setMeasureFunction(record);
    root.addChild(leaf);
    calls.clear();
    root.calculate(80, 60);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().widthMode, MeasureMode::kAtMost);
    EXPECT_EQ(calls.front().width, 80);
    EXPECT_EQ(calls.front().heightMode, MeasureMode::kAtMost);
    EXPECT_EQ(calls.front().height, 60);
  }
  // A root leaf with nothing given: unbounded both ways.
  {
    Node leaf;
    leaf.setMeasureFunction(record);
    calls.clear();
    leaf.calculate(kNaN, kNaN);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].widthMode, MeasureMode::kUndefined);
    EXPECT_EQ(calls[0].heightMode, MeasureMode::kUndefined);
    EXPECT_EQ(leaf.frame(), (Frame{0, 0, 10, 10}));
  }
}

TEST(FlexLayoutNodeTest, UnusableMeasuredSizesBecomeZero) {
  LogLines log;
  const Size kBad[] = {{kNaN, 5}, {kInf, 5}, {-3, 5}, {1e300, 5}, {5, kNaN}, {5, -kInf}};
  for (Size bad : kBad) {
    Node root, leaf;
    root.setAlignItems(Align::kFlexStart);
    leaf.setMeasureFunction([bad](double, MeasureMode, double, MeasureMode) { return bad; });
    root.addChild(leaf);
    root.calculate(kNaN, kNaN);
    Frame f = leaf.frame();
    EXPECT_EQ(f.width, bad.width == 5 ? 5 : 0) << bad.width;
    EXPECT_EQ(f.height, bad.height == 5 ? 5 : 0) << bad.height;
  }
  EXPECT_TRUE(log.Count("flex: measured size"));
}

TEST(FlexLayoutNodeTest, UnchangedLeafIsNotMeasuredAgainUntilMarkedDirty) {
  Node root;
  FixedLeaf a({30, 10}), b({40, 10});
  root.setFlexDirection(FlexDirection::kRow);
  root.addChild(a.node);
  root.addChild(b.node);
  root.calculate(200, kNaN);
  int aCalls = a.calls, bCalls = b.calls;
  EXPECT_GT(aCalls, 0);
  EXPECT_FALSE(root.isDirty());

  root.calculate(200, kNaN);
  EXPECT_EQ(a.calls, aCalls);
  EXPECT_EQ(b.calls, bCalls);

  b.node.markDirty();
  EXPECT_TRUE(b.node.isDirty());
  EXPECT_TRUE(root.isDirty());
  EXPECT_FALSE(a.node.isDirty());
  root.calculate(200, kNaN);
  EXPECT_EQ(a.calls, aCalls);
  EXPECT_GT(b.calls, bCalls);
}

// ---- Misuse Yoga would abort on ----------------------------------------

TEST(FlexLayoutNodeTest, LeafAndContainerSwitchWithoutAbort) {
  Node root, child;
  FixedLeaf leaf({30, 12});
  root.addChild(leaf.node);
  child.setHeight(7);

  // A child for a leaf: the measure function goes first.
  leaf.node.addChild(child);
  EXPECT_FALSE(leaf.node.hasMeasureFunction());
  root.calculate(100, kNaN);
  EXPECT_EQ(leaf.node.frame().height, 7);

  // A measure function for a container: the children go first.
  leaf.node.setMeasureFunction([](double, MeasureMode, double, MeasureMode) { return Size{5, 3}; });
  EXPECT_EQ(leaf.node.childCount(), 0u);
  EXPECT_EQ(child.parent(), nullptr);
  root.calculate(100, kNaN);
  EXPECT_EQ(leaf.node.frame().height, 3);

  // And back: dropping the measure function alone relays out as a container.
  leaf.node.setMeasureFunction(nullptr);
  EXPECT_TRUE(root.isDirty());
  root.calculate(100, kNaN);
  EXPECT_EQ(leaf.node.frame().height, 0);
}

TEST(FlexLayoutNodeTest, MarkDirtyWithoutMeasureFunctionDoesNothing) {
  Node root, child;
  root.addChild(child);
  root.calculate(10, 10);
  child.markDirty();
  root.markDirty();
  EXPECT_FALSE(child.isDirty());
  EXPECT_FALSE(root.isDirty());
  // Style changes dirty on their own.
  child.setHeight(4);
  EXPECT_TRUE(root.isDirty());
}

TEST(FlexLayoutNodeTest, ChildWithAParentMovesAndBothParentsRelayout) {
  Node a, b, child;
  child.setHeight(10);
  a.addChild(child);
  a.calculate(50, kNaN);
  EXPECT_EQ(a.frame().height, 10);

  b.insertChild(child, 99);  // index clamped
  EXPECT_EQ(child.parent(), &b);
  EXPECT_EQ(a.childCount(), 0u);
  EXPECT_EQ(b.childAt(0), &child);
  EXPECT_TRUE(a.isDirty());
  a.calculate(50, kNaN);
  b.calculate(50, kNaN);
  EXPECT_EQ(a.frame().height, 0);
  EXPECT_EQ(b.frame().height, 10);

  // Inserting again into the same parent moves it within the list.
  Node other;
  b.insertChild(other, 0);
  b.insertChild(child, 0);
  EXPECT_EQ(b.childAt(0), &child);
  EXPECT_EQ(b.childAt(1), &other);
  EXPECT_EQ(b.childCount(), 2u);
}

TEST(FlexLayoutNodeTest, SetChildrenKeepsUnchangedChildrenCached) {
  Node root, stranger;
  FixedLeaf a({10, 10}), b({10, 20}), c({10, 30});
  root.setChildren(std::vector<Node*>{&a.node, &b.node});
  root.calculate(100, kNaN);
  int aCalls = a.calls;

  // The same list again changes nothing.
  root.setChildren(std::vector<Node*>{&a.node, &b.node});
  EXPECT_FALSE(root.isDirty());

  // Replace b with c (taken from another parent): a keeps its cache.
  stranger.addChild(c.node);
  root.setChildren(std::vector<Node*>{&a.node, &c.node});
  EXPECT_EQ(stranger.childCount(), 0u);
  EXPECT_EQ(b.node.parent(), nullptr);
  root.calculate(100, kNaN);
  EXPECT_EQ(a.calls, aCalls);
  EXPECT_EQ(c.node.frame(), (Frame{0, 10, 100, 30}));

  // Reordered and emptied.
  root.setChildren(std::vector<Node*>{&c.node, &a.node});
  EXPECT_EQ(root.childAt(0), &c.node);
  EXPECT_EQ(root.childAt(1), &a.node);
  root.setChildren({});
  EXPECT_EQ(root.childCount(), 0u);
  EXPECT_EQ(a.node.parent(), nullptr);
}

TEST(FlexLayoutNodeTest, NodesDieInAnyOrder) {
  auto parent = std::make_unique<Node>();
  auto child = std::make_unique<Node>();
  Node sibling;
  sibling.setHeight(5);
  child->setHeight(10);
  parent->addChild(*child);
  parent->addChild(sibling);
  parent->calculate(10, kNaN);
  EXPECT_EQ(parent->frame().height, 15);

  child.reset();  // leaves its parent, which lays out again
  EXPECT_EQ(parent->childCount(), 1u);
  EXPECT_TRUE(parent->isDirty());
  parent->calculate(10, kNaN);
  EXPECT_EQ(parent->frame().height, 5);

  parent.reset();  // frees its child from it
  EXPECT_EQ(sibling.parent(), nullptr);
  sibling.calculate(10, kNaN);
  EXPECT_EQ(sibling.frame().height, 5);
}

TEST(FlexLayoutNodeTest, MovedNodeKeepsItsMeasureFunctionAndPlace) {
  Node root;
  std::vector<Node> nodes;
  nodes.reserve(1);
  nodes.emplace_back();
  nodes[0].setMeasureFunction([](double, MeasureMode, double, MeasureMode) { return Size{4, 6}; });
  root.addChild(nodes[0]);
  Node moved(std::move(nodes[0]));
  EXPECT_EQ(root.childAt(0), &moved);
  EXPECT_EQ(moved.parent(), &root);
  root.calculate(10, kNaN);
  EXPECT_EQ(moved.frame().height, 6);
  nodes.clear();  // the moved-from shell frees nothing
  EXPECT_EQ(root.childCount(), 1u);
}

TEST(FlexLayoutNodeTest, LengthsAreCleanedBeforeYoga) {
  // Negative sizes and paddings are 0; NaN is undefined (auto); margins and
  // insets keep their sign.
  Node root, child;
  root.setFlexDirection(FlexDirection::kRow);
  root.setAlignItems(Align::kFlexStart);
  root.setPadding(Edge::kAll, -5);
  root.addChild(child);
  child.setWidth(-20);
  child.setHeight(kNaN);
  child.setMinHeight(-1);
  child.setFlexGrow(-1);
  child.setFlexShrink(kNaN);
  child.setMargin(Edge::kLeft, -3);
  child.setMargin(Edge::kTop, kNaN);
  child.setAspectRatio(0);
  root.calculate(kNaN, kNaN);
  EXPECT_EQ(child.frame(), (Frame{-3, 0, 0, 0}));
  EXPECT_EQ(root.layoutPadding(), (Edges{0, 0, 0, 0}));
  EXPECT_EQ(child.layoutMargin(), (Edges{-3, 0, 0, 0}));

  // Undefined and infinite lengths, and a negative available size.
  child.setWidth(kInf);
  child.setHeight(1e300);
  child.setAspectRatio(kNaN);
  root.calculate(-50, kNaN);
  EXPECT_EQ(root.frame().width, 0);
  EXPECT_EQ(child.frame().height, 0);

  // Shorthands set several edges; the results are read per edge.
  child.setMargin(Edge::kAll, 2);
  child.setMargin(Edge::kHorizontal, 4);
  root.setPadding(Edge::kVertical, 1);
  root.calculate(kNaN, kNaN);
  // The left margin set alone earlier wins over both shorthands.
  EXPECT_EQ(child.layoutMargin(), (Edges{-3, 2, 4, 2}));
  EXPECT_EQ(root.layoutPadding(), (Edges{0, 1, 0, 1}));
}

TEST(FlexLayoutNodeTest, ScaleFactorRoundsAndRefusesNonPositive) {
  LogLines log;
  ASSERT_TRUE(SetPointScaleFactor(3));
  for (double bad : {0.0, -2.0, kNaN, kInf, 1e300})
    EXPECT_FALSE(SetPointScaleFactor(bad)) << bad;
  EXPECT_EQ(PointScaleFactor(), 3);
  EXPECT_TRUE(log.Count("flex: refusing point scale factor"));

  Node root, a, b, c;
  root.setFlexDirection(FlexDirection::kRow);
  for (Node* n : {&a, &b, &c}) {
    n->setFlexGrow(1);
    root.addChild(*n);
  }
  root.calculate(100, 10);
  // 100 / 3 on a third-of-a-point grid, the edges adding up to 100.
  EXPECT_NEAR(a.frame().width, 33.3333, 1e-3);
  EXPECT_NEAR(b.frame().left, 33.3333, 1e-3);
  EXPECT_NEAR(c.frame().left + c.frame().width, 100, 1e-4);
  ASSERT_TRUE(SetPointScaleFactor(1));
  root.setWidth(101);  // layouts are rounded as they are computed
  root.calculate(kNaN, 10);
  EXPECT_EQ(a.frame().width, 34);
  EXPECT_EQ(b.frame().width, 33);
  EXPECT_EQ(c.frame().left + c.frame().width, 101);
}

TEST(FlexLayoutNodeTest, YogaLogLinesReachThePlatformLog) {
  Node node;  // the shared configuration exists from the first node on
  LogLines log;
  YGLogWithConfig(detail::SharedConfig(), YGLogLevelWarn, "from the config %d\n", 1);
  YGLog(nullptr, YGLogLevelError, "without a node %s", "x");
  EXPECT_TRUE(log.Count("Yoga: from the config 1"));
  EXPECT_TRUE(log.Count("Yoga: without a node x"));
}

using FlexLayoutNodeDeathTest = ::testing::Test;

TEST_F(FlexLayoutNodeDeathTest, OffMainThreadAndCyclesAreFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { Node node; }).join(), "IsMainThread");
  Node root, child, grandchild;
  root.addChild(child);
  child.addChild(grandchild);
  EXPECT_DEATH(grandchild.addChild(root), "up != childNode");
  EXPECT_DEATH(root.addChild(root), "up != childNode");
}

}  // namespace
}  // namespace flex
