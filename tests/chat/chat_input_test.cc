// The composer as the script drives it: props and methods through the
// bridge, typing and pasting as the user does them.
#include "chat/composer/chat_input.h"

#include <gtest/gtest.h>

#include "chat/composer/chat_input_manager.h"
#include "platform/foundation/base64.h"
#include "platform/image/codec.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/menu_controller.h"
#include "platform/ui/pasteboard.h"
#include "tests/chat/script_view_fixture.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using foundation::Value;

// A composer 300 points wide, as tag 2, with every event prop.
constexpr char kEvents[] =
    R"("onChangeText": true, "onBeginFocus": true, "onEndBlur": true, "onSelectionChange": true,
       "onChangeContentSize": true, "onPasteImage": true)";

// Each composer is created through the bridge from a JSON prop string. The events the script would
// receive are read back by name and tag.
class ChatInputTest : public ChatScriptViewFixture {
 protected:
  std::shared_ptr<CVNChatInput> Composer(int64_t tag, const std::string& extraProps = "") {
    // The props are assembled as JSON text: the event flags, a 300 x 40 style, then any extra
    // props after a comma. So extraProps must be JSON members without braces.
    std::string props = std::string("{") + kEvents + R"(, "style": {"width": 300, "height": 40})" +
                        (extraProps.empty() ? "" : ", " + extraProps) + "}";
    auto input = Create<CVNChatInput>(tag, "CVNChatInput", props);
    EXPECT_TRUE(input);
    return input;
  }
  std::shared_ptr<CVNChatInputManager> Manager() {
    // The manager module is found on the bridge by name; its input() is the composer created last
    // (see TwoComposers).
    return bridge_->moduleAs<CVNChatInputManager>("CVNChatInputManager");
  }
  void Method(const std::string& method, const std::string& argsJson) {
    // Manager methods take a JSON array whose first element is the composer's tag.
    Call("CVNChatInputManager", method, argsJson);
  }
  size_t EventCount(const std::string& name, int64_t tag = 0) { return Events(name, tag).size(); }
  void TearDown() override {
    // The pasteboard and the menu controller are shared singletons. They are cleared before the
    // base teardown so one test's items never reach the next.
    ui::Pasteboard::General().clear();
    ui::MenuController::Shared().setMenuItems({});
    ChatScriptViewFixture::TearDown();
  }
};

TEST_F(ChatInputTest, CreationSettings) {
  auto input = Composer(2);
  EXPECT_EQ(input->font().size, 15);
  EXPECT_EQ(input->backgroundColor(), graphics::Color::Clear());
  EXPECT_EQ(input->keyboardType(), 9);
  EXPECT_EQ(input->placeholderLabel().superview(), input);
  EXPECT_EQ(input->placeholderLabel().numberOfLines(), 1);
  EXPECT_EQ(input->placeholderLabel().font(), input->font());
  // No placeholder prop was given, so the label starts hidden.
  EXPECT_TRUE(input->placeholderLabel().isHidden());
  EXPECT_EQ(Manager()->input(), input);
}

// Shown exactly while there is placeholder text and no text, also right
// after the "text" prop or "setText" cleared the text.
TEST_F(ChatInputTest, PlaceholderShowsOnlyWithPlaceholderAndNoText) {
  struct Case {
    const char* placeholder;
    const char* text;
    bool shown;
  };
  const Case cases[] = {{"", "", false}, {"", "hi", false}, {"Message #general", "", true},
                        {"Message #general", "hi", false}};
  // Tags start at 11 and count up, so no case collides with the tag 2 composer created after the
  // loop.
  int64_t tag = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.placeholder) + " / " + c.text);
    auto input = Composer(++tag, std::string(R"("placeholder": ")") + c.placeholder + R"(", "text": ")" +
                                     c.text + "\"");
    EXPECT_EQ(input->shouldHidePlaceholder(), !c.shown);
    EXPECT_EQ(input->placeholderLabel().isHidden(), !c.shown);
    if (c.shown) {
      graphics::Rect bounds = input->bounds();
      // The visible label covers the bounds shifted right by 5 points, with width and height
      // unchanged, and is the first subview.
      EXPECT_EQ(input->placeholderLabel().frame(),
                graphics::Rect(bounds.minX() + 5, bounds.minY(), bounds.width(), bounds.height()));
      EXPECT_EQ(input->subviews().front().get(), &input->placeholderLabel());
    }
  }

  auto input = Composer(2, R"("placeholder": "Message", "text": "draft")");
  EXPECT_TRUE(input->placeholderLabel().isHidden());
  Ui("updateView", R"([2, "CVNChatInput", {"text": ""}])");
  // Clearing the text through the prop or through setText shows the label again at once, without
  // any typing.
  EXPECT_FALSE(input->placeholderLabel().isHidden());
  Method("setText", R"([2, "again", 0])");
  EXPECT_TRUE(input->placeholderLabel().isHidden());
  Method("setText", R"([2, "", 0])");
  EXPECT_FALSE(input->placeholderLabel().isHidden());
}

