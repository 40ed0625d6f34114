/*
 * Tests the view animation layer against the fixture's clock and its queue of pending tasks. Each
 * Animate block, begin/commit pair and Transition leaves a ViewAnimationRecord listing the
 * properties changed inside it. Model values change at once, while completions fire only when
 * RunPending runs after the clock passes delay plus duration. The layer tests add animations by
 * key and check when they drop out of animationForKey as the clock advances, then cover layer
 * settings and moves within the sublayer tree.
 */
#include <gtest/gtest.h>

#include "platform/ui/layer.h"
#include "platform/ui/view_animation.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Rect;
using namespace std::chrono_literals;

class ViewTreeAnimationTest : public UiFixture {};

TEST_F(ViewTreeAnimationTest, AnimateAppliesAtOnceRecordsAndCompletesOnTheClock) {
  auto view = AddView(window_, Rect(0, 0, 100, 100));
  auto other = AddView(window_, Rect(0, 0, 100, 100));
  int completions = 0;
  // A keyboard's curve (7) in the options word, after a delay.
  Animate(0.25, 0.1, animation_options::Curve(7),
          [&] {
            view->setFrame(Rect(0, 0, 100, 50));
            view->setAlpha(0.5f);
            other->setBackgroundColor(graphics::Color::White());
          },
          [&](bool finished) {
            EXPECT_TRUE(finished);
            ++completions;
          });
  // The change block runs inside the call, so the model values are already final when Animate
  // returns, before any time passes.
  EXPECT_EQ(view->frame(), Rect(0, 0, 100, 50));
  EXPECT_FLOAT_EQ(view->alpha(), 0.5f);

  auto records = RecordedViewAnimations();
  ASSERT_EQ(records.size(), 1u);
  const ViewAnimationRecord& r = records[0];
  EXPECT_EQ(r.kind, ViewAnimationRecord::Kind::kAnimate);
  EXPECT_DOUBLE_EQ(r.duration, 0.25);
  EXPECT_DOUBLE_EQ(r.delay, 0.1);
  EXPECT_EQ(r.curve, 7);
  EXPECT_TRUE(r.enabled);
  // changed() is asked per view and key path, so the same record separates view's frame and alpha
  // from other's background colour.
  EXPECT_TRUE(r.changed(*view, "frame"));
  EXPECT_TRUE(r.changed(*view, "alpha"));
  EXPECT_TRUE(r.changed(*other, "backgroundColor"));
  EXPECT_FALSE(r.changed(*other, "frame"));

  // The completion is due at delay plus duration, 0.1 + 0.25 = 0.35 s, so it is still pending at
  // 340 ms and fires once the extra 10 ms reaches 350 ms.
  clock_.advance(340ms);
  RunPending();
  EXPECT_EQ(completions, 0);
  clock_.advance(10ms);
  RunPending();
  EXPECT_EQ(completions, 1);

  // Changes outside a block are not recorded.
  view->setAlpha(1);
  EXPECT_EQ(RecordedViewAnimations().size(), 1u);
}

TEST_F(ViewTreeAnimationTest, DisabledAnimationsCompleteAtTheNextTurn) {
  auto view = AddView(window_, Rect(0, 0, 10, 10));
  SetAnimationsEnabled(false);
  EXPECT_FALSE(AreAnimationsEnabled());
  int completions = 0;
  // With animations off, the 5 s duration is not waited for, but the completion still goes through
  // the queue.
  Animate(5, [&] { view->setAlpha(0); }, [&](bool) { ++completions; });
  EXPECT_EQ(completions, 0);  // never inside the call
  RunPending();
  EXPECT_EQ(completions, 1);
  // A record is still made, and it keeps the enabled state that was in force when the block ran.
  EXPECT_FALSE(RecordedViewAnimations().back().enabled);
  // Zero-length animations also complete at the next turn while enabled.
  SetAnimationsEnabled(true);
  Animate(0, [] {}, [&](bool) { ++completions; });
  RunPending();
  EXPECT_EQ(completions, 2);
}

