#include "platform/ui/flex_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/flex/config.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/view.h"
#include "tests/support/platform_log_capture.h"

namespace graphics {
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.origin.x << ", " << r.origin.y << ", " << r.size.width << " x " << r.size.height
      << "}";
}
void PrintTo(const Size& s, std::ostream* os) { *os << "{" << s.width << " x " << s.height << "}"; }
void PrintTo(const Point& p, std::ostream* os) { *os << "{" << p.x << ", " << p.y << "}"; }
}  // namespace graphics

namespace ui {
namespace {

using flex::Edge;
using graphics::Rect;
using graphics::Size;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A leaf with content of a given size that counts its measurements and keeps
// the last limit it was asked within.
class ContentView : public View {
 public:
  explicit ContentView(Size content) : content_(content) {}
  Size sizeThatFits(Size limit) const override {
    ++measures;
    lastLimit = limit;
    return content_;
  }
  void setContent(Size content) { content_ = content; }

  mutable int measures = 0;
  mutable Size lastLimit;

 private:
  Size content_;
};

class FlexLayoutViewTest : public ::testing::Test {
 protected:
  ~FlexLayoutViewTest() override { Screen::Main().reset(); }

  // An enabled view added to `parent`.
  template <class T = View, class... Args>
  std::shared_ptr<T> Add(const std::shared_ptr<View>& parent,
                         const std::function<void(FlexLayout&)>& configure, Args&&... args) {
    auto view = Make<T>(std::forward<Args>(args)...);
    view->configureLayout(configure);
    parent->addSubview(view);
    return view;
  }