TEST_F(ChatInputTest, TypingSendsChangeTextButSettingTheTextDoesNot) {
  auto input = Composer(2, R"("text": "hello")");
  // Setting the text it already has sends no event, and neither does the initial "text" prop.
  // Waiting for two events and getting exactly two shows that only the typing produced them.
  Method("setText", R"([2, "hello", 0])");
  EXPECT_EQ(input->text(), "hello");
  input->becomeFirstResponder();
  input->insertText(" world");
  input->deleteBackward();
  std::vector<Value> changes = WaitForEvents("onChangeText", 2);
  ASSERT_EQ(changes.size(), 2u);
  // " world" is appended to "hello", giving "hello world", and the backspace gives "hello worl".
  // Each body carries the text and target 2.
  EXPECT_EQ(changes[0], foundation::MakeDictionary({{"text", "hello world"}, {"target", 2}}));
  EXPECT_EQ(changes[1]["text"], Value("hello worl"));
}

// The composer grows with its text up to 100 points; the event reports the
// whole content, on every layout pass.
TEST_F(ChatInputTest, HeightStopsAt100WhileTheFullContentSizeIsReported) {
  auto input = Composer(2);
  double oneLine = input->contentSize().height;
  EXPECT_EQ(input->frame().height(), oneLine);
  EXPECT_LT(oneLine, 100);

  std::string longText;
  // Forty copies of a 25-character phrase make 1000 characters, enough lines at 300 points wide to
  // pass 100 points.
  for (int i = 0; i < 40; ++i) longText += "many words on many lines ";
  Method("setText", "[2, \"" + longText + "\", 0]");
  input->layoutIfNeeded();
  double full = input->contentSize().height;
  EXPECT_GT(full, 100);
  // The frame height stops at 100 while contentSize keeps the full height; the event reports that
  // full height and the 300 width.
  EXPECT_EQ(input->frame().height(), 100);
  EXPECT_EQ(input->frame().width(), 300);
  std::vector<Value> sizes = WaitForEvents("onChangeContentSize", 1);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back()["height"].toDouble(), full);
  EXPECT_EQ(sizes.back()["width"].toDouble(), 300);

  // Every pass reports, changed or not.
  size_t before = Events("onChangeContentSize").size();
  input->setNeedsLayout();
  input->layoutIfNeeded();
  // A layout pass with no size change still adds exactly one event.
  EXPECT_EQ(WaitForEvents("onChangeContentSize", before + 1).size(), before + 1);
}

TEST_F(ChatInputTest, RefreshFirstResponder) {
  auto input = Composer(2, R"("text": "draft")");
  // Not first responder: only the text comes back.
  auto settled = CallPromise("CVNChatInputManager", "refreshFirstResponder", "[2]");
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->kind, bridge::ScriptDriver::Record::Kind::kResolve);
  EXPECT_EQ(settled->payload, Value("draft"));
  EXPECT_FALSE(input->isFirstResponder());

  // First responder: the keyboard goes and comes back without focus events.
  Method("focus", "[2]");
  ASSERT_TRUE(input->isFirstResponder());
  ASSERT_EQ(WaitForEvents("onBeginFocus", 1).size(), 1u);
  std::vector<std::string> editing;
  foundation::NotificationCenter::Default().addObserver(this, "", [&](const foundation::Notification& n) {
    if (n.name == ui::kTextViewTextDidEndEditingNotification ||
        n.name == ui::kTextViewTextDidBeginEditingNotification) {
      editing.push_back(n.name);
    }
  });
  // While focused, the refresh resigns and refocuses: one end-editing and one begin-editing
  // notification. No onBeginFocus or onEndBlur beyond the first focus reaches the script, and the
  // refreshing flag is clear once the promise settles. The observer has an empty name and filters
  // by name itself.
  settled = CallPromise("CVNChatInputManager", "refreshFirstResponder", "[2]");
  foundation::NotificationCenter::Default().removeObserver(this);
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->payload, Value("draft"));
  EXPECT_EQ(editing.size(), 2u);
  EXPECT_TRUE(input->isFirstResponder());
  EXPECT_FALSE(input->isRefreshingFirstResponder());
  EXPECT_EQ(EventCount("onBeginFocus"), 1u);
  EXPECT_EQ(EventCount("onEndBlur"), 0u);

  // No composer under the tag: the promise rejects instead of hanging.
  auto grid = Create<ui::View>(3, "CVNEmojiPicker", R"({"style": {"height": 100}})");
  ASSERT_TRUE(grid);
  // Tag 99 has no view and tag 3 is a view of another kind. Both reject with code E_NO_VIEW.
  for (const char* tag : {"[99]", "[3]"}) {
    settled = CallPromise("CVNChatInputManager", "refreshFirstResponder", tag);
    ASSERT_TRUE(settled) << tag;
    EXPECT_EQ(settled->kind, bridge::ScriptDriver::Record::Kind::kReject) << tag;
    EXPECT_EQ(settled->payload["code"], Value("E_NO_VIEW")) << tag;
  }
}

