// The chat host view on its own: layout with and without the composer area,
// the keyboard's lift and the table's content adjustment, focus, hardware
// keys, the script-child hooks and teardown.
#include <gtest/gtest.h>

#include "chat/host/chat.h"
#include "chat/host/responder.h"
#include "chat/list/message_view_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"
#include "tests/chat/chat_test_support.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using foundation::Value;
using graphics::EdgeInsets;
using graphics::Point;
using graphics::Rect;

// A keyboard notification's user info, the end frame at `endY` (window
// coordinates) and the platform's curve.
Value KeyboardInfo(double endY, Rect begin = Rect(0, 844, 390, 336)) {
  // The begin frame defaults to a 336-high rectangle starting at y 844, the host's bottom edge, so
  // it is never zero. Tests that need a zero begin frame pass Rect() explicitly. The 0.25 is the
  // duration and 7 the curve that the animation record later reports.
  return ui::KeyboardUserInfo({begin, Rect(0, endY, 390, 336), 0.25, 7});
}

// Takes the focus without bringing up the keyboard (a text view would).
class FocusableView : public ui::View {
 public:
  // Tests that post keyboard notifications by hand focus this view, so the posted notifications
  // are the only keyboard events the host sees.
  bool canBecomeFirstResponder() const override { return true; }
};

// A 390 x 844 host tagged 7 in the key window's root controller.
class CVNChatHostTest : public ChatFixture {
 protected:
  // The tag comes back as "target" in the key command bodies; with tag 0 the host sends nothing.
  static constexpr int64_t kTag = 7;

  CVNChatHostTest() {
    // The root controller is installed in the window before the host joins its view. The layout
    // pass at the end gives the table its frame before any test reads it.
    window_->setRootViewController(root_);
    chat_->setTag(kTag);
    chat_->setFrame({0, 0, 390, 844});
    root_->view()->addSubview(chat_);
    chat_->layoutIfNeeded();
  }
  // Flushes work queued during the test while the fixture's window and controller still exist.
  ~CVNChatHostTest() override { RunPending(); }

  // A child `height` high as the script would insert it.
  std::shared_ptr<ui::View> AddChild(double height = 50) {
    auto child = ui::Make<ui::View>();
    child->setFrame({0, 0, 390, height});
    // Each insertion makes the newest child the host's input. The following layout pass places it
    // at the bottom and shortens the table by its height.
    chat_->insertScriptSubview(child, 0);
    chat_->layoutIfNeeded();
    return child;
  }
  // A focusable view inside `parent`, first responder.
  std::shared_ptr<ui::View> Focus(const std::shared_ptr<ui::View>& parent) {
    auto field = ui::Make<FocusableView>();
    field->setFrame({4, 4, 300, 40});
    parent->addSubview(field);
    // A failed focus is recorded as a test failure, but the view is still returned.
    EXPECT_TRUE(field->becomeFirstResponder());
    return field;
  }
  ui::TableView& table() { return *chat_->tableView(); }
  CVNMessageViewController& list() { return *chat_->messagesController(); }
  void Post(std::string_view name, Value userInfo) {
    foundation::NotificationCenter::Default().post(name, Value(), std::move(userInfo));
  }

  std::shared_ptr<ui::ViewController> root_ = ui::Make<ui::ViewController>();
  std::shared_ptr<CVNChat> chat_ = CVNChat::initWithEventDispatcher({});
};

