/*
 * Tests how a RichLabel reacts to touches on a highlight run inside its text. A press on the run
 * exposes a pressed highlight with its rects. A release calls the tap action, and a hold calls the
 * long-press action when one is set. The fixture builds window > container > label and records
 * every action call into calls_. AddAncestorTap puts a tap recognizer on the container, so a test
 * can check whether the ancestor shares the touch or takes it from the label. Further tests cover
 * an action that replaces the label's text, and attachment views that are placed, hidden and
 * removed by the layout.
 */
#include "platform/ui/rich_label.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/text/attributed_string.h"
#include "platform/ui/tap_recognizer.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Point;
using graphics::Rect;
using namespace std::chrono_literals;

// One recorded action call; host is kept as a raw pointer only so a test can compare it with the
// label's address.
struct Call {
  std::string kind;
  text::TextHost* host;
  std::string text;
  text::Range range;
  Rect rect;
};

// Window > container (0,0,300,200) > label (0,0,200,100) showing "see link
// here" at 10 points with a highlight on "link": x 17.5 to 37.5, y 0 to 12.
class RichLabelTest : public UiFixture {
 protected:
  RichLabelTest() {
    container_ = AddView(window_, Rect(0, 0, 300, 200));
    label_ = AddView<RichLabel>(container_, Rect(0, 0, 200, 100));
    label_->setFont({"Body", 10});
    label_->setNumberOfLines(0);
    link_ = std::make_shared<text::Highlight>();
    link_->touchBackground = text::BackgroundBorder{graphics::Color::Black().withAlpha(0.1f), 0};
    link_->tapAction = Recorder("tap");
    link_->longPressAction = Recorder("long");
    text::Attributes a;
    a.highlight = link_;
    original_ = text::AttributedString("see ");
    // "link" follows the four characters of "see ", so the actions receive the range {4, 4};
    // original_ is kept so tests can compare it with the label's own copy.
    original_.append("link", a);
    original_.append(" here");
    label_->setAttributedText(original_);
  }

  // Each returned action captures this and appends to calls_, so it must not be called after the
  // fixture is gone.
  text::Highlight::Action Recorder(std::string kind) {
    return [this, kind](text::TextHost& host, const text::AttributedString& text, text::Range range,
                        Rect rect) { calls_.push_back({kind, &host, text.utf8(), range, rect}); };
  }

  // With cancels true, the recognizer takes the touch from the label once it recognizes; with
  // false, both may react.
  void AddAncestorTap(bool cancels) {
    auto tap = Make<TapRecognizer>([this](GestureRecognizer&) { ++ancestorTaps_; });
    tap->setCancelsTouchesInView(cancels);
    container_->addGestureRecognizer(tap);
  }

  // Lies inside the highlight box: x 25 is within 17.5 to 37.5, and y 5 is within 0 to 12.
  const Point kOnLink{25, 5};
  std::shared_ptr<View> container_;
  std::shared_ptr<RichLabel> label_;
  std::shared_ptr<text::Highlight> link_;
  text::AttributedString original_;
  std::vector<Call> calls_;
  int ancestorTaps_ = 0;
};

TEST_F(RichLabelTest, TapShowsTheTouchBackgroundThenCallsTheAction) {
  EXPECT_EQ(window_->hitTest(kOnLink), label_);
  touches_.down(kOnLink);
  std::optional<RichLabel::PressedHighlight> pressed = label_->pressedHighlight();
  ASSERT_TRUE(pressed);
  EXPECT_EQ(pressed->highlight, link_);
  // The width of 20 is 37.5 minus 17.5; one rect is expected because the run sits on a single
  // line.
  EXPECT_EQ(pressed->rects, (std::vector<Rect>{Rect(17.5, 0, 20, 12)}));
  touches_.wait(100ms);
  touches_.up();
  EXPECT_FALSE(label_->pressedHighlight());

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].kind, "tap");
  EXPECT_EQ(calls_[0].host, static_cast<text::TextHost*>(label_.get()));
  EXPECT_EQ(calls_[0].text, "see link here");
  EXPECT_EQ(calls_[0].range, (text::Range{4, 4}));
  EXPECT_EQ(calls_[0].rect, Rect(17.5, 0, 20, 12));
}

TEST_F(RichLabelTest, HoldCallsTheLongPressInsteadOfTheTap) {
  // A hold of 600ms counts as a long press here, while 400ms below still ends as a tap.
  touches_.longPress(kOnLink, 600ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].kind, "long");

  // Without a long-press action a hold is still a tap.
  calls_.clear();
  link_->longPressAction = nullptr;
  touches_.longPress(kOnLink, 600ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].kind, "tap");

  // Released before the hold: a tap.
  calls_.clear();
  link_->longPressAction = Recorder("long");
  touches_.longPress(kOnLink, 400ms);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].kind, "tap");
}