// A change to true while editing refreshes the keyboard; whatever the
// keyboard did to the text meanwhile is undone.
TEST_F(ChatInputTest, AutocompleteKeepsTextAndSelection) {
  auto input = Composer(2, R"("text": "hello there")");
  Method("focus", "[2]");
  input->setSelectedRange({2, 3});
  // The system keyboard commits a correction when it comes back.
  foundation::NotificationCenter::Default().addObserver(
      this, ui::kTextViewTextDidBeginEditingNotification, [&](const foundation::Notification&) {
        // Calls the base text view's setText directly, past the composer's own, so the change is
        // not the composer's doing.
        input->ui::TextView::setText("hello thereby");
      });
  // Turning autocomplete on while focused refreshes the keyboard. The composer's text and
  // selection win over the observer's change, and no new onBeginFocus is sent.
  Method("showAutocomplete", "[2, true]");
  foundation::NotificationCenter::Default().removeObserver(this);
  EXPECT_TRUE(input->showAutocomplete());
  EXPECT_EQ(input->text(), "hello there");
  EXPECT_EQ(input->selectedRange(), (text::Range{2, 3}));
  EXPECT_EQ(EventCount("onBeginFocus"), 1u) << "the refresh is silent";

  // The same value again, and a change to false, touch nothing.
  uint64_t reloads = input->inputViewReloads();
  Method("showAutocomplete", "[2, true]");
  Method("showAutocomplete", "[2, false]");
  EXPECT_FALSE(input->showAutocomplete());
  EXPECT_EQ(input->inputViewReloads(), reloads);
  EXPECT_EQ(input->text(), "hello there");
}

TEST_F(ChatInputTest, FocusAndBlur) {
  auto input = Composer(2, R"("text": "ab")");
  // Blur on a composer that is not focused sends no event.
  Method("blur", "[2]");
  EXPECT_EQ(EventCount("onEndBlur"), 0u) << "not first responder";
  Method("focus", "[2]");
  // A second focus while already focused sends no second onBeginFocus. The one body gives the
  // caret at 2, the end of "ab", as both start and end.
  Method("focus", "[2]");
  EXPECT_TRUE(input->isFirstResponder());
  EXPECT_TRUE(ui::KeyboardSimulator::Shared().isVisible());
  std::vector<Value> begins = WaitForEvents("onBeginFocus", 1);
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0], foundation::MakeDictionary({{"start", 2}, {"end", 2}, {"target", 2}}));
  Method("blur", "[2]");
  EXPECT_FALSE(input->isFirstResponder());
  std::vector<Value> ends = WaitForEvents("onEndBlur", 1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], foundation::MakeDictionary({{"text", "ab"}, {"target", 2}}));
  // backspace still deletes the last character after the composer has lost focus.
  Method("backspace", "[2]");
  EXPECT_EQ(input->text(), "a");
}

