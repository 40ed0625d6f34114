#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/ui/application.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/responder.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using graphics::Rect;

// A view that can hold the focus, may refuse to give it up, and counts the
// resignations it was asked for.
class FocusView : public View {
 public:
  bool canBecomeFirstResponder() const override { return true; }
  bool canResignFirstResponder() const override { return !refuses; }
  bool resignFirstResponder() override {
    bool resigned = View::resignFirstResponder();
    if (resigned) ++resigns;
    return resigned;
  }
  std::vector<KeyCommand> keyCommands() const override { return commands; }

  bool refuses = false;
  int resigns = 0;
  std::vector<KeyCommand> commands;
};

class ResponderTest : public UiFixture {};

TEST_F(ResponderTest, BecomingAndResigning) {
  auto first = AddView<FocusView>(window_, Rect(0, 0, 10, 10));
  auto second = AddView<FocusView>(window_, Rect(0, 0, 10, 10));
  auto plain = AddView(window_, Rect(0, 0, 10, 10));
  auto loose = Make<FocusView>();

  EXPECT_FALSE(plain->becomeFirstResponder());
  EXPECT_FALSE(loose->becomeFirstResponder());  // needs a window
  EXPECT_TRUE(first->becomeFirstResponder());
  EXPECT_TRUE(first->isFirstResponder());
  EXPECT_EQ(Application::Shared().firstResponder(), first);

  // The holder resigns for the next one, unless it refuses.
  EXPECT_TRUE(second->becomeFirstResponder());
  EXPECT_EQ(first->resigns, 1);
  second->refuses = true;
  EXPECT_FALSE(first->becomeFirstResponder());
  EXPECT_TRUE(second->isFirstResponder());

  // Leaving the window resigns it whatever it answers.
  second->removeFromSuperview();
  EXPECT_EQ(second->resigns, 1);
  EXPECT_EQ(window_->firstResponder(), nullptr);
  EXPECT_FALSE(second->isFirstResponder());
}

