/*
 * Exercises ScrollView through a fixture that simulates touches and a clock. The cases cover
 * animated and immediate offsets, refusal of non-finite values, re-clamping when content shrinks,
 * drag followed by deceleration, cancelling the content's touches, keyboard dismissal and
 * scroll-to-top. Every test starts from the fixture's 300 x 400 view at window y 100 with 2000
 * points of content. A ScrollRecorder delegate logs each offset and lifecycle callback, and tests
 * compare those logs against exact sequences. The assertions expect animations and deceleration to
 * advance only while a test calls touches_.wait.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/long_press_recognizer.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/text_view.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Point;
using graphics::Rect;
using namespace std::chrono_literals;

// Delegate that stores the y of every didScroll in `offsets` and each lifecycle callback as a
// string in `events`, in call order; tests clear both between cases.
class ScrollRecorder : public ScrollViewDelegate {
 public:
  void scrollViewDidScroll(ScrollView& s) override { offsets.push_back(s.contentOffset().y); }
  void scrollViewWillBeginDragging(ScrollView& s) override { events.push_back("begin-drag"); }
  // The decelerate flag separates a lift that leaves momentum ("end-drag-glide") from one that
  // stops dead.
  void scrollViewDidEndDragging(ScrollView&, bool decelerate) override {
    events.push_back(decelerate ? "end-drag-glide" : "end-drag");
  }
  void scrollViewDidEndDecelerating(ScrollView& s) override { events.push_back("end-decelerating"); }
  void scrollViewDidEndScrollingAnimation(ScrollView& s) override { events.push_back("end-animation"); }

  std::vector<double> offsets;
  std::vector<std::string> events;
};

// A 300 x 400 scroll view with 2000 points of content.
class ScrollViewTest : public UiFixture {
 public:
  // The frame starts at window y 100, so a touch at window y 450 lands at view y 350. recorder_ is
  // built by its member initializer before this body runs, so setDelegate receives a live object.
  ScrollViewTest() {
    scroll_ = AddView<ScrollView>(window_, Rect(0, 100, 300, 400));
    scroll_->setContentSize({300, 2000});
    scroll_->setDelegate(recorder_);
  }

  std::shared_ptr<ScrollView> scroll_;
  std::shared_ptr<ScrollRecorder> recorder_ = std::make_shared<ScrollRecorder>();
};

// Animating to a new offset must be strictly between start and target after 100 ms, arrive by 600
// ms and fire exactly one end-animation. Animating to the current offset fires no end event and no
// didScroll.
TEST_F(ScrollViewTest, AnimatedOffsetRunsOnTheClockAndEndsOnce) {
  struct Case {
    const char* name;
    Point target;
    size_t endCalls;
  } cases[] = {{"a new offset", {0, 300}, 1}, {"the current offset", {0, 0}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting without animation puts the second case's target {0, 0} equal to the current
    // offset, which makes it a no-op.
    scroll_->setContentOffset({0, 0});
    recorder_->offsets.clear();
    recorder_->events.clear();
    scroll_->setContentOffset(c.target, true);
    EXPECT_EQ(scroll_->contentOffset().y, 0) << "moves only as the clock runs";
    touches_.wait(100ms);
    if (c.endCalls) {
      EXPECT_GT(scroll_->contentOffset().y, 0);
      EXPECT_LT(scroll_->contentOffset().y, c.target.y);
      EXPECT_TRUE(recorder_->events.empty());
    }
    touches_.wait(500ms);
    EXPECT_EQ(scroll_->contentOffset(), c.target);
    EXPECT_EQ(recorder_->events.size(), c.endCalls);
    // Offsets are empty exactly when no end event is expected: a no-op animation must not report
    // scrolling.
    EXPECT_EQ(recorder_->offsets.empty(), c.endCalls == 0);
    EXPECT_FALSE(scroll_->isScrollingAnimationRunning());
  }
}

// An immediate set 50 ms into a 500-point animation cancels it. A second later the offset is still
// 20 and no end-animation was reported.
TEST_F(ScrollViewTest, OffsetSetWithoutAnimationStopsARunningOneWithoutItsEnd) {
  scroll_->setContentOffset({0, 500}, true);
  touches_.wait(50ms);
  scroll_->setContentOffset({0, 20});
  touches_.wait(1s);
  EXPECT_EQ(scroll_->contentOffset().y, 20);
  EXPECT_TRUE(recorder_->events.empty());
}

// Each of the three refusals (NaN x, infinite animated y, NaN height) logs once, and the earlier
// offset 40 and the fixture's 2000 height survive.
TEST_F(ScrollViewTest, NonFiniteOffsetsAndSizesAreRefused) {
  corvane::testing::PlatformLogCapture log;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  scroll_->setContentOffset({0, 40});
  scroll_->setContentOffset({nan, 10});
  scroll_->setContentOffset({0, std::numeric_limits<double>::infinity()}, true);
  scroll_->setContentSize({300, nan});
  touches_.wait(1s);
  EXPECT_EQ(scroll_->contentOffset(), (Point{0, 40}));
  EXPECT_EQ(scroll_->contentSize().height, 2000);
  EXPECT_EQ(log.Count("not finite"), 3u);
}

// Content that shrinks under the offset brings the offset back to its far
// edge (else the view shows nothing until a drag); a flipped view alike.
TEST_F(ScrollViewTest, ShrinkingContentBringsTheOffsetBackIntoRange) {
  // The maximum offset is height + bottom inset - view height, e.g. 1000 + 30 - 400 = 630. For 300
  // points of content that gives -70, below the minimum -20 (the negated top inset), so the offset
  // settles at -20.
  struct Case {
    const char* name;
    bool flipped;
    graphics::Size smaller;
    Point expected;
  } cases[] = {
      {"shorter than the view", false, {300, 300}, {0, -20}},
      {"shorter than the offset", false, {300, 1000}, {0, 1000 + 30 - 400}},
      {"flipped", true, {300, 1000}, {0, 1000 + 30 - 400}},
      {"narrower too", false, {100, 1000}, {0, 1000 + 30 - 400}},
  };
  // Each case resets transform, inset and full height, then scrolls to the old end (2000 + 30 -
  // 400 = 1630), so the offset is always out of range once the content shrinks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scroll_->setTransform(c.flipped ? graphics::AffineTransform::VerticalFlip() : graphics::AffineTransform());
    scroll_->setContentInset({20, 0, 30, 0});
    scroll_->setContentSize({300, 2000});
    scroll_->setContentOffset(scroll_->maximumContentOffset());
    scroll_->setContentSize(c.smaller);
    EXPECT_EQ(scroll_->contentOffset(), c.expected);
    Point min = scroll_->minimumContentOffset(), max = scroll_->maximumContentOffset();
    EXPECT_GE(scroll_->contentOffset().y, min.y);
    EXPECT_LE(scroll_->contentOffset().y, max.y);
  }
  // Growing content, or an offset still in range, is left where it is.
  scroll_->setContentSize({300, 2000});
  // 100 stays in range after growing to 3000 and after shrinking to 1000 (maximum 630), so it must
  // not move.
  scroll_->setContentOffset({0, 100});
  scroll_->setContentSize({300, 3000});
  scroll_->setContentSize({300, 1000});
  EXPECT_EQ(scroll_->contentOffset(), (Point{0, 100}));
}

// Ten 20-point moves 16 ms apart carry the finger 200 points. The expected 180 subtracts the
// 10-point slop and the tracking that begins after the first step. The glide after lifting keeps
// moving the same way and must finish within 2 s.
TEST_F(ScrollViewTest, DragFollowsTheFingerThenDeceleratesWithinTheContent) {
  scroll_->setContentInset({20, 0, 30, 0});
  // Finger from y 450 to 250 in the window: the content moves up 200
  // points, less the 10-point slop before the drag began.
  touches_.down({150, 450});
  for (int i = 1; i <= 10; ++i) {
    touches_.wait(16ms);
    touches_.move({150, 450 - 20.0 * i});
    // The check starts at the second move, by which the drag must have begun.
    if (i >= 2) {
      EXPECT_TRUE(scroll_->isDragging());
    }
  }
  double atLift = scroll_->contentOffset().y;
  EXPECT_NEAR(atLift, 200 - 20, 0.001) << "the first step is inside the slop";
  touches_.up();
  EXPECT_FALSE(scroll_->isDragging());
  EXPECT_TRUE(scroll_->isDecelerating());
  touches_.wait(2s);
  EXPECT_FALSE(scroll_->isDecelerating());
  EXPECT_GT(scroll_->contentOffset().y, atLift);
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"begin-drag", "end-drag-glide", "end-decelerating"}));

  // A long throw the other way stops at the top inset.
  touches_.drag({150, 150}, {150, 480}, 5, 50ms);
  touches_.wait(2s);
  EXPECT_EQ(scroll_->contentOffset().y, -20);
  // And far down, at the content's end plus the bottom inset.
  for (int i = 0; i < 8; ++i) {
    touches_.drag({150, 480}, {150, 130}, 5, 50ms);
    touches_.wait(2s);
  }
  EXPECT_EQ(scroll_->contentOffset().y, 2000 + 30 - 400);
}

// The scroll view is detached and released mid-drag, and the expired weak pointer shows nothing
// else keeps it alive. The rest of the gesture and a second of clock must then run without
// touching it.
TEST_F(ScrollViewTest, ViewRemovedMidDragIsLeftAloneByTheRestOfTheDrag) {
  auto content = AddView(scroll_, Rect(0, 0, 300, 400));
  touches_.down({150, 450});
  touches_.wait(16ms);
  touches_.move({150, 400});
  ASSERT_TRUE(scroll_->isDragging());
  std::weak_ptr<ScrollView> weak = scroll_;
  scroll_->removeFromSuperview();
  scroll_.reset();
  EXPECT_TRUE(weak.expired());
  touches_.move({150, 350});
  touches_.up();
  touches_.wait(1s);
}

// With scrolling off, a drag leaves the offset at 0 and reaches no delegate callback.
TEST_F(ScrollViewTest, DisabledScrollingIgnoresDrags) {
  scroll_->setScrollEnabled(false);
  touches_.drag({150, 450}, {150, 200});
  touches_.wait(1s);
  EXPECT_EQ(scroll_->contentOffset().y, 0);
  EXPECT_TRUE(recorder_->events.empty());
}

// What the content's own touch handling gets while the scroll view drags:
// a drag past the slop cancels it, a tap without movement reaches it.
TEST_F(ScrollViewTest, DragCancelsTheContentsTouchesAndATapStillReachesThem) {
  // The button covers content y 0..100 (window 100..200). The log view with its long-press
  // recognizer covers content 100..200 (window 200..300).
  auto button = AddView<Button>(scroll_, Rect(0, 0, 300, 100));
  int pressed = 0;
  button->addAction([&] { ++pressed; });
  auto logView = AddView<TouchLogView>(scroll_, Rect(0, 100, 300, 100));
  auto log = std::make_shared<std::vector<std::string>>();
  logView->setLog(log, "content");
  int longPresses = 0;
  auto press = Make<LongPressRecognizer>([&](GestureRecognizer& g) {
    if (g.state() == GestureRecognizer::State::kBegan) ++longPresses;
  });
  logView->addGestureRecognizer(press);

  // Window y = 100 + content y.
  touches_.drag({150, 150}, {150, 110}, 4, 200ms);
  EXPECT_EQ(pressed, 0);
  EXPECT_FALSE(button->isHighlighted());
  touches_.wait(1s);
  // Resetting the offset puts window y 150 over the button again for the tap.
  scroll_->setContentOffset({0, 0});
  touches_.tap({150, 150});
  EXPECT_EQ(pressed, 1);

  log->clear();
  // The 20-point move after 200 ms starts the drag before the press counts as long, so the
  // recognizer never begins and the content sees began then cancelled.
  touches_.down({150, 250});
  touches_.wait(200ms);
  touches_.move({150, 230});
  touches_.wait(1s);
  touches_.up();
  EXPECT_EQ(longPresses, 0) << "the drag began before the press was long";
  EXPECT_EQ(*log, (std::vector<std::string>{"content:began", "content:cancelled"}));
  touches_.wait(1s);

  scroll_->setContentOffset({0, 0});
  log->clear();
  // A tap with no movement never starts a drag, so the content's touch ends normally.
  touches_.tap({150, 250});
  EXPECT_EQ(*log, (std::vector<std::string>{"content:began", "content:ended"}));
}

TEST_F(ScrollViewTest, DragEndsEditingWhenAskedTo) {
  auto field = AddView<TextView>(window_, Rect(0, 600, 300, 40));
  // The field sits in the window, not in the scroll view. It is refocused each round; only kOnDrag
  // makes the drag end its editing.
  for (KeyboardDismissMode mode : {KeyboardDismissMode::kNone, KeyboardDismissMode::kOnDrag}) {
    scroll_->setKeyboardDismissMode(mode);
    ASSERT_TRUE(field->becomeFirstResponder());
    touches_.drag({150, 450}, {150, 300});
    touches_.wait(1s);
    EXPECT_EQ(field->isFirstResponder(), mode == KeyboardDismissMode::kNone);
  }
}

// With the flag off, scrollToTop returns false and leaves 700. With it on, it returns true and
// animates to -28, the negated top inset.
TEST_F(ScrollViewTest, ScrollToTopHonoursTheFlagAndTheInset) {
  scroll_->setContentInset({28, 0, 0, 0});
  scroll_->setContentOffset({0, 700});
  scroll_->setScrollsToTop(false);
  EXPECT_FALSE(scroll_->scrollToTop());
  scroll_->setScrollsToTop(true);
  EXPECT_TRUE(scroll_->scrollToTop());
  touches_.wait(1s);
  EXPECT_EQ(scroll_->contentOffset().y, -28);
}

}  // namespace
}  // namespace ui