TEST_F(CVNChatHostTest, CreationAndLayoutWithoutAChild) {
  EXPECT_TRUE(chat_->canBecomeFirstResponder());
  EXPECT_TRUE(chat_->isValid());
  EXPECT_FALSE(chat_->keyboardOpen());
  EXPECT_EQ(chat_->bottomToSuperview(), 0);
  EXPECT_EQ(chat_->tableView(), list().tableView());
  EXPECT_EQ(table().superview(), chat_);
  // Without a child the table fills the whole host.
  EXPECT_EQ(table().frame(), chat_->bounds());

  // The keyboard moves no inset while there is no child, whatever it lifts.
  ASSERT_TRUE(chat_->becomeFirstResponder());
  // The insets and offset are captured before the keyboard appears. The comparisons below then
  // show that showing and hiding it leaves them exactly as they were.
  const EdgeInsets insets = table().contentInset();
  const Point offset = table().contentOffset();
  ui::KeyboardSimulator::Shared().show();
  EXPECT_TRUE(chat_->keyboardOpen());
  // The lift reads 336, the simulator keyboard's height, yet the table keeps the host's bounds.
  EXPECT_EQ(chat_->bottomToSuperview(), 336);
  EXPECT_EQ(table().frame(), chat_->bounds());
  EXPECT_EQ(table().contentInset(), insets);
  EXPECT_EQ(table().scrollIndicatorInsets(), EdgeInsets());
  EXPECT_EQ(table().contentOffset(), offset);
  ui::KeyboardSimulator::Shared().hide();
  EXPECT_FALSE(chat_->keyboardOpen());
  EXPECT_EQ(table().frame(), chat_->bounds());
  EXPECT_EQ(table().contentInset(), insets);
}

TEST_F(CVNChatHostTest, TheChildSitsUnderTheTableAndRidesOnTheKeyboard) {
  auto child = AddChild(50);
  EXPECT_EQ(chat_->input(), child);
  // With a 50-high child the table takes 844 - 50 = 794, and the child sits at y 794 below it.
  EXPECT_EQ(table().frame(), Rect(0, 0, 390, 794));
  EXPECT_EQ(child->frame(), Rect(0, 794, 390, 50));

  // Overlap 300 from lift 0.
  const EdgeInsets before = table().contentInset();  // the plain list's 28 at the end
  const Point offset = table().contentOffset();
  ui::ClearRecordedViewAnimations();
  // An end y of 544 against the host's bottom at 844 gives an overlap of 300 from lift 0, so the
  // lift becomes 300. The child moves to 794 - 300 = 494, and the bottom inset grows by exactly
  // 300 on top of the list's own.
  chat_->layoutAnimation(KeyboardInfo(544));
  EXPECT_EQ(chat_->bottomToSuperview(), 300);
  EXPECT_EQ(table().frame(), Rect(0, 0, 390, 794));  // never shortened
  EXPECT_EQ(child->frame(), Rect(0, 494, 390, 50));
  EXPECT_EQ(table().contentInset(), (EdgeInsets{before.top, 0, before.bottom + 300, 0}));
  EXPECT_EQ(table().scrollIndicatorInsets(), (EdgeInsets{0, 0, 300, 0}));
  EXPECT_EQ(table().contentOffset(), offset);  // no content beyond the limit

  // One animation with the keyboard's duration and curve.
  std::vector<ui::ViewAnimationRecord> animations = ui::RecordedViewAnimations();
  ASSERT_EQ(animations.size(), 1u);
  EXPECT_EQ(animations[0].duration, 0.25);
  EXPECT_EQ(animations[0].delay, 0);
  // The curve 7 from the user info appears shifted left by 16 bits in the animation options; the
  // 0.25 duration passes through unchanged.
  EXPECT_EQ(animations[0].options, uint64_t{7} << 16);
  EXPECT_TRUE(animations[0].changed(*child, "frame"));

  // Overlap -330 from lift 300: the lift stops at 0 and the insets shrink by
  // exactly the old lift.
  chat_->layoutAnimation(KeyboardInfo(874));
  EXPECT_EQ(chat_->bottomToSuperview(), 0);
  EXPECT_EQ(child->frame(), Rect(0, 794, 390, 50));
  EXPECT_EQ(table().contentInset(), before);
  EXPECT_EQ(table().scrollIndicatorInsets(), EdgeInsets());

  // Ordinary layout passes change no inset.
  chat_->layoutAnimation(KeyboardInfo(544));
  chat_->setNeedsLayout();
  chat_->layoutIfNeeded();
  // After lifting by 300 again, a forced layout pass leaves the +300 bottom inset in place, so
  // only keyboard changes move the insets.
  EXPECT_EQ(table().contentInset(), (EdgeInsets{before.top, 0, before.bottom + 300, 0}));
}

