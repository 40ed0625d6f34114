#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "platform/foundation/log.h"
#include "platform/ui/view.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::AffineTransform;
using graphics::Point;
using graphics::Rect;

using namespace std::chrono_literals;

class ViewTreeTest : public UiFixture {};

void ExpectPoint(Point actual, Point expected) {
  EXPECT_NEAR(actual.x, expected.x, 1e-9);
  EXPECT_NEAR(actual.y, expected.y, 1e-9);
}

TEST_F(ViewTreeTest, SubviewsMoveReorderAndRefuseCycles) {
  auto a = AddView(window_, Rect(0, 0, 100, 100));
  auto b = AddView(window_, Rect(0, 0, 100, 100));
  auto child = AddView(a, Rect(0, 0, 10, 10));
  EXPECT_EQ(child->superview(), a);
  EXPECT_EQ(child->window(), window_);

  // Adding elsewhere moves; adding again moves to the front.
  auto other = Make<View>();
  b->addSubview(child);
  EXPECT_TRUE(a->subviews().empty());
  EXPECT_EQ(child->superview(), b);
  b->addSubview(other);
  b->addSubview(child);
  EXPECT_EQ(b->subviews().back(), child);
  b->sendSubviewToBack(*child);
  EXPECT_EQ(b->subviews().front(), child);
  b->bringSubviewToFront(*child);
  EXPECT_EQ(b->subviews().back(), child);
  b->insertSubview(child, 99);  // clamped
  EXPECT_EQ(b->subviews().back(), child);

  // A view into its own subtree is refused.
  child->addSubview(b);
  EXPECT_EQ(b->superview(), window_);
  b->addSubview(b);
  EXPECT_EQ(b->superview(), window_);

  std::weak_ptr<View> weakChild = child;
  child->removeFromSuperview();
  EXPECT_EQ(child->superview(), nullptr);
  EXPECT_EQ(child->window(), nullptr);
  child.reset();
  EXPECT_TRUE(weakChild.expired());  // the superview was the only other owner
  EXPECT_EQ(window_->window(), window_);
}

TEST_F(ViewTreeTest, FrameBoundsAndCenter) {
  auto v = AddView(window_, Rect(10, 20, 100, 50));
  ExpectPoint(v->center(), {60, 45});
  EXPECT_EQ(v->bounds(), Rect(0, 0, 100, 50));
  v->setBounds(Rect(0, 30, 200, 50));  // scroll offset and a wider size, around the centre
  EXPECT_EQ(v->frame(), Rect(-40, 20, 200, 50));
  // A flip keeps the frame; a scale grows it around the centre.
  v->setFrame(Rect(10, 20, 100, 50));
  v->setTransform(AffineTransform::VerticalFlip());
  EXPECT_EQ(v->frame(), Rect(10, 20, 100, 50));
  v->setTransform(AffineTransform::Scale(2, 2));
  EXPECT_EQ(v->frame(), Rect(-40, -5, 200, 100));
}