TEST_F(RichLabelTest, MovingOffTheHighlightCallsNothing) {
  touches_.down(kOnLink);
  touches_.move({25, 60});
  EXPECT_FALSE(label_->pressedHighlight());
  // The wait passes any long-press delay while the touch is off the run; coming back must not fire
  // a late long press.
  touches_.wait(700ms);  // no long press once off it
  touches_.move(kOnLink);
  EXPECT_TRUE(label_->pressedHighlight());
  touches_.move({25, 60});
  touches_.up();
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RichLabelTest, AncestorTapThatCancelsTouchesTakesThePress) {
  AddAncestorTap(/*cancels=*/true);
  touches_.down(kOnLink);
  EXPECT_TRUE(label_->pressedHighlight());
  // The ancestor recognizes on release and cancels the label's touch, which clears the pressed
  // state without calling the tap action.
  touches_.up();
  EXPECT_EQ(ancestorTaps_, 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(label_->pressedHighlight());
}

TEST_F(RichLabelTest, TouchesOutsideHighlightsReachTheAncestor) {
  AddAncestorTap(/*cancels=*/false);
  for (Point p : {Point{5, 5}, Point{150, 5}, Point{25, 50}}) {
    // Away from a highlight the hit test passes through the label to the container.
    EXPECT_EQ(window_->hitTest(p), container_);
    touches_.tap(p);
  }
  EXPECT_EQ(ancestorTaps_, 3);
  EXPECT_TRUE(calls_.empty());
  // On the highlight both react when the ancestor lets the label keep it.
  touches_.tap(kOnLink);
  EXPECT_EQ(ancestorTaps_, 4);
  EXPECT_EQ(calls_.size(), 1u);
}

// A spoiler reveals itself through its host; the caller's copy stays hidden.
TEST_F(RichLabelTest, ActionReplacesTheLabelsTextOnly) {
  // The action copies the text it is given, paints the range red and sets the copy on the host, so
  // only the label changes.
  link_->tapAction = [](text::TextHost& host, const text::AttributedString& text, text::Range range,
                        Rect) {
    text::AttributedString revealed = text;
    text::Attributes red;
    red.foregroundColor = graphics::Color{1, 0, 0, 1};
    revealed.addAttributes(red, range);
    host.setAttributedText(revealed);
  };
  touches_.tap(kOnLink);
  EXPECT_EQ(label_->attributedText().attributesAt(5).foregroundColor, (graphics::Color{1, 0, 0, 1}));
  EXPECT_FALSE(original_.attributesAt(5).foregroundColor);
  label_->setAttributedText(original_);
  EXPECT_FALSE(label_->attributedText().attributesAt(5).foregroundColor);

  // Replaced during a hold: the rest of that touch stays with the label.
  link_->longPressAction = link_->tapAction;
  auto log = std::make_shared<std::vector<std::string>>();
  auto logged = Make<TouchLogView>();
  logged->setLog(log, "container");
  logged->setFrame(Rect(0, 0, 300, 200));
  window_->addSubview(logged);
  logged->addSubview(label_);
  // Moving to (26, 5) after the text was replaced checks that the rest of the touch does not fall
  // through to the logging container.
  touches_.longPress(kOnLink, 600ms, {Point{26, 5}});
  EXPECT_FALSE(label_->pressedHighlight());
  EXPECT_TRUE(log->empty());
}

TEST_F(RichLabelTest, AttachmentViewsArePlacedByTheLayout) {
  auto emoji = Make<View>();
  emoji->setFrame(Rect(0, 0, 16, 16));
  text::Attachment attachment;
  attachment.setContent<View>(emoji);
  attachment.contentMode = static_cast<int>(ContentMode::kCenter);
  attachment.size = {16, 16};
  attachment.alignmentFont = graphics::Font{"Body", 10};
  attachment.centeredVertically = true;
  text::Attributes a;
  a.attachment = attachment;
  text::AttributedString s("hi ");
  // The attachment is carried by a single character appended after "hi ".
  s.append("\xEF\xBF\xBC", a);
  label_->setAttributedText(s);
  ASSERT_EQ(label_->attachmentViews().size(), 1u);
  EXPECT_EQ(emoji->superview(), label_);
  label_->layoutIfNeeded();
  EXPECT_EQ(emoji->frame(), Rect(12.5, 0, 16, 16));
  EXPECT_FALSE(emoji->isHidden());

  // Cut off by the line limit: hidden.
  label_->setFrame(Rect(0, 0, 20, 100));
  label_->setNumberOfLines(1);
  label_->layoutIfNeeded();
  EXPECT_TRUE(emoji->isHidden());

  // Gone with the text that held it.
  label_->setText("plain");
  EXPECT_EQ(emoji->superview(), nullptr);
  EXPECT_TRUE(label_->attachmentViews().empty());
}

}  // namespace
}  // namespace ui