TEST_F(CVNChatHostTest, AnInvertedListKeepsTheNewestRowsInView) {
  // In an inverted list the keyboard side is the top of the content. The 300 goes to the top inset
  // and the top indicator inset, and the offset moves up by 300 in the same animation, which shows
  // as a change of the table's bounds.
  list().setInverted(true);
  AddChild(50);
  const EdgeInsets before = table().contentInset();
  const Point offset = table().contentOffset();
  ui::ClearRecordedViewAnimations();
  chat_->layoutAnimation(KeyboardInfo(544));
  // The offset moves with the keyboard.
  ASSERT_EQ(ui::RecordedViewAnimations().size(), 1u);
  EXPECT_TRUE(ui::RecordedViewAnimations()[0].changed(table(), "bounds"));
  EXPECT_EQ(table().contentInset(), (EdgeInsets{before.top + 300, 0, before.bottom, 0}));
  EXPECT_EQ(table().scrollIndicatorInsets(), (EdgeInsets{300, 0, 0, 0}));
  EXPECT_EQ(table().contentOffset(), (Point{offset.x, offset.y - 300}));
}

TEST_F(CVNChatHostTest, ContentAdjustmentClampsTheOffset) {
  AddChild(50);  // the table is 794 high
  struct Case {
    const char* name;
    bool inverted;
    EdgeInsets inset;
    double contentHeight;
    double offsetY;
    double delta;
    EdgeInsets expectedInset;
    double expectedOffsetY;
  };
  const Case cases[] = {
      // limit = 300 + (2000 - 794) = 1506
      {"beyond the limit", false, {}, 2000, 2000, 300, {0, 0, 300, 0}, 1506},
      {"inside the limit", false, {}, 2000, 1000, 300, {0, 0, 300, 0}, 1000},
      // 1000 <= 794 + 300: no clamp although 900 > 506
      {"content not taller than frame + delta", false, {}, 1000, 900, 300, {0, 0, 300, 0}, 900},
      // limit = -300 + (600 - 794) = -494 < -100
      {"limit above the top inset", false, {100, 0, 0, 0}, 600, 0, -300, {100, 0, -300, 0}, -100},
      // inverted: oy' = 1500 - 300 = 1200 > limit 0 + 1206? no; kept
      {"inverted inside the limit", true, {}, 2000, 1500, 300, {300, 0, 0, 0}, 1200},
      // inverted: oy' = 1700 > limit 1206
      {"inverted beyond the limit", true, {}, 2000, 2000, 300, {300, 0, 0, 0}, 1206},
      {"zero delta", false, {0, 0, 28, 0}, 2000, 5000, 0, {0, 0, 28, 0}, 5000},
  };
  // All cases share one table. Each one sets the inversion and resets the insets, indicator
  // insets, content size and offset, so no case depends on the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list().setInverted(c.inverted);
    table().setContentInset(c.inset);
    table().setScrollIndicatorInsets({});
    table().setContentSize({390, c.contentHeight});
    table().setContentOffset({0, c.offsetY});
    // The delta is added to the bottom inset, or the top one when inverted, and to the matching
    // indicator inset, which starts from zero, so the two indicator edges sum to the delta. A zero
    // delta leaves even an offset of 5000 untouched.
    chat_->adjustContentIfNeeded(c.delta);
    EXPECT_EQ(table().contentInset(), c.expectedInset);
    // In "limit above the top inset" the computed limit of -494 is higher up than -100, the
    // negated top inset. The offset lands on -100, so the clamp never goes above the top inset.
    EXPECT_EQ(table().contentOffset(), (Point{0, c.expectedOffsetY}));
    EXPECT_EQ(table().scrollIndicatorInsets().top + table().scrollIndicatorInsets().bottom, c.delta);
  }
}