  std::shared_ptr<View> Root(Rect frame, const std::function<void(FlexLayout&)>& configure = {}) {
    auto root = Make<View>();
    root->setFrame(frame);
    root->configureLayout(configure);
    return root;
  }

};

void ExpectFrame(const View& view, const Rect& expected) {
  Rect f = view.frame();
  EXPECT_DOUBLE_EQ(f.origin.x, expected.origin.x);
  EXPECT_DOUBLE_EQ(f.origin.y, expected.origin.y);
  EXPECT_DOUBLE_EQ(f.size.width, expected.size.width);
  EXPECT_DOUBLE_EQ(f.size.height, expected.size.height);
}

auto Height(double h) {
  return [h](FlexLayout& l) { l.setHeight(h); };
}

TEST_F(FlexLayoutViewTest, ChildrenAreEnabledIncludedSubviewsInOrder) {
  auto root = Root({0, 0, 100, 200});
  auto a = Add(root, Height(20));
  auto excluded = Add(root, Height(30));
  excluded->flexLayout().setIncludedInLayout(false);
  excluded->setFrame({1, 2, 3, 4});
  auto plain = Make<View>();  // never enabled
  plain->setFrame({5, 6, 7, 8});
  root->addSubview(plain);
  auto hidden = Add(root, Height(10));
  hidden->setHidden(true);
  auto c = Add(root, Height(5));

  root->flexLayout().applyLayout(false);
  EXPECT_EQ(a->frame(), Rect(0, 0, 100, 20));
  EXPECT_EQ(hidden->frame(), Rect(0, 20, 100, 10));  // hidden stays in the layout
  EXPECT_EQ(c->frame(), Rect(0, 30, 100, 5));
  EXPECT_EQ(excluded->frame(), Rect(1, 2, 3, 4));
  EXPECT_EQ(plain->frame(), Rect(5, 6, 7, 8));
  EXPECT_FALSE(root->flexLayout().isLeaf());

  // Subview order decides; excluding takes a view out at the next apply.
  root->bringSubviewToFront(*a);
  hidden->flexLayout().setIncludedInLayout(false);
  root->flexLayout().applyLayout(false);
  EXPECT_EQ(c->frame(), Rect(0, 0, 100, 5));
  EXPECT_EQ(a->frame(), Rect(0, 5, 100, 20));
  EXPECT_EQ(hidden->frame(), Rect(0, 20, 100, 10));
}

TEST_F(FlexLayoutViewTest, ViewWithoutLayoutChildrenIsLeafMeasuredBySizeThatFits) {
  auto root = Root({0, 0, 100, 0}, [](FlexLayout& l) { l.setAlignItems(flex::Align::kFlexStart); });
  auto leaf = Add<ContentView>(root, {}, Size{150, 12});
  auto small = Add<ContentView>(root, {}, Size{40, 12});
  auto stretched = Add<ContentView>(root, [](FlexLayout& l) { l.setAlignSelf(flex::Align::kStretch); },
                                    Size{40, 7});
  // Its subviews do not take part: still a leaf.
  auto inner = Make<View>();
  leaf->addSubview(inner);
  auto off = Add(leaf, {});
  off->flexLayout().setEnabled(false);
  EXPECT_TRUE(leaf->flexLayout().isLeaf());
  EXPECT_FALSE(root->flexLayout().isLeaf());

  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  // At most: min(fitted, limit), asked within the limit.
  EXPECT_EQ(leaf->frame(), Rect(0, 0, 100, 12));
  EXPECT_EQ(leaf->lastLimit.width, 100);
  EXPECT_EQ(small->frame(), Rect(0, 12, 40, 12));
  // Exactly: the given width, whatever was fitted; the free side unbounded.
  EXPECT_EQ(stretched->frame(), Rect(0, 24, 100, 7));
  EXPECT_EQ(stretched->lastLimit.width, 100);
  EXPECT_TRUE(std::isinf(stretched->lastLimit.height));
  EXPECT_EQ(root->frame(), Rect(0, 0, 100, 31));

  // A root without layout children is itself a measured leaf.
  auto lone = Make<ContentView>(Size{30, 9});
  lone->setFrame({0, 0, 200, 50});
  lone->configureLayout({});
  EXPECT_TRUE(lone->flexLayout().isLeaf());
  lone->flexLayout().applyLayout(true, LayoutFlexibility::kHeight);
  EXPECT_EQ(lone->frame(), Rect(0, 0, 200, 9));
  EXPECT_EQ(lone->flexLayout().intrinsicSize(), (Size{30, 9}));
}

TEST_F(FlexLayoutViewTest, MarkDirtyMeasuresOnlyThatLeafAgain) {
  auto root = Root({0, 0, 320, 0}, [](FlexLayout& l) { l.setPadding(Edge::kTop, 16); });
  auto name = Add<ContentView>(root, {}, Size{80, 18});
  auto text = Add<ContentView>(root, {}, Size{200, 40});
  auto time = Add<ContentView>(root, {}, Size{50, 14});
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_EQ(root->frame().height(), 88);
  int nameCount = name->measures, textCount = text->measures, timeCount = time->measures;
  ASSERT_GT(textCount, 0);

  // Nothing changed: nothing is measured.
  EXPECT_FALSE(root->flexLayout().isDirty());
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_EQ(text->measures, textCount);

  // New text: only that label is asked again.
  text->setContent({200, 60});
  text->flexLayout().markDirty();
  EXPECT_TRUE(text->flexLayout().isDirty());
  EXPECT_TRUE(root->flexLayout().isDirty());
  EXPECT_FALSE(name->flexLayout().isDirty());
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_GT(text->measures, textCount);
  EXPECT_EQ(name->measures, nameCount);
  EXPECT_EQ(time->measures, timeCount);
  EXPECT_EQ(root->frame().height(), 108);
  EXPECT_EQ(time->frame(), Rect(0, 94, 320, 14));

  // A container marked dirty does nothing (and does not abort).
  root->flexLayout().markDirty();
  EXPECT_FALSE(root->flexLayout().isDirty());
}

TEST_F(FlexLayoutViewTest, RootOriginKeptOnlyWhenAsked) {
  auto root = Root({10, 20, 100, 50});
  auto child = Add(root, Height(10));
  root->flexLayout().applyLayout(true, LayoutFlexibility::kHeight);
  EXPECT_EQ(root->frame(), Rect(10, 20, 100, 10));
  EXPECT_EQ(child->frame(), Rect(0, 0, 100, 10));  // relative to the root

  root->flexLayout().applyLayout(false);
  EXPECT_EQ(root->frame(), Rect(0, 0, 100, 10));
  EXPECT_EQ(child->frame(), Rect(0, 0, 100, 10));
}

TEST_F(FlexLayoutViewTest, FlexibleSidesFollowContentFixedSidesStay) {
  // A message-cell-like content view: padding top 16 over a 54-high text.
  auto make = [this] {
    auto root = Root({0, 0, 320, 200}, [](FlexLayout& l) { l.setPadding(Edge::kTop, 16); });
    auto row = Add(root, [](FlexLayout& l) {
      l.setFlexDirection(flex::FlexDirection::kRow);
      l.setPadding(Edge::kHorizontal, 8);
    });
    Add<ContentView>(row, [](FlexLayout& l) { l.setFlexShrink(1); }, Size{280, 54});
    return root;
  };
  auto fixed = make();
  fixed->flexLayout().applyLayout(false);
  EXPECT_EQ(fixed->frame(), Rect(0, 0, 320, 200));
  EXPECT_EQ(fixed->subviews()[0]->frame(), Rect(0, 16, 320, 54));

  auto flexibleHeight = make();
  flexibleHeight->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_EQ(flexibleHeight->frame(), Rect(0, 0, 320, 70));

  auto both = make();
  both->flexLayout().applyLayout(false, LayoutFlexibility::kBoth);
  EXPECT_EQ(both->frame(), Rect(0, 0, 296, 70));

  // The cell's sizing: a width set in points wins over the bounds, and the
  // calculation itself moves nothing.
  auto sized = make();
  sized->flexLayout().setWidth(200);
  EXPECT_EQ(sized->flexLayout().calculateLayout({1000, kNaN}), (Size{200, 70}));
  EXPECT_EQ(sized->frame(), Rect(0, 0, 320, 200));
  EXPECT_EQ(sized->flexLayout().intrinsicSize(), (Size{200, 70}));
}

TEST_F(FlexLayoutViewTest, FramesSitOnTheScreensPixelGrid) {
  ASSERT_EQ(Screen::Main().scale(), 3);
  auto root = Root({0, 0, 100, 10}, [](FlexLayout& l) { l.setFlexDirection(flex::FlexDirection::kRow); });
  std::vector<std::shared_ptr<View>> thirds;
  for (int i = 0; i < 3; ++i) thirds.push_back(Add(root, [](FlexLayout& l) { l.setFlexGrow(1); }));
  root->flexLayout().applyLayout(false);
  // 100 = three thirds of 33 1/3 points (a view keeps its frame as centre
  // and size, so origins come back within a few ulps).
  ExpectFrame(*thirds[0], Rect(0, 0, 100.0 / 3, 10));
  ExpectFrame(*thirds[1], Rect(100.0 / 3, 0, 100.0 / 3, 10));
  ExpectFrame(*thirds[2], Rect(200.0 / 3, 0, 100.0 / 3, 10));
  // Measured sizes round up, so text is never cut.
  auto column = Root({0, 0, 50, 0}, [](FlexLayout& l) { l.setAlignItems(flex::Align::kFlexStart); });
  auto text = Add<ContentView>(column, {}, Size{10.1, 4.05});
  column->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  ExpectFrame(*text, Rect(0, 0, 31.0 / 3, 13.0 / 3));

  // The grid follows the screen.
  Screen::Main().setScale(2);
  auto half = Root({0, 0, 3, 1}, [](FlexLayout& l) { l.setFlexDirection(flex::FlexDirection::kRow); });
  auto h1 = Add(half, [](FlexLayout& l) { l.setFlexGrow(1); });
  auto h2 = Add(half, [](FlexLayout& l) { l.setFlexGrow(1); });
  half->flexLayout().applyLayout(false);
  EXPECT_EQ(h1->frame().width() + h2->frame().width(), 3);
  EXPECT_EQ(h1->frame(), Rect(0, 0, 1.5, 1));
  EXPECT_EQ(flex::PointScaleFactor(), 2);
}

TEST_F(FlexLayoutViewTest, LeafBecomesContainerAndBackAndViewsMoveBetweenParents) {
  auto root = Root({0, 0, 100, 0});
  auto box = Add<ContentView>(root, {}, Size{10, 25});
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_EQ(box->frame().height(), 25);
  EXPECT_TRUE(box->flexLayout().isLeaf());

  // A layout subview arrives: the leaf becomes a container.
  auto inside = Add(box, Height(7));
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_FALSE(box->flexLayout().isLeaf());
  EXPECT_EQ(box->frame().height(), 7);
  EXPECT_EQ(inside->frame(), Rect(0, 0, 100, 7));

  // It moves to another flex parent, laid out on its own first.
  auto other = Root({0, 0, 50, 0});
  auto stays = Add(other, Height(3));
  other->addSubview(inside);
  other->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_EQ(inside->frame(), Rect(0, 3, 50, 7));
  int before = box->measures;
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_TRUE(box->flexLayout().isLeaf());
  EXPECT_GT(box->measures, before);
  EXPECT_EQ(box->frame().height(), 25);

  // And back again; the other parent is laid out again without it.
  box->addSubview(inside);
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  other->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_EQ(box->frame().height(), 7);
  EXPECT_EQ(other->frame().height(), 3);

  // A view that dies leaves its parent's layout.
  inside->removeFromSuperview();
  inside.reset();
  root->flexLayout().applyLayout(false, LayoutFlexibility::kHeight);
  EXPECT_EQ(box->frame().height(), 25);
}

TEST_F(FlexLayoutViewTest, NegativeAndUndefinedLengths) {
  auto root = Root({0, 0, 100, 100}, [](FlexLayout& l) { l.setPadding(Edge::kAll, -10); });
  auto a = Add(root, [](FlexLayout& l) {
    l.setWidth(-20);
    l.setHeight(kNaN);  // auto: stretched? no, column: content height 0
    l.setMinHeight(-5);
    l.setMargin(Edge::kTop, -6);
  });
  auto b = Add(root, [](FlexLayout& l) {
    l.setWidth(kNaN);  // auto: stretched across
    l.setHeight(std::numeric_limits<double>::infinity());
    l.setAspectRatio(-1);
  });
  root->flexLayout().applyLayout(false);
  EXPECT_EQ(a->frame(), Rect(0, -6, 0, 0));
  EXPECT_EQ(b->frame(), Rect(0, -6, 100, 0));
}

TEST_F(FlexLayoutViewTest, NotEnabledRootLaysOutNothing) {
  corvane::testing::PlatformLogCapture log;
  auto root = Make<View>();
  root->setFrame({0, 0, 100, 100});
  auto child = Add(root, Height(10));
  child->setFrame({1, 1, 1, 1});
  root->flexLayout().applyLayout(false);
  EXPECT_EQ(child->frame(), Rect(1, 1, 1, 1));
  EXPECT_EQ(root->flexLayout().calculateLayout({100, 100}), (Size{0, 0}));
  EXPECT_FALSE(root->flexLayout().isLeaf());
  EXPECT_EQ(log.Count("flexbox layout is not enabled"), 2u);
}

}  // namespace
}  // namespace ui
