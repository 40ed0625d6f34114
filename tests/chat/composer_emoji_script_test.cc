// The composer and the emoji picker driven by real JavaScript: a bundle
// makes both views with function props and calls their managers.
#include <gtest/gtest.h>

#include "chat/composer/chat_input.h"
#include "chat/emoji/emoji_collection_view_cell.h"
#include "chat/emoji/emoji_picker_collection_view.h"
#include "tests/chat/script_view_fixture.h"

namespace cvn {
namespace {

using foundation::Value;

const char kEmojiBundle[] = R"JS(
var R = NativeModules.ChatScriptRecorder;
UIManager.createView(2, 'CVNChatInput', 1, {
  placeholder: 'Message #general',
  style: {height: 40},
  onChangeText: function (e) { R.record({changeText: e.text, target: e.target}); }
});
UIManager.createView(3, 'CVNEmojiPicker', 1, {
  style: {height: 300},
  onSelectEmoji: function (e) { R.record({selectEmoji: e.item, category: e.category, target: e.target}); }
});
UIManager.setChildren(1, [2, 3]);
NativeModules.CVNEmojiPickerManager.updateData(3, [
  {title: 'People', category: 'people',
   emojis: [{useSpriteSheet: true, surrogates: '\ud83d\ude00'}, {useSpriteSheet: true, surrogates: '\ud83d\ude42'}]}
], false);
function refresh(tag) {
  NativeModules.CVNChatInputManager.refreshFirstResponder(tag).then(
    function (text) { R.record({refreshed: text, tag: tag}); },
    function (error) { R.record({rejected: error.code, tag: tag}); });
}
R.record({ready: true});
)JS";

using ComposerEmojiScriptTest = ChatScriptBundleFixture;

TEST_F(ComposerEmojiScriptTest, BundleDrivesTheComposerAndThePicker) {
  RunBundle(kEmojiBundle, "composer.js");
  ASSERT_FALSE(WaitFor("ready").isNull());
  std::shared_ptr<CVNChatInput> input;
  std::shared_ptr<CVNEmojiPickerCollectionView> grid;
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] {
        input = std::dynamic_pointer_cast<CVNChatInput>(host_->viewForTag(2));
        grid = std::dynamic_pointer_cast<CVNEmojiPickerCollectionView>(host_->viewForTag(3));
        return input && grid && grid->numberOfSections() == 1;
      },
      kLimit));
  EXPECT_FALSE(input->placeholderLabel().isHidden());
  EXPECT_EQ(grid->frame(), graphics::Rect(0, 40, 390, 300));

  // Typing reaches the script's function.
  input->becomeFirstResponder();
  input->insertText("hi \xF0\x9F\x98\x80");
  Value typed = WaitFor("changeText");
  EXPECT_EQ(typed["changeText"], Value("hi \xF0\x9F\x98\x80"));
  EXPECT_EQ(typed["target"].toInt64(), 2);
  // The placeholder follows the text at the next layout pass, which the
  // script's record may outrun.
  input->layoutIfNeeded();
  EXPECT_TRUE(input->placeholderLabel().isHidden());

  // So does a tap on an emoji.
  grid->layoutIfNeeded();
  auto cell = std::dynamic_pointer_cast<CVNEmojiCollectionViewCell>(grid->cellForItem({0, 1}));
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->unicodeEmojiLabel().text(), "\xF0\x9F\x99\x82");
  touches_.tap(cell->convertPointTo({16, 16}, nullptr));
  Value selected = WaitFor("selectEmoji");
  EXPECT_EQ(selected, Json(R"({"selectEmoji": 1, "category": "people", "target": 3})"));

  // The refresh resolves with the text, and rejects for a tag without a
  // composer.
  runtime_->evaluate("refresh(2); refresh(77);", "refresh.js");
  Value refreshed = WaitFor("refreshed");
  Value rejected = WaitFor("rejected");
  EXPECT_EQ(refreshed, Json(R"({"refreshed": "hi \ud83d\ude00", "tag": 2})"));
  EXPECT_EQ(rejected, Json(R"({"rejected": "E_NO_VIEW", "tag": 77})"));
  EXPECT_TRUE(input->isFirstResponder());
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

}  // namespace
}  // namespace cvn