TEST_F(CVNChatHostTest, KeyboardNotificationsRelayoutOnlyWhenTheyShould) {
  auto child = AddChild(50);
  auto field = Focus(child);
  auto malformed = [] {
    // The end frame is replaced with a dictionary whose y is a string, so it cannot be read as a
    // frame.
    Value info = KeyboardInfo(544);
    info.dictionary()->set(ui::kKeyboardFrameEndUserInfoKey, foundation::MakeDictionary({{"x", 0}, {"y", "544"}}));
    return info;
  };
  auto withoutEnd = [] {
    Value info = KeyboardInfo(544);
    info.dictionary()->remove(ui::kKeyboardFrameEndUserInfoKey);
    return info;
  };
  auto withoutBegin = [] {
    Value info = KeyboardInfo(544);
    info.dictionary()->remove(ui::kKeyboardFrameBeginUserInfoKey);
    return info;
  };
  struct Case {
    const char* name;
    std::string_view notification;
    Value userInfo;
    bool focused;
    double lift;
  };
  // The expectations encode the rules. A will-change relayout needs focus inside the host and a
  // readable, nonzero end frame. A did-change relayout needs focus inside and a zero begin frame,
  // so the default begin at y 844 lifts nothing. Will-show never moves the child.
  const Case cases[] = {
      {"will change", ui::kKeyboardWillChangeFrameNotification, KeyboardInfo(544), true, 300},
      {"will change, focus elsewhere", ui::kKeyboardWillChangeFrameNotification, KeyboardInfo(544), false, 0},
      {"will change to a zero frame", ui::kKeyboardWillChangeFrameNotification, ui::KeyboardUserInfo({}), true, 0},
      {"will change, malformed end", ui::kKeyboardWillChangeFrameNotification, malformed(), true, 0},
      {"will change, no end", ui::kKeyboardWillChangeFrameNotification, withoutEnd(), true, 0},
      {"did change from a zero frame", ui::kKeyboardDidChangeFrameNotification, KeyboardInfo(544, Rect()), true, 300},
      {"did change from a frame", ui::kKeyboardDidChangeFrameNotification, KeyboardInfo(544), true, 0},
      {"did change, no begin", ui::kKeyboardDidChangeFrameNotification, withoutBegin(), true, 0},
      {"did change, focus elsewhere", ui::kKeyboardDidChangeFrameNotification, KeyboardInfo(544, Rect()), false, 0},
      {"will show", ui::kKeyboardWillShowNotification, KeyboardInfo(544), true, 0},
  };
  // This view sits in the window outside the host; focusing it takes focus away from the child's
  // field for the "focus elsewhere" cases.
  auto outside = ui::Make<FocusableView>();
  window_->addSubview(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.focused ? field->becomeFirstResponder() : outside->becomeFirstResponder());
    Post(c.notification, c.userInfo);
    EXPECT_EQ(chat_->bottomToSuperview(), c.lift);
    EXPECT_EQ(child->frame(), Rect(0, 794 - c.lift, 390, 50));
    // Back to where it was.
    chat_->layoutAnimation(KeyboardInfo(844 + c.lift));
    ASSERT_EQ(chat_->bottomToSuperview(), 0);
  }

  // keyboardOpen follows will-show and will-hide only.
  Post(ui::kKeyboardWillShowNotification, Value());
  EXPECT_TRUE(chat_->keyboardOpen());
  Post(ui::kKeyboardDidChangeFrameNotification, KeyboardInfo(844, Rect()));
  Post(ui::kKeyboardWillChangeFrameNotification, KeyboardInfo(844));
  EXPECT_TRUE(chat_->keyboardOpen());
  Post(ui::kKeyboardWillHideNotification, Value());
  EXPECT_FALSE(chat_->keyboardOpen());
}