TEST_F(ChatInputTest, CustomKeyboard) {
  auto input = Composer(2);
  // Nothing to open yet.
  Method("openCustomKeyboard", "[2]");
  EXPECT_FALSE(input->isFirstResponder());
  EXPECT_EQ(input->inputView(), nullptr);
  EXPECT_EQ(input->inputViewReloads(), 0u);

  // The script's child is kept as the keyboard, never shown in the composer.
  Ui("createView", R"([3, "View", 1, {"style": {"height": 216}}])");
  // Adds tag 3 at index 0 under the composer, which keeps it as its custom keyboard instead of
  // showing it as a subview.
  Ui("manageChildren", R"([2, null, null, [3], [0], null])");
  auto keyboard = host_->viewForTag(3);
  ASSERT_TRUE(keyboard);
  EXPECT_EQ(input->customKeyboard(), keyboard);
  EXPECT_EQ(keyboard->superview(), nullptr);

  const auto& handler = input->customKeyboardTouchHandler();
  auto attachedTimes = [&] {
    // Counts the handler among the keyboard's gesture recognizers, so a repeated attachment would
    // show as more than 1.
    return std::count(keyboard->gestureRecognizers().begin(), keyboard->gestureRecognizers().end(), handler);
  };
  Method("openCustomKeyboard", "[2]");
  // Each open reloads the input views, so two opens give 2 reloads. The touch handler is attached
  // only once, and the composer takes focus.
  Method("openCustomKeyboard", "[2]");
  EXPECT_EQ(input->inputView(), keyboard);
  EXPECT_EQ(attachedTimes(), 1);
  EXPECT_TRUE(input->isFirstResponder());
  EXPECT_EQ(input->inputViewReloads(), 2u);

  Method("detachCustomKeyboard", "[2]");
  EXPECT_EQ(input->inputView(), nullptr);
  EXPECT_EQ(attachedTimes(), 0);
  EXPECT_EQ(input->inputViewReloads(), 3u);
  // Detaching removes the input view and the handler and reloads, making 3; a second detach
  // reloads again, making 4.
  Method("detachCustomKeyboard", "[2]");
  EXPECT_EQ(input->inputViewReloads(), 4u) << "reloads even with nothing to detach";

  // Removing the child keeps the keyboard; the system keyboard comes back.
  Method("openCustomKeyboard", "[2]");
  Ui("manageChildren", R"([2, null, null, null, null, [0]])");
  EXPECT_EQ(input->customKeyboard(), keyboard);
  Method("blur", "[2]");
  Method("openSystemKeyboard", "[2]");
  EXPECT_EQ(input->inputView(), nullptr);
  EXPECT_EQ(attachedTimes(), 0);
  EXPECT_TRUE(input->isFirstResponder());
  Method("reloadInputViews", "[2]");
  EXPECT_EQ(input->inputViewReloads(), 7u);
}

TEST_F(ChatInputTest, MarkAsSpoilerWrapsTheSelection) {
  auto input = Composer(2, R"("markAsSpoilerTitle": "Spoiler")");
  // A non-empty title registers one menu item with that title and the spoiler action.
  EXPECT_EQ(ui::MenuController::Shared().menuItems(),
            (std::vector<ui::MenuItem>{{"Spoiler", std::string(kActionMarkAsSpoiler)}}));
  struct Case {
    const char* text;
    text::Range selection;
    const char* marked;
  };
  // U+1F600 is two units.
  const Case cases[] = {{"x abc y", {2, 3}, "x ||abc|| y"},
                        {"a \xF0\x9F\x98\x80 b", {2, 2}, "a ||\xF0\x9F\x98\x80|| b"},
                        {"\xF0\x9F\x98\x80xy", {2, 2}, "\xF0\x9F\x98\x80||xy||"}};
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Method("setText", std::string("[2, \"") + c.text + "\", 0]");
    input->setSelectedRange({0, 0});
    // An empty selection never offers the action.
    EXPECT_FALSE(input->canPerformAction(kActionMarkAsSpoiler)) << "not offered without a selection";
    input->setSelectedRange(c.selection);
    EXPECT_TRUE(input->canPerformAction(kActionMarkAsSpoiler));
    input->markAsSpoiler();
    EXPECT_EQ(input->text(), c.marked);
    // setText sends no event, so the counter grows by one per mark only.
    std::vector<Value> changes = WaitForEvents("onChangeText", ++sent);
    ASSERT_EQ(changes.size(), sent) << "one event per mark";
    EXPECT_EQ(changes.back()["text"], Value(c.marked));
  }

  // Without a title the standard answer stands (never for this action).
  Ui("updateView", R"([2, "CVNChatInput", {"markAsSpoilerTitle": ""}])");
  input->setSelectedRange({0, 2});
  // With the title cleared, the action stays unavailable even with a two-unit selection.
  EXPECT_FALSE(input->canPerformAction(kActionMarkAsSpoiler));
}

