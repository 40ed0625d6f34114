// The chat view driven by real JavaScript: a bundle makes "CVNChat" with
// function props and a composer area, sends rows, and hears taps and keys.
#include <gtest/gtest.h>

#include "chat/cells/message_cell.h"
#include "chat/composer/chat_input.h"
#include "chat/host/chat.h"
#include "chat/list/message_view_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/view_controller.h"
#include "tests/chat/script_view_fixture.h"

namespace cvn {
namespace {

using foundation::Value;

const char kBundle[] = R"JS(
var R = NativeModules.ChatScriptRecorder;
function message(id, content) {
  return {type: 1, message: {type: 0, id: id, content: content, mentioned: false}};
}
UIManager.createView(2, 'CVNChat', 1, {
  style: {flex: 1},
  onTapLink: function (e) { R.record({tapLink: e.data, target: e.target}); },
  onPressKey: function (e) { R.record({pressKey: e.keyCommand, target: e.target}); }
});
UIManager.createView(3, 'View', 1, {style: {height: 50}});
UIManager.createView(4, 'CVNChatInput', 1, {style: {height: 40}, placeholder: 'Message'});
UIManager.setChildren(3, [4]);
UIManager.setChildren(2, [3]);
UIManager.setChildren(1, [2]);
NativeModules.CVNChatManager.updateRows(2, [
  message('m0', 'first'),
  message('m1', [{type: 'text', content: 'see '},
                 {type: 'link', target: 'https://a.example', content: [{type: 'text', content: 'link'}]}]),
  message('m2', 'third')
]);
R.record({ready: true});
)JS";

class ChatManagerScriptTest : public ChatScriptBundleFixture {
 protected:
  ChatManagerScriptTest() { extraModules_.push_back("CVNChatManager"); }
  void SetUp() override {
    // The list appears (and forwards taps) only under a view controller.
    window_->setRootViewController(rootController_);
    ChatScriptBundleFixture::SetUp();
    rootController_->view()->addSubview(root_);
  }
  std::shared_ptr<ui::ViewController> rootController_ = ui::Make<ui::ViewController>();
};

TEST_F(ChatManagerScriptTest, BundleSendsRowsAndHearsTapsAndKeys) {
  RunBundle(kBundle, "chat.js");
  ASSERT_FALSE(WaitFor("ready").isNull());
  std::shared_ptr<CVNChat> chat;
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] {
        chat = std::dynamic_pointer_cast<CVNChat>(host_->viewForTag(2));
        if (!chat) return false;
        const auto& rows = chat->messagesController()->rows();
        return rows && rows->size() == 3 && chat->tableView()->alpha() == 1;
      },
      kLimit));
  // The composer area sits under the table, also after later batches
  // (whose flexbox frames put it back at the top).
  std::shared_ptr<ui::View> area = host_->viewForTag(3);
  EXPECT_EQ(chat->input(), area);
  EXPECT_EQ(area->frame(), graphics::Rect(0, 794, 390, 50));
  EXPECT_EQ(chat->messagesController()->parent(), rootController_);
  runtime_->evaluate("UIManager.updateView(2, 'CVNChat', {style: {flex: 1}, dark: true});", "dark.js");
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return chat->messagesController()->dark(); }, kLimit));
  EXPECT_EQ(area->frame(), graphics::Rect(0, 794, 390, 50));

  // A tap on the link in row 1 reaches the script's handler.
  ui::TableView& table = *chat->tableView();
  table.layoutIfNeeded();
  auto cell = std::dynamic_pointer_cast<CVNMessageTableViewCell>(table.cellForRow({0, 1}));
  ASSERT_TRUE(cell);
  ui::RichLabel& label = *cell->contentLabel();
  label.layoutIfNeeded();
  auto rects = label.currentLayout()->rectsForRange({4, 4});
  ASSERT_FALSE(rects.empty());
  touches_.tap(label.convertPointTo({rects[0].midX(), rects[0].midY()}, nullptr));
  EXPECT_EQ(WaitFor("tapLink"), Json(R"({"tapLink": {"url": "https://a.example"}, "target": 2})"));

  // Return while the composer's text view is first responder.
  auto input = std::dynamic_pointer_cast<CVNChatInput>(host_->viewForTag(4));
  ASSERT_TRUE(input);
  ASSERT_TRUE(input->becomeFirstResponder());
  EXPECT_TRUE(chat->isOrhasCurrentResponder());
  EXPECT_TRUE(ui::Application::Shared().pressKey("\r"));
  EXPECT_EQ(WaitFor("pressKey"), Json(R"({"pressKey": "\r", "target": 2})"));
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

}  // namespace
}  // namespace cvn