// A text field in the composer area brings the keyboard and takes it away
// when editing ends (a tap on the table ends it by force): the area comes
// back down and the insets shrink back.
TEST_F(CVNChatHostTest, EndingEditingInTheComposerLowersItAgain) {
  list().setInverted(true);
  auto child = AddChild(50);
  auto field = ui::Make<ui::TextView>();
  field->setFrame({4, 4, 300, 40});
  child->addSubview(field);
  const EdgeInsets before = table().contentInset();
  const Point offset = table().contentOffset();
  // The simulator keyboard is 300 high, so focusing the text view shows it and lifts the area by
  // 300. Because the list is inverted, it takes the 300 at the top.
  ui::KeyboardSimulator::Shared().setHeight(300);
  ASSERT_TRUE(field->becomeFirstResponder());
  EXPECT_EQ(chat_->bottomToSuperview(), 300);
  EXPECT_EQ(table().contentInset().top, before.top + 300);

  // Resigning the text view hides the simulator keyboard. The host then reports closed, the child
  // returns to y 794, and the insets and offset match the values captured before.
  window_->endEditing(true);
  EXPECT_FALSE(ui::KeyboardSimulator::Shared().isVisible());
  EXPECT_FALSE(chat_->keyboardOpen());
  EXPECT_EQ(chat_->bottomToSuperview(), 0);
  EXPECT_EQ(child->frame(), Rect(0, 794, 390, 50));
  EXPECT_EQ(table().contentInset(), before);
  EXPECT_EQ(table().contentOffset(), offset);
}

TEST_F(CVNChatHostTest, FocusIsTheHostOrAResponderDeepInTheChild) {
  // With no first responder anywhere the answer is false.
  EXPECT_FALSE(chat_->isOrhasCurrentResponder());  // nobody
  ASSERT_TRUE(chat_->becomeFirstResponder());
  EXPECT_EQ(currentFirstResponder().get(), chat_.get());
  EXPECT_TRUE(chat_->isOrhasCurrentResponder());  // the host, no child

  auto outside = ui::Make<ui::TextView>();
  window_->addSubview(outside);
  ASSERT_TRUE(outside->becomeFirstResponder());
  EXPECT_FALSE(chat_->isOrhasCurrentResponder());  // no child

  auto child = AddChild(50);
  // The field is two levels below the child, so the check follows the first responder through
  // nested views, not just direct subviews.
  auto middle = AddView(child, {0, 0, 390, 50});
  auto field = AddView<ui::TextView>(middle, {4, 4, 300, 40});
  ASSERT_TRUE(field->becomeFirstResponder());
  EXPECT_EQ(currentFirstResponder().get(), field.get());
  EXPECT_TRUE(chat_->isOrhasCurrentResponder());
  ASSERT_TRUE(outside->becomeFirstResponder());
  EXPECT_FALSE(chat_->isOrhasCurrentResponder());
  // Resigning the outside view leaves the window with no first responder at all.
  outside->resignFirstResponder();
  EXPECT_EQ(currentFirstResponder(), nullptr);
}