graphics::ImagePtr FilledImage(int width, int height, graphics::Color color) {
  auto image = std::make_shared<graphics::Image>(width, height);
  // Every pixel gets one color, so that color's alpha alone decides whether the image has
  // transparency.
  image->fill(color);
  return image;
}

std::string PngOf(const graphics::ImagePtr& image) { return image::EncodePng(*image).value(); }

// The classic 1 x 1 GIF.
const std::string kGif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
                       ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
                       43);

// Images are encoded off the main thread and handed over, never inserted;
// the type names the bytes.
TEST_F(ChatInputTest, PastedImagesGoToTheScriptEncoded) {
  auto input = Composer(2, R"("text": "ab")");
  input->becomeFirstResponder();
  const std::string opaque = PngOf(FilledImage(40, 30, {0.2f, 0.4f, 0.6f, 1}));
  // Same size and color; only the alpha differs, 1 against 0.5, which decides JPEG against PNG
  // below.
  const std::string translucent = PngOf(FilledImage(40, 30, {0.2f, 0.4f, 0.6f, 0.5f}));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;
    const char* type;         // null: no event
    std::string magic;        // the decoded bytes start so (or equal kGif)
    const char* textAfter;
    bool offered;  // paste is in the menu
  };
  // The opaque PNG arrives as JPEG bytes and the translucent one stays PNG. A GIF listed first is
  // passed on byte for byte. Undecodable data sends nothing, and text alone is inserted after
  // "ab". No image ever changes the text.
  const Case cases[] = {
      {"opaque image and text",
       {{std::string(ui::kPasteboardTypePng), opaque}, {std::string(ui::kPasteboardTypeText), "words"}},
       "jpeg", "\xFF\xD8", "ab", true},
      {"image with alpha", {{std::string(ui::kPasteboardTypePng), translucent}}, "png", "\x89PNG", "ab", true},
      {"GIF first", {{std::string(ui::kPasteboardTypeGif), kGif}, {std::string(ui::kPasteboardTypePng), opaque}},
       "gif", kGif, "ab", true},
      {"undecodable image", {{std::string(ui::kPasteboardTypePng), "not a picture"}}, nullptr, "", "ab", false},
      {"text only", {{std::string(ui::kPasteboardTypeText), "!"}}, nullptr, "", "ab!", true},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Pasteboard::General().setItems(c.items);
    if (c.offered) {
      // Only cases marked as offered check the menu; the undecodable case checks nothing here.
      EXPECT_TRUE(input->canPerformAction(ui::kActionPaste));
    }
    input->paste();
    EXPECT_EQ(input->text(), c.textAfter);
    if (!c.type) continue;
    std::vector<Value> pastes = WaitForEvents("onPasteImage", ++sent);
    ASSERT_EQ(pastes.size(), sent);
    const Value& body = pastes.back();
    EXPECT_EQ(body["type"], Value(c.type));
    std::string url = body["url"].toString().value_or("");
    // Decoding skips characters outside the Base64 alphabet, so the CR LF breaks checked below do
    // not stop it.
    std::optional<std::string> bytes = foundation::Base64Decode(url, foundation::Base64Decoding::kIgnoreNonAlphabet);
    ASSERT_TRUE(bytes);
    // The GIF is compared whole, and only its width is checked. The other images are recognized by
    // their leading signature bytes and report the 40 x 30 size.
    if (c.magic == kGif) {
      EXPECT_EQ(*bytes, kGif);
      EXPECT_EQ(body["width"].toDouble(), 1);
    } else {
      EXPECT_EQ(bytes->substr(0, c.magic.size()), c.magic);
      EXPECT_EQ(body["width"].toDouble(), 40);
      EXPECT_EQ(body["height"].toDouble(), 30);
    }
    // Lines of 64 characters, CR LF between them.
    for (size_t at = 0; at < url.size();) {
      size_t end = url.find("\r\n", at);
      if (end == std::string::npos) {
        EXPECT_LE(url.size() - at, 64u);
        break;
      }
      EXPECT_EQ(end - at, 64u);
      at = end + 2;
    }
  }
  // A settled paste list: nothing late.
  RunPending();
  EXPECT_EQ(EventCount("onPasteImage"), sent);
}