TEST_F(ResponderTest, EndEditing) {
  struct Case {
    const char* name;
    bool refuses;
    bool force;
    bool fromOutside;  // endEditing on a view beside the responder
    bool expectedResult;
    bool expectedStillFirst;
  };
  const Case cases[] = {
      {"resigns", false, false, false, true, false},
      {"refuses without force", true, false, false, false, true},
      {"force resigns a refusing responder", true, true, false, true, false},
      {"a view beside it leaves it alone", false, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = AddView(window_, Rect(0, 0, 100, 100));
    auto beside = AddView(window_, Rect(0, 0, 100, 100));
    auto field = AddView<FocusView>(host, Rect(0, 0, 10, 10));
    ASSERT_TRUE(field->becomeFirstResponder());
    field->refuses = c.refuses;
    View& target = c.fromOutside ? *beside : *host;
    EXPECT_EQ(target.endEditing(c.force), c.expectedResult);
    EXPECT_EQ(field->isFirstResponder(), c.expectedStillFirst);
    if (!c.expectedStillFirst) {
      EXPECT_EQ(field->resigns, 1);  // its own resign ran
    }
    field->refuses = false;
    window_->endEditing(true);
    host->removeFromSuperview();
    beside->removeFromSuperview();
  }
  // Nothing to end: true.
  EXPECT_TRUE(window_->endEditing(false));
}

TEST_F(ResponderTest, KeyCommandsFromTheFirstResponderUp) {
  std::vector<std::string> pressed;
  auto host = AddView<FocusView>(window_, Rect(0, 0, 100, 100));
  auto area = AddView(host, Rect(0, 0, 100, 50));
  auto composer = AddView<FocusView>(area, Rect(0, 0, 100, 20));
  auto record = [&](const std::string& who) {
    return [&pressed, who](const KeyCommand& k) { pressed.push_back(who + ":" + k.input); };
  };
  host->commands = {{"\r", kKeyModifierNone, record("host")},
                    {kKeyInputEscape, kKeyModifierNone, record("host")}};
  composer->commands = {{"\r", kKeyModifierShift, record("composer")}};

  // Without a first responder the search starts at the key window.
  EXPECT_FALSE(Application::Shared().pressKey("\r"));
  ASSERT_TRUE(composer->becomeFirstResponder());

  struct Case {
    const char* input;
    uint32_t modifiers;
    bool handled;
  };
  const Case cases[] = {
      {"\r", kKeyModifierNone, true},           // the host, above the composer
      {kKeyInputEscape, kKeyModifierNone, true},
      {"\r", kKeyModifierShift, true},          // the composer's own, found first
      {"\r", kKeyModifierCommand, false},       // modifiers must match
      {"a", kKeyModifierNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Application::Shared().pressKey(c.input, c.modifiers), c.handled);
  }
  EXPECT_EQ(pressed, (std::vector<std::string>{"host:\r", "host:\x1b", "composer:\r"}));
}

TEST_F(ResponderTest, NilTargetedActionsReachTheFirstResponder) {
  // The "current first responder" pattern: send an action to nobody and see
  // who takes it.
  auto currentFirstResponder = [] {
    Responder* found = nullptr;
    Application::Shared().sendAction([&](Responder& r) { found = &r; });
    return found;
  };
  EXPECT_EQ(currentFirstResponder(), nullptr);
  auto field = AddView<FocusView>(window_, Rect(0, 0, 10, 10));
  field->becomeFirstResponder();
  EXPECT_EQ(currentFirstResponder(), field.get());
  auto other = AddView(window_, Rect(0, 0, 10, 10));
  Responder* got = nullptr;
  EXPECT_TRUE(Application::Shared().sendAction([&](Responder& r) { got = &r; }, other.get()));
  EXPECT_EQ(got, other.get());
  // Another window made key takes the focus question with it.
  auto second = Make<Window>();
  second->makeKeyWindow();
  EXPECT_FALSE(window_->isKeyWindow());
  EXPECT_EQ(currentFirstResponder(), nullptr);
}

TEST_F(ResponderTest, KeyboardSimulatorNotifications) {
  struct Seen {
    std::string name;
    KeyboardInfo info;
  };
  std::vector<Seen> seen;
  auto& center = foundation::NotificationCenter::Default();
  for (auto name : {kKeyboardWillShowNotification, kKeyboardWillHideNotification,
                    kKeyboardWillChangeFrameNotification, kKeyboardDidChangeFrameNotification}) {
    center.addObserver(this, name, [&](const foundation::Notification& n) {
      seen.push_back({n.name, ReadKeyboardUserInfo(n.userInfo)});
    });
  }
  KeyboardSimulator& keyboard = KeyboardSimulator::Shared();
  keyboard.show();
  keyboard.show();  // already up: nothing
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].name, kKeyboardWillChangeFrameNotification);
  EXPECT_EQ(seen[1].name, kKeyboardWillShowNotification);
  EXPECT_EQ(seen[2].name, kKeyboardDidChangeFrameNotification);
  EXPECT_EQ(seen[1].info.beginFrame, Rect(0, 844, 390, 336));
  EXPECT_EQ(seen[1].info.endFrame, Rect(0, 508, 390, 336));
  EXPECT_DOUBLE_EQ(seen[1].info.duration, 0.25);
  EXPECT_EQ(seen[1].info.curve, 7);

  // The keyboard's top edge in a view's coordinates (window rect -> view).
  auto host = AddView(window_, Rect(0, 100, 390, 600));
  Rect inHost = host->convertRectFrom(seen[1].info.endFrame, nullptr);
  EXPECT_DOUBLE_EQ(host->bounds().height() - inHost.minY(), 192);

  seen.clear();
  keyboard.setHeight(400);
  keyboard.setHeight(-1);  // refused
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].info.endFrame, Rect(0, 444, 390, 400));
  seen.clear();
  // A chosen animation goes with the later moves.
  keyboard.setAnimation(0.4, 3);
  keyboard.hide();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].name, kKeyboardWillHideNotification);
  EXPECT_EQ(seen[1].info.endFrame, Rect(0, 844, 390, 400));
  EXPECT_DOUBLE_EQ(seen[1].info.duration, 0.4);
  EXPECT_EQ(seen[1].info.curve, 3);
  center.removeObserver(this);

  // User info from elsewhere: missing or wrong kinds read as zero.
  KeyboardInfo info = ReadKeyboardUserInfo(foundation::MakeDictionary(
      {{std::string(kKeyboardFrameEndUserInfoKey), "tall"},
       {std::string(kKeyboardAnimationDurationUserInfoKey), NAN}}));
  EXPECT_EQ(info.endFrame, Rect());
  EXPECT_EQ(info.duration, 0);
  EXPECT_EQ(ReadKeyboardUserInfo({}).curve, 0);
}

}  // namespace
}  // namespace ui
