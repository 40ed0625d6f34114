/*
 * Tests TextView selection in UTF-16 units, editing and focus notifications, the keyboard's timing
 * against focus, edit actions through the general pasteboard, layout metrics, input views and menu
 * items. Separate tests cover Pasteboard, ProgressView and VisualEffectView. Events subscribes to
 * the shared notification center and serves as the text delegate, so one log shows the relative
 * order of notifications, keyboard changes and selection changes. The fixture clears the
 * process-wide general pasteboard before and after each test, so no test sees another's clipboard.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/image/codec.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/menu_controller.h"
#include "platform/ui/pasteboard.h"
#include "platform/ui/progress_view.h"
#include "platform/ui/text_view.h"
#include "platform/ui/visual_effect_view.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Rect;

// Records the text view's notifications (for one view), the keyboard's
// will-show / will-hide and the delegate's selection changes, in order.
class Events : public TextViewDelegate {
 public:
  // Observers are registered under `this` so the destructor can drop them all with one call.
  // Editing notifications are kept only when they come from this view; keyboard ones are logged
  // from any sender.
  explicit Events(const std::shared_ptr<TextView>& view) : view_(view) {
    auto& center = foundation::NotificationCenter::Default();
    for (std::string_view name : {kTextViewTextDidBeginEditingNotification, kTextViewTextDidChangeNotification,
                                  kTextViewTextDidEndEditingNotification}) {
      center.addObserver(this, name, [this](const foundation::Notification& n) {
        if (IsNotificationFrom(n, *view_)) log.push_back(n.name);
      });
    }
    for (std::string_view name : {kKeyboardWillShowNotification, kKeyboardWillHideNotification}) {
      center.addObserver(this, name, [this](const foundation::Notification& n) { log.push_back(n.name); });
    }
  }
  // Removing the observers first stops the lambdas, which capture `this`, from running against a
  // destroyed log.
  ~Events() override { foundation::NotificationCenter::Default().removeObserver(this); }
  // Logged as "selection location,length" so the order of selection changes can be compared with
  // the notifications.
  void textViewDidChangeSelection(TextView& v) override {
    log.push_back("selection " + std::to_string(v.selectedRange().location) + "," +
                  std::to_string(v.selectedRange().length));
  }

  std::vector<std::string> log;

 private:
  std::shared_ptr<TextView> view_;
};

class TextViewTest : public UiFixture {
 public:
  TextViewTest() {
    view_ = AddView<TextView>(window_, Rect(0, 100, 300, 100));
    events_ = std::make_shared<Events>(view_);
    view_->setTextDelegate(events_);
    // The general pasteboard is shared by the whole process, hence the clear both here and in the
    // destructor.
    Pasteboard::General().clear();
  }
  ~TextViewTest() override { Pasteboard::General().clear(); }

  std::shared_ptr<TextView> view_;
  std::shared_ptr<Events> events_;
};

// "a😀b": the emoji takes units 1 and 2.
TEST_F(TextViewTest, SelectionCountsUtf16UnitsAndNeverSplitsAPair) {
  // The text is four UTF-16 units long, so setting it leaves the caret at 4.
  view_->setText("a\xF0\x9F\x98\x80" "b");
  EXPECT_EQ(view_->selectedRange(), (text::Range{4, 0})) << "setting the text puts the caret at its end";
  // A start inside the pair moves back to its start, an end inside it moves past it, and anything
  // beyond the text is clamped, e.g. {3, 99} to {3, 1} and {99, 5} to {4, 0}.
  struct Case {
    text::Range asked, got;
  } cases[] = {
      {{1, 2}, {1, 2}},   // the emoji
      {{2, 0}, {1, 0}},   // inside the pair: to its start
      {{0, 2}, {0, 3}},   // ending inside the pair: past it
      {{3, 99}, {3, 1}},  // clamped to the text
      {{99, 5}, {4, 0}},
  };
  for (const Case& c : cases) {
    view_->setSelectedRange(c.asked);
    EXPECT_EQ(view_->selectedRange(), c.got) << c.asked.location << "," << c.asked.length;
  }
  // Deleting backward from 3, just after the pair, removes both of its units, leaving "ab" with
  // the caret at 1.
  view_->setSelectedRange({3, 0});
  view_->deleteBackward();
  EXPECT_EQ(view_->text(), "ab");
  EXPECT_EQ(view_->selectedRange(), (text::Range{1, 0}));
}

// Expected order: setText reports only its selection (2,0). will-show precedes did-begin. Each
// edit reports its selection before did-change: "yo!" replacing 0..2 leaves the caret at 3, and
// deleting back to "yo" leaves it at 2. On resign, will-hide precedes did-end.
TEST_F(TextViewTest, FocusTypingAndDeletingPostInOrder) {
  view_->setText("hi");  // no did-change
  ASSERT_TRUE(view_->becomeFirstResponder());
  EXPECT_TRUE(KeyboardSimulator::Shared().isVisible());
  view_->setSelectedRange({0, 2});
  view_->insertText("yo!");
  view_->deleteBackward();
  view_->resignFirstResponder();
  EXPECT_FALSE(KeyboardSimulator::Shared().isVisible());
  EXPECT_EQ(view_->text(), "yo");
  EXPECT_EQ(events_->log, (std::vector<std::string>{
                              "selection 2,0",
                              std::string(kKeyboardWillShowNotification),
                              std::string(kTextViewTextDidBeginEditingNotification),
                              "selection 0,2",
                              std::string(kTextViewTextDidChangeNotification),
                              "selection 3,0",
                              std::string(kTextViewTextDidChangeNotification),
                              "selection 2,0",
                              std::string(kKeyboardWillHideNotification),
                              std::string(kTextViewTextDidEndEditingNotification),
                          }));

  // Not editable: no focus, no edits.
  events_->log.clear();
  // Once not editable, focusing fails and inserts and deletes are ignored without any event.
  view_->setEditable(false);
  EXPECT_FALSE(view_->becomeFirstResponder());
  view_->insertText("x");
  view_->deleteBackward();
  EXPECT_EQ(view_->text(), "yo");
  EXPECT_TRUE(events_->log.empty());
}

// Observers of the keyboard's departure still find the view holding the
// focus (a screen that follows the keyboard only for its own field relies on
// it); a refused resignation keeps the keyboard up.
TEST_F(TextViewTest, TheKeyboardLeavesWhileTheViewStillHoldsTheFocus) {
  // A view that refuses resignation keeps the keyboard up with no will-hide. A forced endEditing
  // removes it, and the observer must still see the view focused while will-hide is posted.
  class Stubborn : public TextView {
   public:
    bool canResignFirstResponder() const override { return false; }
  };
  auto stubborn = AddView<Stubborn>(window_, Rect(0, 0, 300, 40));
  std::vector<bool> focusedAtHide;
  // The token's address only serves as the observer key for the removal at the end.
  int token = 0;
  foundation::NotificationCenter::Default().addObserver(
      &token, kKeyboardWillHideNotification,
      [&](const foundation::Notification&) { focusedAtHide.push_back(stubborn->isFirstResponder()); });

  ASSERT_TRUE(stubborn->becomeFirstResponder());
  EXPECT_FALSE(stubborn->resignFirstResponder());
  EXPECT_TRUE(KeyboardSimulator::Shared().isVisible());
  EXPECT_TRUE(focusedAtHide.empty());

  window_->endEditing(true);
  EXPECT_FALSE(stubborn->isFirstResponder());
  EXPECT_FALSE(KeyboardSimulator::Shared().isVisible());
  EXPECT_EQ(focusedAtHide, std::vector<bool>{true});
  foundation::NotificationCenter::Default().removeObserver(&token);
}

// Each action is checked with "P" on the pasteboard, once with a one-letter selection and once
// with a bare caret. Paste is also checked after clearing, when it must be refused. The unknown
// spoiler action is never offered.
TEST_F(TextViewTest, StandardEditActionsAndPaste) {
  view_->setText("abc");
  view_->setSelectedRange({1, 1});
  struct Case {
    std::string_view action;
    bool withSelection, caretOnly;
  } cases[] = {
      {kActionCut, true, false},      {kActionCopy, true, false},     {kActionDelete, true, false},
      {kActionSelect, false, true},   {kActionSelectAll, true, true}, {kActionPaste, true, true},
      {"markAsSpoiler:", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    Pasteboard::General().setString("P");
    view_->setSelectedRange({1, 1});
    EXPECT_EQ(view_->canPerformAction(c.action), c.withSelection);
    view_->setSelectedRange({1, 0});
    EXPECT_EQ(view_->canPerformAction(c.action), c.caretOnly);
    Pasteboard::General().clear();
    if (c.action == kActionPaste) {
      EXPECT_FALSE(view_->canPerformAction(c.action));
    }
  }

  // Copying "b" and pasting at the end gives "abcb". Select-all then cut empties the text and
  // leaves "abcb" on the pasteboard.
  view_->setSelectedRange({1, 1});
  view_->copy();
  view_->setSelectedRange({3, 0});
  view_->paste();
  EXPECT_EQ(view_->text(), "abcb");
  view_->selectAll();
  view_->cut();
  EXPECT_EQ(view_->text(), "");
  EXPECT_EQ(Pasteboard::General().string(), "abcb");
}

TEST_F(TextViewTest, ContentSizeFollowsTheTextWithInsetsAndPadding) {
  // The numbers imply 8 points of inset above and below the text (16 in all) and 5 points of
  // padding per side. Sixty letters wrap to a second line holding 2, so the caret sits at x 5 + 2
  // × 5 = 15 and y 8 + 12.
  view_->setFont({"System", 10});  // fixed metrics: 5 points a letter, 12 a line
  view_->layoutIfNeeded();
  EXPECT_EQ(view_->contentSize().height, 12 + 16) << "an empty text keeps its caret's line";
  // 300 - 2 × 5 of padding = 290 points: 58 letters a line.
  view_->setText(std::string(57, 'x'));
  view_->layoutIfNeeded();
  EXPECT_EQ(view_->contentSize().height, 12 + 16);
  view_->setText(std::string(60, 'x'));
  view_->layoutIfNeeded();
  EXPECT_EQ(view_->contentSize().height, 24 + 16);
  // After the second letter of the second line, below the top inset.
  EXPECT_EQ(view_->caretRect(), Rect(5 + 10, 8 + 12, 2, 12));
  // sizeThatFits at the view's width gives the same height as the content size.
  EXPECT_EQ(view_->sizeThatFits({300, 0}).height, 24 + 16);
}

// Each reloadInputViews is counted. The global menu is emptied afterwards so other tests start
// without the spoiler item.
TEST_F(TextViewTest, InputViewsAndMenuItems) {
  auto keyboard = Make<View>();
  view_->setInputView(keyboard);
  view_->reloadInputViews();
  EXPECT_EQ(view_->inputView(), keyboard);
  EXPECT_EQ(view_->inputViewReloads(), 1u);
  MenuController::Shared().setMenuItems({{"Spoiler", "markAsSpoiler:"}});
  EXPECT_EQ(MenuController::Shared().menuItems(), (std::vector<MenuItem>{{"Spoiler", "markAsSpoiler:"}}));
  MenuController::Shared().setMenuItems({});
}

// Uses its own Pasteboard rather than the general one. Types keep the order they were given, and
// GIF bytes come back unchanged. setImage then setString each replace every item and each add one
// to changeCount. A PNG type holding bytes that fail to decode still counts for hasImages but
// yields no image.
TEST(PasteboardTest, TypesKeepTheirOrderAndImagesDecode) {
  Pasteboard board;
  EXPECT_FALSE(board.hasImages());
  EXPECT_FALSE(board.image());

  graphics::Image pixels(3, 2);
  std::string png = *image::EncodePng(pixels);
  // A GIF first: its bytes come back unchanged for its type.
  const std::string gif = std::string("GIF89a") + std::string(8, '\0');
  board.setItems({{std::string(kPasteboardTypeGif), gif}, {std::string(kPasteboardTypePng), png}});
  EXPECT_EQ(board.types(), (std::vector<std::string>{"com.compuserve.gif", "public.png"}));
  EXPECT_EQ(board.dataForType(kPasteboardTypeGif), gif);
  EXPECT_TRUE(board.hasImages());
  EXPECT_FALSE(board.hasStrings());

  uint64_t before = board.changeCount();
  board.setImage(pixels);
  EXPECT_EQ(board.types(), (std::vector<std::string>{"public.png"}));
  ASSERT_TRUE(board.image());
  EXPECT_EQ(board.image()->pixelWidth(), 3);
  board.setString("text");
  EXPECT_EQ(board.string(), "text");
  EXPECT_FALSE(board.hasImages());
  EXPECT_EQ(board.changeCount(), before + 2);

  board.setItems({{std::string(kPasteboardTypePng), "not a png"}});
  EXPECT_TRUE(board.hasImages());
  EXPECT_FALSE(board.image()) << "undecodable data gives no image";
}

class ProgressViewTest : public UiFixture {};

// Progress is clamped to 0..1, with NaN giving 0 and infinity 1. The filled rect is 200 × progress
// wide, e.g. 0.25 gives 50. Fitting a NaN size gives width 0 at the bar's height of 2. The fill
// uses the tint colour until a colour is set.
TEST_F(ProgressViewTest, ProgressIsClampedAndFillsFromTheLeft) {
  auto bar = AddView<ProgressView>(window_, Rect(0, 0, 200, 2));
  struct Case {
    float set, got;
  } cases[] = {{0.25f, 0.25f}, {-1.f, 0.f}, {7.f, 1.f}, {NAN, 0.f}, {INFINITY, 1.f}};
  for (const Case& c : cases) {
    bar->setProgress(c.set, true);
    EXPECT_EQ(bar->progress(), c.got) << c.set;
    EXPECT_EQ(bar->progressRect(), Rect(0, 0, 200 * c.got, 2));
  }
  EXPECT_TRUE(bar->lastChangeAnimated());
  EXPECT_EQ(bar->sizeThatFits({NAN, NAN}), (graphics::Size{0, 2}));
  EXPECT_EQ(bar->shownProgressColor(), bar->tintColor());
  bar->setTrackTintColor(graphics::Color::Black());
  EXPECT_EQ(bar->shownTrackColor(), graphics::Color::Black());
}

// The content view is the first subview and fills the bounds after layout. There is no fill until
// an effect is set, and a dark blur then gives a translucent one. A vibrancy built from that
// effect keeps its dark style but has no fill of its own.
TEST_F(ProgressViewTest, BlurViewHoldsItsContentAndFillsByStyle) {
  auto blur = AddView<VisualEffectView>(window_, Rect(0, 0, 100, 50));
  EXPECT_FALSE(blur->fillColor());
  blur->setEffect(VisualEffect::Blur(BlurStyle::kDark));
  auto vibrancy = Make<VisualEffectView>(VisualEffect::VibrancyFor(*blur->effect()));
  blur->contentView().addSubview(vibrancy);
  blur->layoutIfNeeded();
  EXPECT_EQ(blur->subviews().front().get(), &blur->contentView());
  EXPECT_EQ(blur->contentView().frame(), Rect(0, 0, 100, 50));
  ASSERT_TRUE(blur->fillColor());
  EXPECT_LT(blur->fillColor()->alpha, 1.f);
  EXPECT_FALSE(vibrancy->fillColor());
  EXPECT_EQ(vibrancy->effect()->style, BlurStyle::kDark);
}

}  // namespace
}  // namespace ui
