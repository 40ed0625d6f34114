/*
 * Checks how touches are shared between nested views and gesture recognizers. The fixture's two
 * TouchLogView instances and every recognizer made by Add write into one shared log: views as
 * "inner:phase" and recognizers as "name:state". Each test drives touches_ with taps, drags, holds
 * and waits, then compares the log with the exact order expected. The cases cover which recognizer
 * wins and when the view's own touch is cancelled. They also cover how buttons, delegates, enabled
 * flags, long-press timing and removal during a touch change that outcome.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/long_press_recognizer.h"
#include "platform/ui/tap_recognizer.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Point;
using graphics::Rect;
using Log = std::vector<std::string>;
using State = GestureRecognizer::State;
using namespace std::chrono_literals;

// Maps a state to the word used in log entries; "?" is reached only for a value that matches none
// of the listed states.
const char* StateName(State s) {
  switch (s) {
    case State::kPossible: return "possible";
    case State::kBegan: return "began";
    case State::kChanged: return "changed";
    case State::kEnded: return "ended";
    case State::kCancelled: return "cancelled";
    case State::kFailed: return "failed";
  }
  return "?";
}

// Refuses every begin, so the recognizer it is set on never wins and the touch is left to the next
// candidate up the tree.
class Refuser : public GestureRecognizerDelegate {
 public:
  bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return false; }
};

// Window > outer (0,0,300,300) > inner (50,50,100,100); both record their
// own touch handling, and every recognizer's actions go to the same log.
class GestureTest : public UiFixture {
 public:
  GestureTest() {
    outer_ = AddView<TouchLogView>(window_, Rect(0, 0, 300, 300));
    outer_->setLog(log_, "outer");
    inner_ = AddView<TouchLogView>(outer_, Rect(50, 50, 100, 100));
    inner_->setLog(log_, "inner");
  }

  // Makes a recognizer of type T (a tap by default) whose action logs its name and current state,
  // attaches it to view, and returns it so a case can go on to set a delegate or flags on it.
  template <class T = TapRecognizer>
  std::shared_ptr<T> Add(View& view, const std::string& name) {
    auto r = Make<T>([log = log_, name](GestureRecognizer& g) {
      log->push_back(name + ":" + StateName(g.state()));
    });
    view.addGestureRecognizer(r);
    return r;
  }

  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::shared_ptr<TouchLogView> outer_;
  std::shared_ptr<TouchLogView> inner_;
  // In window coordinates, and so inside inner, which spans 50 to 150 on both axes.
  const Point inside_{100, 100};
};

TEST_F(GestureTest, TapArbitration) {
  struct Case {
    const char* name;
    std::function<void(GestureTest&)> setup;
    Log expected;
  };
  auto refuser = std::make_shared<Refuser>();
  const Case cases[] = {
      {"no recognizers: the view handles the touch", [](GestureTest&) {},
       {"inner:began", "inner:ended"}},
      {"nested taps: the deepest wins and cancels the view",
       [](GestureTest& t) {
         t.Add(*t.outer_, "outerTap");
         t.Add(*t.inner_, "innerTap");
       },
       {"inner:began", "inner:cancelled", "innerTap:ended"}},
      {"two taps on one view: the last added first",
       [](GestureTest& t) {
         t.Add(*t.inner_, "first");
         t.Add(*t.inner_, "second");
       },
       {"inner:began", "inner:cancelled", "second:ended"}},
      {"shouldBegin NO lets the touch go on",
       [&](GestureTest& t) {
         t.Add(*t.outer_, "outerTap");
         t.Add(*t.inner_, "innerTap")->setDelegate(refuser);
       },
       {"inner:began", "inner:cancelled", "outerTap:ended"}},
      {"a disabled recognizer takes no part",
       [](GestureTest& t) {
         t.Add(*t.outer_, "outerTap");
         t.Add(*t.inner_, "innerTap")->setEnabled(false);
       },
       {"inner:began", "inner:cancelled", "outerTap:ended"}},
      {"a tap that does not cancel leaves the view its end",
       [](GestureTest& t) { t.Add(*t.inner_, "innerTap")->setCancelsTouchesInView(false); },
       {"inner:began", "innerTap:ended", "inner:ended"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    // Each case starts with no recognizers on either view; the first element is removed repeatedly
    // because each removal shrinks the list.
    for (View* v : {static_cast<View*>(outer_.get()), static_cast<View*>(inner_.get())}) {
      while (!v->gestureRecognizers().empty()) v->removeGestureRecognizer(*v->gestureRecognizers()[0]);
    }
    c.setup(*this);
    touches_.tap(inside_);
    EXPECT_EQ(*log_, c.expected);
  }
}

TEST_F(GestureTest, ATapFailsWhenTheFingerMoves) {
  Add(*inner_, "innerTap");
  // The finger moves 30 points in three steps, so the tap fails: there is no innerTap entry, and
  // the view is never cancelled and keeps its touch to the end.
  touches_.drag(inside_, {inside_.x + 30, inside_.y}, 3);
  EXPECT_EQ(*log_, (Log{"inner:began", "inner:moved", "inner:moved", "inner:moved", "inner:ended"}));
}

TEST_F(GestureTest, ButtonBeatsItsAncestorsTaps) {
  auto button = AddView<Button>(inner_, Rect(10, 10, 40, 20));
  int pressed = 0;
  button->addAction([&] { ++pressed; });
  Add(*outer_, "outerTap");
  Add(*inner_, "innerTap");
  const Point onButton{70, 70};

  touches_.down(onButton);
  EXPECT_TRUE(button->isHighlighted());
  touches_.up();
  EXPECT_EQ(pressed, 1);
  EXPECT_FALSE(button->isHighlighted());
  // The button spans 60 to 100 by 60 to 80 in the window and took the whole touch, so neither tap
  // fired and the inner view logged nothing.
  EXPECT_TRUE(log_->empty());

  // Dragged off before lifting: no action.
  touches_.down(onButton);
  touches_.move({200, 200});
  EXPECT_FALSE(button->isHighlighted());
  touches_.up();
  EXPECT_EQ(pressed, 1);

  // A tap recognizer on the button itself still works, and a disabled
  // button no longer shields its ancestors.
  log_->clear();
  button->setEnabled(false);
  // Once disabled, the button no longer takes the touch: inner's view begins, and innerTap, as the
  // deeper recognizer, wins over outerTap and cancels it.
  touches_.tap(onButton);
  EXPECT_EQ(pressed, 1);
  EXPECT_EQ(*log_, (Log{"inner:began", "inner:cancelled", "innerTap:ended"}));
}

TEST_F(GestureTest, LongPressBeganChangedEnded) {
  auto press = Add<LongPressRecognizer>(*inner_, "press");
  press->setMinimumPressDuration(0.8);
  press->setCancelsTouchesInView(false);
  Add(*inner_, "tap");

  // Held past the duration, moved three times (each a change), released.
  touches_.longPress(inside_, 800ms, {{101, 100}, {120, 100}, {160, 140}});
  // The expected order has press:changed ahead of each inner:moved and press:ended ahead of
  // inner:ended; because the press does not cancel, the view still gets every phase.
  EXPECT_EQ(*log_, (Log{"inner:began", "press:began", "press:changed", "inner:moved",
                        "press:changed", "inner:moved", "press:changed", "inner:moved",
                        "press:ended", "inner:ended"}));

  // Lifted too early: the tap wins instead.
  log_->clear();
  // 700 ms is short of the 0.8 s minimum, so the press fails and the tap, left at its default
  // settings, wins and cancels the view's touch.
  touches_.tap(inside_, 700ms);
  EXPECT_EQ(*log_, (Log{"inner:began", "inner:cancelled", "tap:ended"}));

  // Moved beyond 10 points before it began: it fails, and so does the tap.
  log_->clear();
  touches_.down(inside_);
  touches_.wait(100ms);
  // 11 points is past the 10-point allowance, so the press fails even though the later wait
  // exceeds its duration. The tap fails on the movement, and the view keeps its touch uncancelled.
  touches_.move({inside_.x, inside_.y + 11});
  touches_.wait(1s);
  touches_.up();
  EXPECT_EQ(*log_, (Log{"inner:began", "inner:moved", "inner:ended"}));
}

TEST_F(GestureTest, ACancellingLongPressTakesTheTouchFromAButton) {
  auto button = AddView<Button>(inner_, Rect(10, 10, 40, 20));
  int pressed = 0;
  button->addAction([&] { ++pressed; });
  Add<LongPressRecognizer>(*outer_, "press");

  touches_.down({70, 70});
  EXPECT_TRUE(button->isHighlighted());
  // The test expects the default minimum duration to have passed by 500 ms. The press takes the
  // touch from the button and its highlight drops, so lifting fires no button action and only the
  // press logs.
  touches_.wait(500ms);
  EXPECT_FALSE(button->isHighlighted());
  touches_.up();
  EXPECT_EQ(pressed, 0);
  EXPECT_EQ(*log_, (Log{"press:began", "press:ended"}));
}

TEST_F(GestureTest, RecognizersChangedDuringATouch) {
  // Removed while held: a began press is cancelled and hears nothing more.
  auto press = Add<LongPressRecognizer>(*inner_, "press");
  touches_.down(inside_);
  touches_.wait(600ms);
  // The press began at 600 ms and cancelled the view; removing it cancels the press and clears its
  // view, so the later move and lift reach it no more.
  inner_->removeGestureRecognizer(*press);
  EXPECT_EQ(press->view(), nullptr);
  touches_.move({inside_.x + 1, inside_.y});
  touches_.up();
  EXPECT_EQ(*log_, (Log{"inner:began", "inner:cancelled", "press:began", "press:cancelled"}));

  // An action that removes the touched view finishes the sequence safely.
  log_->clear();
  // The fixture's reference is dropped so the superview alone owns inner; the action removes it
  // mid-tap, and the expired weak pointer shows it was freed while the tap still finished.
  std::weak_ptr<View> weakInner = inner_;
  auto tap = Make<TapRecognizer>([this](GestureRecognizer& g) {
    log_->push_back("tap");
    g.view()->removeFromSuperview();
  });
  inner_->addGestureRecognizer(tap);
  inner_.reset();
  touches_.tap(inside_);
  EXPECT_TRUE(weakInner.expired());
  EXPECT_EQ(*log_, (Log{"inner:began", "inner:cancelled", "tap"}));
  // A touch that starts on nothing goes nowhere.
  touches_.tap({-10, -10});
  // A point outside the window hits no view, so the log keeps its three entries.
  EXPECT_EQ(log_->size(), 3u);
}

TEST_F(GestureTest, LocationInViewFollowsTheTouch) {
  Point seen;
  auto tap = Make<TapRecognizer>([&](GestureRecognizer& g) { seen = g.locationInView(g.view()); });
  inner_->addGestureRecognizer(tap);
  // (60,70) is (10,20) in inner's unflipped bounds; flipping its 100-point height turns y 20 into
  // 80, while x stays 10.
  inner_->setTransform(graphics::AffineTransform::VerticalFlip());
  touches_.tap({60, 70});
  EXPECT_DOUBLE_EQ(seen.x, 10);
  EXPECT_DOUBLE_EQ(seen.y, 80);
}

}  // namespace
}  // namespace ui