TEST_F(CVNChatHostTest, ReturnAndEscapeGoToTheScript) {
  auto commands = chat_->keyCommands();
  // Exactly two commands, Return then Escape, both without modifiers.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].input, "\r");
  EXPECT_EQ(commands[1].input, ui::kKeyInputEscape);
  EXPECT_EQ(commands[0].modifiers, ui::kKeyModifierNone);
  EXPECT_EQ(commands[1].modifiers, ui::kKeyModifierNone);

  std::vector<Value> sent;
  chat_->onPressKey = [&](Value body) { sent.push_back(std::move(body)); };
  auto field = Focus(AddChild(50));
  // These presses happen while a field inside the host's child is focused. Return and Escape
  // report handled; Shift-Return matches no command, reports unhandled and sends nothing, so only
  // two bodies arrive.
  EXPECT_TRUE(ui::Application::Shared().pressKey("\r"));
  EXPECT_TRUE(ui::Application::Shared().pressKey(ui::kKeyInputEscape));
  EXPECT_FALSE(ui::Application::Shared().pressKey("\r", ui::kKeyModifierShift));
  ASSERT_EQ(sent.size(), 2u);
  // Each body carries the host's tag as target and the key's input; the Escape input appears
  // JSON-escaped.
  EXPECT_EQ(sent[0], Json(R"({"target": 7, "keyCommand": "\r"})"));
  EXPECT_EQ(sent[1], Json(R"({"target": 7, "keyCommand": "\u001b"})"));

  // Without a tag, or without a handler, nothing goes.
  chat_->setTag(0);
  ui::Application::Shared().pressKey("\r");
  chat_->setTag(kTag);
  chat_->onPressKey = nullptr;
  ui::Application::Shared().pressKey("\r");
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(CVNChatHostTest, ScriptChildrenAndBatches) {
  // Each insertion and each removal requests one display; the count is checked relative to its
  // starting value.
  uint64_t displays = chat_->displayRequestCount();
  auto first = AddChild(50);
  EXPECT_EQ(chat_->displayRequestCount(), ++displays);
  auto second = AddChild(80);
  EXPECT_EQ(chat_->displayRequestCount(), ++displays);
  // The second replaces the first as the child without removing it.
  EXPECT_EQ(chat_->input(), second);
  EXPECT_EQ(first->superview(), chat_);
  // The table sizes to the newest child, 844 - 80 = 764, even though the first child is still a
  // subview.
  EXPECT_EQ(table().frame(), Rect(0, 0, 390, 764));
  // The child removed here is not the input, yet the input is still cleared. After the next layout
  // the table fills the bounds again.
  chat_->removeScriptSubview(*first);
  EXPECT_EQ(chat_->input(), nullptr);  // any removal clears it
  EXPECT_EQ(first->superview(), nullptr);
  EXPECT_EQ(chat_->displayRequestCount(), ++displays);
  chat_->layoutIfNeeded();
  EXPECT_EQ(table().frame(), chat_->bounds());

  // Every batch attaches the list to the closest controller; once.
  EXPECT_EQ(list().parent(), nullptr);
  chat_->didFinishScriptBatch();
  // The second batch does not add the list again, so root ends with one child.
  chat_->didFinishScriptBatch();
  EXPECT_EQ(list().parent(), root_);
  EXPECT_EQ(root_->children().size(), 1u);
  EXPECT_TRUE(list().isAppeared());
}

TEST_F(CVNChatHostTest, KeyboardNotificationsAfterTheHostDiedTouchNothing) {
  auto field = Focus(AddChild(50));
  // The batch attaches the list to root first, so the teardown below has a parent for it to leave.
  chat_->didFinishScriptBatch();
  std::weak_ptr<CVNMessageViewController> list = chat_->messagesController();
  std::weak_ptr<CVNChat> weak = chat_;
  // Removing the host and dropping the last strong reference destroys it. The weak pointers
  // confirm that the host and its list controller are both gone.
  chat_->removeFromSuperview();
  chat_.reset();
  ASSERT_TRUE(weak.expired());
  // The controller left its parent with the host.
  EXPECT_TRUE(root_->children().empty());
  EXPECT_TRUE(list.expired());
  // The show, the hide and the posted frame notifications have no live host to reach. The zero
  // begin frame would otherwise trigger a did-change relayout. The test expects nothing here
  // beyond these calls completing.
  ui::KeyboardSimulator::Shared().show();
  ui::KeyboardSimulator::Shared().hide();
  for (std::string_view name : {ui::kKeyboardWillChangeFrameNotification, ui::kKeyboardDidChangeFrameNotification}) {
    Post(name, KeyboardInfo(544, Rect()));
  }
}

}  // namespace
}  // namespace cvn