// One tree: window > container (10,10,200,200) > child (20,20,50,50). Each
// case changes it and taps a window point.
TEST_F(ViewTreeTest, HitTesting) {
  struct Case {
    const char* name;
    std::function<void(View& container, View& child)> setup;
    Point point;
    const char* expected;  // "child", "container", "window" or "none"
  };
  const Case cases[] = {
      {"child", [](View&, View&) {}, {40, 40}, "child"},
      {"container beside the child", [](View&, View&) {}, {150, 150}, "container"},
      {"hidden child", [](View&, View& c) { c.setHidden(true); }, {40, 40}, "container"},
      {"child without interaction", [](View&, View& c) { c.setUserInteractionEnabled(false); },
       {40, 40}, "container"},
      {"transparent child", [](View&, View& c) { c.setAlpha(0.005f); }, {40, 40}, "container"},
      {"nearly transparent child takes touches", [](View&, View& c) { c.setAlpha(0.02f); },
       {40, 40}, "child"},
      {"hidden container hides the child", [](View& p, View&) { p.setHidden(true); }, {40, 40},
       "window"},
      {"child part outside the container",
       [](View&, View& c) { c.setFrame(Rect(180, 180, 50, 50)); }, {215, 215}, "window"},
      {"outside the window", [](View&, View&) {}, {-5, 40}, "none"},
      {"scaled child reaches past its frame",
       [](View&, View& c) { c.setTransform(AffineTransform::Scale(2, 2)); }, {100, 100}, "child"},
      {"moved child left its old place",
       [](View&, View& c) { c.setTransform(AffineTransform::Translation(100, 0)); }, {40, 40},
       "container"},
      {"moved child at its new place",
       [](View&, View& c) { c.setTransform(AffineTransform::Translation(100, 0)); }, {140, 40},
       "child"},
      {"flipped container shows the child at its bottom",
       [](View& p, View&) { p.setTransform(AffineTransform::VerticalFlip()); }, {55, 165},
       "child"},
      {"flipped container: the old place is empty",
       [](View& p, View&) { p.setTransform(AffineTransform::VerticalFlip()); }, {40, 40},
       "container"},
      {"collapsed child takes nothing",
       [](View&, View& c) { c.setTransform(AffineTransform::Scale(0, 1)); }, {45, 45},
       "container"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto container = AddView(window_, Rect(10, 10, 200, 200));
    auto child = AddView(container, Rect(20, 20, 50, 50));
    c.setup(*container, *child);
    std::shared_ptr<View> hit = window_->hitTest(c.point);
    std::string name = !hit ? "none" : hit == child ? "child" : hit == container ? "container"
                                     : hit == window_ ? "window" : "other";
    EXPECT_EQ(name, c.expected);
    container->removeFromSuperview();
  }
}

TEST_F(ViewTreeTest, ConversionThroughAFlippedList) {
  // An upside-down list (flipped) with its content scrolled by 100, holding
  // a row that is flipped back so it reads upright.
  auto list = AddView(window_, Rect(0, 100, 390, 600));
  list->setTransform(AffineTransform::VerticalFlip());
  list->setBounds(Rect(0, 100, 390, 600));
  auto row = AddView(list, Rect(0, 120, 390, 40));
  row->setTransform(AffineTransform::VerticalFlip());

  // The row's top-left sits at list y 160 from the bottom of the list's
  // visible part (offset 100): window y = 700 - (160 - 100) = 640.
  ExpectPoint(row->convertPointTo({0, 0}, nullptr), {0, 640});
  ExpectPoint(row->convertPointTo({10, 5}, window_.get()), {10, 645});
  EXPECT_EQ(row->convertRectTo(Rect(0, 0, 390, 40), nullptr), Rect(0, 640, 390, 40));
  ExpectPoint(row->convertPointFrom({10, 645}, nullptr), {10, 5});
  ExpectPoint(list->convertPointFrom({0, 700}, nullptr), {0, 100});
  // Between two views without the window on the way, both directions agree.
  auto label = AddView(row, Rect(8, 4, 100, 20));
  ExpectPoint(label->convertPointTo({1, 2}, list.get()), {9, 154});
  ExpectPoint(list->convertPointTo({9, 154}, label.get()), {1, 2});
  // A point meets a collapsed transform: NaN, never a guess.
  row->setTransform(AffineTransform::Scale(1, 0));
  EXPECT_TRUE(std::isnan(row->convertPointFrom({10, 645}, nullptr).y));
  // A tree outside any window converts in the space its root's frame is in.
  auto loose = Make<View>();
  loose->setFrame(Rect(5, 5, 50, 50));
  ExpectPoint(loose->convertPointTo({1, 1}, nullptr), {6, 6});
}

class CountingView : public View {
 public:
  void layoutSubviews() override {
    ++layouts;
    if (log) log->push_back(name);
  }
  int layouts = 0;
  std::string name;
  std::vector<std::string>* log = nullptr;
};

TEST_F(ViewTreeTest, LayoutIsMarkedAndRunsOncePerPass) {
  std::vector<std::string> order;
  auto parent = AddView<CountingView>(window_, Rect(0, 0, 100, 100));
  auto child = AddView<CountingView>(parent, Rect(0, 0, 10, 10));
  parent->name = "parent";
  child->name = "child";
  parent->log = child->log = &order;
  RunPending();
  EXPECT_EQ(order, (std::vector<std::string>{"parent", "child"}));

  // Marks coalesce until the window's pass on the main loop.
  child->setNeedsLayout();
  child->setNeedsLayout();
  parent->setNeedsLayout();
  EXPECT_EQ(child->layouts, 1);
  RunPending();
  EXPECT_EQ(parent->layouts, 2);
  EXPECT_EQ(child->layouts, 2);

  // A size change marks; moving does not; layoutIfNeeded runs at once.
  child->setFrame(Rect(50, 50, 10, 10));
  EXPECT_FALSE(child->needsLayout());
  child->setFrame(Rect(50, 50, 20, 10));
  EXPECT_TRUE(child->needsLayout());
  parent->layoutIfNeeded();
  EXPECT_EQ(child->layouts, 3);
  EXPECT_EQ(parent->layouts, 2);
  RunPending();
  EXPECT_EQ(child->layouts, 3);

  // Display requests only count and mark.
  uint64_t before = child->displayRequestCount();
  child->setNeedsDisplay();
  child->setNeedsDisplay();
  EXPECT_EQ(child->displayRequestCount(), before + 2);
  EXPECT_TRUE(child->needsDisplay());
}

TEST_F(ViewTreeTest, TintIsInheritedAndChangesReachTheSubtree) {
  class TintView : public View {
   public:
    int changes = 0;

   protected:
    void tintColorDidChange() override { ++changes; }
  };
  auto outer = AddView(window_, Rect(0, 0, 100, 100));
  auto middle = AddView<TintView>(outer, Rect(0, 0, 50, 50));
  auto leaf = AddView<TintView>(middle, Rect(0, 0, 10, 10));
  EXPECT_EQ(leaf->tintColor(), SystemTintColor());
  int before = leaf->changes;

  outer->setTintColor(graphics::Color::White());
  EXPECT_EQ(leaf->tintColor(), graphics::Color::White());
  EXPECT_EQ(leaf->changes, before + 1);
  // A view with its own tint shields the views below it.
  middle->setTintColor(graphics::Color{1, 0, 0, 1});
  outer->setTintColor(graphics::Color::Black());
  EXPECT_EQ(leaf->tintColor(), (graphics::Color{1, 0, 0, 1}));
  EXPECT_EQ(leaf->changes, before + 2);
  // Moving out of the tree changes the inherited tint again.
  middle->setTintColor(std::nullopt);
  leaf->removeFromSuperview();
  EXPECT_EQ(leaf->tintColor(), SystemTintColor());
}

// A view's last owner may let go on another thread: the release waits for
// the main thread, and a weak probe from that thread never becomes the
// last owner.
TEST_F(ViewTreeTest, ReleaseOffMainRunsOnMain) {
  struct Probe {
    std::atomic<bool> destroyed{false};
    std::atomic<bool> onMain{false};
  };
  class ProbeView : public View {
   public:
    explicit ProbeView(Probe* probe) : probe_(probe) {}
    ~ProbeView() override {
      probe_->onMain = foundation::IsMainThread();
      probe_->destroyed = true;
    }

   private:
    Probe* probe_;
  };
  Probe probe;
  auto view = Make<ProbeView>(&probe);
  auto child = AddView(view, Rect(0, 0, 1, 1));
  std::weak_ptr<View> weak = view;
  std::shared_ptr<View> handed = std::move(view);
  std::thread worker([handed = std::move(handed), weak]() mutable {
    bool stillThere = !weak.expired();
    EXPECT_TRUE(stillThere);
    handed.reset();  // the last owner, off main
  });
  worker.join();
  EXPECT_FALSE(probe.destroyed.load());
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return probe.destroyed.load(); }, 10s));
  EXPECT_TRUE(probe.onMain.load());
  EXPECT_EQ(child->superview(), nullptr);
}

TEST_F(ViewTreeTest, ViewsCheckTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto view = AddView(window_, Rect(0, 0, 10, 10));
  EXPECT_DEATH(std::thread([&] { view->setAlpha(0.5f); }).join(), "IsMainThread");
}

}  // namespace
}  // namespace ui