TEST_F(ViewTreeAnimationTest, BeginCommitTransitionsAndNesting) {
  auto table = AddView(window_, Rect(0, 0, 100, 100));
  auto image = AddView(window_, Rect(0, 0, 10, 10));
  table->setAlpha(0);

  BeginAnimations();
  SetAnimationDuration(0.1);
  SetAnimationCurve(AnimationCurve::kEaseInOut);
  table->setAlpha(1);
  CommitAnimations();
  CommitAnimations();  // unmatched: ignored

  Transition(image, 0.2, animation_options::kTransitionCrossDissolve,
             [&] { image->setNeedsDisplay(); });

  // Changes belong to the innermost block.
  Animate(1, [&] {
    table->setAlpha(0.5f);
    Animate(2, [&] { image->setAlpha(0.5f); });
  });

  auto records = RecordedViewAnimations();
  // Records are appended as each block closes: the begin/commit pair, the transition, then the
  // nested Animate pair with the inner one first.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].kind, ViewAnimationRecord::Kind::kBeginCommit);
  EXPECT_DOUBLE_EQ(records[0].duration, 0.1);
  EXPECT_EQ(records[0].curve, static_cast<int>(AnimationCurve::kEaseInOut));
  EXPECT_TRUE(records[0].changed(*table, "alpha"));
  // The live alpha is the last value set, 0.5 from the later Animate block, not the 1 recorded in
  // the begin/commit block.
  EXPECT_FLOAT_EQ(table->alpha(), 0.5f);

  EXPECT_EQ(records[1].kind, ViewAnimationRecord::Kind::kTransition);
  // transitionView is held weakly, so it is locked to compare it with the image view.
  EXPECT_EQ(records[1].transitionView.lock(), image);
  // Only the transition bits of the options word are compared, so other option bits could not
  // affect the check.
  EXPECT_EQ(records[1].options & animation_options::kTransitionMask,
            animation_options::kTransitionCrossDissolve);

  // The inner block closes first.
  EXPECT_DOUBLE_EQ(records[2].duration, 2);
  EXPECT_TRUE(records[2].changed(*image, "alpha"));
  EXPECT_FALSE(records[2].changed(*table, "alpha"));
  EXPECT_DOUBLE_EQ(records[3].duration, 1);
  EXPECT_TRUE(records[3].changed(*table, "alpha"));
  EXPECT_FALSE(records[3].changed(*image, "alpha"));
}

TEST_F(ViewTreeAnimationTest, LayerAnimationsByKeyEndOnTheClock) {
  auto view = AddView(window_, Rect(0, 0, 10, 10));
  Layer& layer = view->layer();

  // A pulse: opacity 1 -> 0.2, 0.2 s, back again: 0.4 s in all.
  BasicAnimation pulse;
  pulse.keyPath = "opacity";
  pulse.fromValue = 1.0;
  pulse.toValue = 0.2;
  pulse.duration = 0.2;
  pulse.autoreverses = true;
  layer.addAnimation(pulse, "opacity");
  EXPECT_FLOAT_EQ(layer.opacity(), 1.f);  // the model value stays
  // The first run is 300 ms into its 400 ms.
  clock_.advance(300ms);
  // Adding under the same key replaces it and starts over.
  layer.addAnimation(pulse, "opacity");
  clock_.advance(300ms);
  // The restarted run is now 300 ms into 400 ms and so is still present; the next 100 ms reaches
  // its end.
  ASSERT_NE(layer.animationForKey("opacity"), nullptr);
  EXPECT_EQ(layer.animationForKey("opacity")->keyPath, "opacity");
  clock_.advance(100ms);
  EXPECT_EQ(layer.animationForKey("opacity"), nullptr);

  struct Case {
    const char* name;
    double duration;
    double repeatCount;
    bool autoreverses;
    double endsAfter;  // seconds; -1: never
  };
  // The expected end is duration × max(repeatCount, 1) × 2 when reversing. For example, "reversing
  // twice" gives 1 × 2 × 2 = 4 s, and "fractional repeats" gives 1 × 2.5 = 2.5 s. A negative
  // duration is expected to end with no time passing.
  const Case cases[] = {
      {"once", 2, 0, false, 2},
      {"three times", 2, 3, false, 6},
      {"fractional repeats", 1, 2.5, false, 2.5},
      {"reversing twice", 1, 2, true, 4},
      {"forever", 1, LayerAnimation::kForever, false, -1},
      {"negative duration", -1, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BasicAnimation a;
    a.keyPath = "transform.scale";
    a.duration = c.duration;
    a.repeatCount = c.repeatCount;
    a.autoreverses = c.autoreverses;
    layer.addAnimation(a, "scale");
    // -1 marks a case that never ends; 10000 s stands in for an unbounded wait.
    if (c.endsAfter < 0) {
      clock_.advance(10000s);
      EXPECT_NE(layer.animationForKey("scale"), nullptr);
    } else {
      // When endsAfter is 0 the clock is not moved, so the animation must already be gone right
      // after being added.
      if (c.endsAfter > 0) {
        // One millisecond before the end it must still run, and at the end exactly it must be
        // gone, so the end time itself already counts as finished.
        clock_.advance(foundation::SecondsToDuration(c.endsAfter) - 1ms);
        EXPECT_NE(layer.animationForKey("scale"), nullptr);
        clock_.advance(1ms);
      }
      EXPECT_EQ(layer.animationForKey("scale"), nullptr);
    }
    // Each case reuses the key "scale", so clearing here keeps one case's animation from leaking
    // into the next.
    layer.removeAllAnimations();
  }

  // Keyframes keep their values (images, numbers) as given.
  KeyframeAnimation frames;
  frames.keyPath = "contents";
  frames.values = {std::any(1), std::any(2)};
  frames.keyTimes = {0, 0.25, 1};
  frames.duration = 2;
  frames.repeatCount = LayerAnimation::kForever;
  layer.addAnimation(frames, "");
  // Even under an empty key the animation is stored and listed, so it is fetched through the one
  // listed key.
  ASSERT_EQ(layer.animationKeys().size(), 1u);
  // The cast checks that the stored copy keeps its KeyframeAnimation type as well as the std::any
  // values.
  auto* running = dynamic_cast<const KeyframeAnimation*>(
      layer.animationForKey(layer.animationKeys()[0]));
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->values.size(), 2u);
  EXPECT_EQ(std::any_cast<int>(running->values[1]), 2);
}