// Both composers report their own text and focus; only the newest reports
// selection changes, and only while it is first responder.
TEST_F(ChatInputTest, TwoComposers) {
  auto older = Composer(2);
  auto newer = Composer(3);
  // Creating the second composer makes it the manager's input.
  EXPECT_EQ(Manager()->input(), newer);

  older->becomeFirstResponder();
  older->insertText("old");
  // This selection is set before focus and is not reported, since only the first responder
  // reports.
  newer->setSelectedRange({0, 0});
  // Focusing the newer composer ends editing in the older one, which gives the single onEndBlur on
  // tag 2.
  newer->becomeFirstResponder();
  // "new" plus the two-unit character is 5 units, so the caret lands at 5, the first selection
  // event. {1, 2} ends at 3, and {1, 500} is clamped to end at 5.
  newer->insertText("new\xF0\x9F\x98\x80");
  newer->setSelectedRange({1, 2});
  newer->setSelectedRange({1, 500});  // clamped to the text
  WaitForEvents("onChangeText", 2);
  EXPECT_EQ(Events("onChangeText", 2).at(0)["text"], Value("old"));
  EXPECT_EQ(Events("onChangeText", 3).at(0)["text"], Value("new\xF0\x9F\x98\x80"));
  EXPECT_EQ(Events("onBeginFocus", 2).size(), 1u);
  EXPECT_EQ(Events("onEndBlur", 2).size(), 1u);
  EXPECT_EQ(Events("onBeginFocus", 3).size(), 1u);

  // The older composer sends no selection event even while it is focused, which fits only the
  // newest composer reporting.
  EXPECT_TRUE(Events("onSelectionChange", 2).empty());
  std::vector<Value> selections = Events("onSelectionChange", 3);
  ASSERT_EQ(selections.size(), 3u);  // typing moved the caret, then two selections
  EXPECT_EQ(selections[0]["start"].toUInt64(), 5u);
  EXPECT_EQ(selections[1]["end"].toUInt64(), 3u);
  EXPECT_EQ(selections[2]["start"].toUInt64(), 1u);
  EXPECT_EQ(selections[2]["end"].toUInt64(), 5u);

  newer->resignFirstResponder();
  newer->setSelectedRange({0, 1});
  EXPECT_EQ(Events("onSelectionChange", 3).size(), 3u) << "not while it is not first responder";
}

// Prop kinds: good values land, wrong kinds and removed props give the
// defaults.
TEST_F(ChatInputTest, PropsAndTheirDefaults) {
  // Captures platform log output so the warnings for wrongly typed props can be counted.
  corvane::testing::PlatformLogCapture log;
  auto input = Composer(2, R"("editable": false, "placeholder": "P", "textColor": 4278190335,
                              "placeholderColor": 4294901760, "keyboardAppearance": "dark",
                              "selectionColor": 4278255360)");
  EXPECT_FALSE(input->isEditable());
  EXPECT_EQ(input->placeholderLabel().text(), "P");
  // The integer colors arrive as the colors compared here, and selectionColor sets the tint color.
  EXPECT_EQ(input->textColor(), (graphics::Color{0, 0, 1, 1}));
  EXPECT_EQ(input->placeholderLabel().textColor(), (graphics::Color{1, 0, 0, 1}));
  EXPECT_EQ(input->keyboardAppearance(), ui::KeyboardAppearance::kDark);
  EXPECT_EQ(input->tintColor(), (graphics::Color{0, 1, 0, 1}));

  // "yes", 5 and "red" have the wrong kinds and each logs, hence at least three warnings. "purple"
  // falls back to the default appearance, and a null selectionColor leaves the tint that of the
  // superview.
  Ui("updateView", R"([2, "CVNChatInput", {"editable": "yes", "placeholder": 5, "textColor": "red",
                                           "keyboardAppearance": "purple", "selectionColor": null}])");
  EXPECT_TRUE(input->isEditable());
  EXPECT_EQ(input->placeholderLabel().text(), "");
  EXPECT_EQ(input->textColor(), graphics::Color::Black());
  EXPECT_EQ(input->keyboardAppearance(), ui::KeyboardAppearance::kDefault);
  EXPECT_EQ(input->tintColor(), input->superview()->tintColor());
  EXPECT_GE(log.Count("of CVNChatInputManager is not a"), 3u);
}

}  // namespace
}  // namespace cvn