TEST_F(ViewTreeAnimationTest, LayerSettingsAndSublayers) {
  auto view = AddView(window_, Rect(0, 0, 40, 20));
  Layer& layer = view->layer();
  layer.setCornerRadius(2);
  layer.setMasksToBounds(true);
  layer.setShouldRasterize(true);
  layer.setRasterizationScale(Screen::Main().scale());
  EXPECT_TRUE(view->clipsToBounds());  // one setting, two names
  view->setAlpha(2);
  EXPECT_FLOAT_EQ(layer.opacity(), 1.f);  // clamped

  auto gradient = Make<GradientLayer>();
  gradient->setColors({graphics::Color::Black(), graphics::Color::White()});
  gradient->setStartPoint({0, 0.5});
  gradient->setEndPoint({1, 0.5});
  gradient->setFrame(view->bounds());
  auto dot = Make<ShapeLayer>();
  dot->setOvalPath(Rect(0, 0, 5, 5));
  layer.addSublayer(dot);
  // Index 0 puts the gradient below the dot, which was added first.
  layer.insertSublayer(gradient, 0);
  ASSERT_EQ(layer.sublayers().size(), 2u);
  EXPECT_EQ(layer.sublayers()[0], gradient);
  EXPECT_EQ(gradient->superlayer(), &layer);
  // The class name reported is the platform's own layer class name, not the C++ type name.
  EXPECT_EQ(dot->className(), "CAShapeLayer");

  // Moving takes a layer from its old superlayer; a layer into its own
  // subtree is refused.
  dot->addSublayer(gradient);
  EXPECT_EQ(gradient->superlayer(), dot.get());
  EXPECT_EQ(layer.sublayers().size(), 1u);
  // The gradient now sits under the dot, so putting the dot inside the gradient would make a
  // cycle; the call is refused and the dot stays under the view's layer.
  gradient->addSublayer(dot);
  EXPECT_EQ(dot->superlayer(), &layer);
  // Moving the gradient back takes it out of the dot, leaving the dot with no sublayers and the
  // view's layer with two.
  layer.addSublayer(gradient);
  EXPECT_EQ(layer.sublayers().size(), 2u);
  EXPECT_TRUE(dot->sublayers().empty());
  gradient->removeFromSuperlayer();
  EXPECT_EQ(layer.sublayers().size(), 1u);
  EXPECT_EQ(gradient->superlayer(), nullptr);
}

}  // namespace
}  // namespace ui
