// The blocked-messages row: the collapsed box, revealed messages with their
// long press and links, reuse, and the button.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat/cells/blocked_message_cell.h"
#include "chat/cells/message_cell.h"
#include "chat/cells/system_message_cell.h"
#include "chat/host/chat.h"
#include "chat/images/chat_assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/script/converters.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using foundation::Value;
using namespace std::chrono_literals;

// Table width used for sizing and placement throughout.
constexpr double kWidth = 320;

// A row element whose message "content" is rendered from its node list.
Value Element(const std::string& json) {
  // Cells take message content as an attributed string, so the node list is rendered here first. A
  // non-dictionary message is left as it is.
  Value element = Json(json);
  Value message = element["message"];
  if (message.isDictionary()) {
    message.dictionary()->set("content", Value(std::make_shared<text::AttributedString>(
                                             CVNChat::attributedStringWithContent(message["content"], {}))));
  }
  return element;
}

// Base row for the cell's model. Each caller sets the revealed flag and its own list of elements.
Value BlockedRow(bool revealed, std::vector<Value> elements = {}) {
  Value row = Json(R"({"text":"2 blocked messages","color":4294901760,"borderColor":4278255360,
                       "backgroundColor":4278190335,"button":{"action":{"reveal":"g1"}}})");
  row.dictionary()->set("revealed", revealed);
  row.dictionary()->set("content", Value(std::make_shared<foundation::Array>(std::move(elements))));
  return row;
}

// Ordinary message with both ids and a link. kSystem has type 1 and no ids, and kSecond is a plain
// message with other ids.
const char* kFirst = R"({"canAddNewReactions":true,"message":{"type":0,"id":"m1","channelId":"c1",
    "username":"Blocked","avatarURL":"https://cdn.example/b.png","timestamp":"Today",
    "content":[{"type":"text","content":"first "},{"type":"link","target":"https://a.example",
                "content":[{"type":"text","content":"link"}]}]}})";
const char* kSystem = R"({"message":{"type":1,"content":[{"type":"text","content":"Someone joined."}]}})";
const char* kSecond = R"({"message":{"type":0,"id":"m2","channelId":"c2",
    "content":[{"type":"text","content":"second"}]}})";

class BlockedMessageCellTest : public ChatFixture {
 protected:
  BlockedMessageCellTest() { RegisterChatAssets(); }

  // Sizes at width 320, then adds the cell to the window and lays it out, so window coordinates
  // for touches are valid.
  void Place() {
    const graphics::Size size = cell_->sizeThatFits({kWidth, 0});
    cell_->setFrame({0, 0, size.width, size.height});
    window_->addSubview(cell_);
    window_->layoutIfNeeded();
  }
  // Holds a finger on `view`'s centre past the long press and lifts it.
  void LongPress(const ui::View& view) {
    const graphics::Rect rect = InWindow(view);
    touches_.down({rect.midX(), rect.midY()});
    touches_.wait(900ms);
    touches_.up();
  }

  std::shared_ptr<CVNBlockedMessageTableViewCell> cell_ = CVNTableViewCell::init<CVNBlockedMessageTableViewCell>();
};

// When collapsed, the message column is hidden and kept out of layout, so the row is 12 + 26 = 38
// points tall. The box is inset 9 on each side, giving 320 − 18 = 302 points wide.
TEST_F(BlockedMessageCellTest, CollapsedBoxHoldsOnlyTheButton) {
  cell_->setModel(BlockedRow(false));
  EXPECT_TRUE(cell_->messages()->isHidden());
  EXPECT_FALSE(cell_->messages()->flexLayout().isIncludedInLayout());
  const ui::Layer& box = cell_->body()->layer();
  EXPECT_EQ(box.cornerRadius(), 3);
  EXPECT_EQ(box.borderWidth(), 1);
  // Colour numbers go through the script converter, so the expectations use the same conversion as
  // the cell.
  EXPECT_EQ(box.borderColor(), ui::script::ToColor(Value(4278255360.0)));
  EXPECT_EQ(cell_->body()->backgroundColor(), ui::script::ToColor(Value(4278190335.0)));

  const CVNSeparatorButton& button = *cell_->button();
  EXPECT_EQ(button.title(ui::Button::kStateNormal), "2 blocked messages");
  EXPECT_EQ(button.titleColor(ui::Button::kStateNormal), (graphics::Color{1, 0, 0, 1}));
  EXPECT_EQ(button.action(), Json(R"({"reveal":"g1"})"));

  // 12 points above the box plus the 26-point button.
  EXPECT_EQ(cell_->sizeThatFits({kWidth, 0}).height, 12 + 26);
  EXPECT_EQ(cell_->body()->frame(), (graphics::Rect{9, 12, kWidth - 18, 26}));
  EXPECT_EQ(cell_->button()->frame(), (graphics::Rect{0, 0, kWidth - 18, 26}));
}

// An absent, null, string or empty button still shows the row's text and colour, with a null
// action. With a real button, the cell leaves the dictionary unchanged and holds the very same
// action value.
TEST_F(BlockedMessageCellTest, ButtonWithoutADictionaryStillTakesTheRowTitle) {
  for (const char* button : {"absent", "null", "\"reveal\"", "{}"}) {
    SCOPED_TRACE(button);
    Value row = BlockedRow(false);
    if (std::string(button) == "absent") {
      row.dictionary()->remove("button");
    } else {
      row.dictionary()->set("button", Json(button));
    }
    cell_->setModel(row);
    EXPECT_EQ(cell_->button()->title(ui::Button::kStateNormal), "2 blocked messages");
    EXPECT_EQ(cell_->button()->titleColor(ui::Button::kStateNormal), (graphics::Color{1, 0, 0, 1}));
    EXPECT_TRUE(cell_->button()->action().isNull());
  }
  // The row's own button dictionary is left as the script sent it.
  Value row = BlockedRow(false);
  cell_->setModel(row);
  EXPECT_EQ(row["button"], Json(R"({"action":{"reveal":"g1"}})"));
  EXPECT_TRUE(cell_->button()->action().identical(row["button"]["action"]));
}

// Each element becomes an inline cell, and its content view is added in order. A type 1 message
// gets a system cell. Inline message cells keep their content interactive but have their own tap
// and long-press recognizers turned off.
TEST_F(BlockedMessageCellTest, RevealedMessagesInOrderWithTheirOwnLongPress) {
  NotificationSpy spy;
  cell_->setModel(BlockedRow(true, {Element(kFirst), Element(kSystem), Element(kSecond)}));
  EXPECT_FALSE(cell_->messages()->isHidden());
  const auto& views = cell_->messages()->subviews();
  const auto& cells = cell_->inlineCells();
  ASSERT_EQ(views.size(), 3u);
  ASSERT_EQ(cells.size(), 3u);
  const char* classes[] = {"CVNMessageTableViewCell", "CVNSystemMessageTableViewCell", "CVNMessageTableViewCell"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cells[i]->className(), classes[i]);
    EXPECT_EQ(views[i].get(), &cells[i]->contentView());
  }
  auto first = std::static_pointer_cast<CVNMessageTableViewCell>(cells[0]);
  EXPECT_TRUE(first->contentView().isUserInteractionEnabled());
  EXPECT_FALSE(first->tapGestureRecognizer()->isEnabled());
  EXPECT_FALSE(first->longPressGestureRecognizer()->isEnabled());
  // The text and link nodes are joined into one label text.
  EXPECT_EQ(first->contentLabel()->attributedText().utf8(), "first link");

  Place();
  // Column under the button, messages stacked, 5 under the last.
  EXPECT_EQ(cell_->messages()->frame().origin.y, 26);
  EXPECT_EQ(views[1]->frame().origin.y, views[0]->frame().maxY());
  EXPECT_EQ(views[2]->frame().origin.y, views[1]->frame().maxY());
  // The button's 26 points, then the stacked messages, then 5 points below the last one.
  EXPECT_EQ(cell_->body()->frame().size.height, 26 + views[2]->frame().maxY() + 5);

  // The three long presses give four posts: two each for m1 and m2, and none for the system
  // message, which has no recognizer.
  for (size_t i : {0, 1, 2}) LongPress(*views[i]);
  const auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 4u);  // recognition and release, for each ordinary one
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(posted[i].name, "didLongPressMessage");
    EXPECT_EQ(posted[i].object, Json(i < 2 ? R"({"messageId":"m1","channelId":"c1"})"
                                           : R"({"messageId":"m2","channelId":"c2"})"));
  }
  const auto& recognizers = views[0]->gestureRecognizers();
  ASSERT_EQ(recognizers.size(), 1u);
  EXPECT_EQ(recognizers[0]->className(), "CVNBlockedMessageLongPressGestureRecognizer");
  // The recognizer does not cancel touches, so taps still reach the message's links.
  EXPECT_FALSE(recognizers[0]->cancelsTouchesInView());
  EXPECT_TRUE(views[1]->gestureRecognizers().empty());
}

TEST_F(BlockedMessageCellTest, LinkInsideARevealedMessageTaps) {
  NotificationSpy spy;
  cell_->setModel(BlockedRow(true, {Element(kFirst)}));
  Place();
  auto first = std::static_pointer_cast<CVNMessageTableViewCell>(cell_->inlineCells()[0]);
  // Fixed metrics at 15 points: "first " is 5 x 7.5 + 3.75 wide, "link"
  // the next 30 points of the first line.
  const graphics::Rect label = InWindow(*first->contentLabel());
  // The extra 15 is half of the link's 30 points, so the tap lands mid-word at y 6 on the first
  // line.
  touches_.tap({label.origin.x + 41.25 + 15, label.origin.y + 6});
  const auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, "didTapLink");
  EXPECT_EQ(posted[0].object, Json(R"({"url":"https://a.example"})"));
}

// After reuse with a collapsed row, the old inline cells and their views are freed and the height
// is back to 38. Revealing again builds the messages from scratch.
TEST_F(BlockedMessageCellTest, ReuseForACollapsedRowLeavesNoMessageBehind) {
  cell_->setModel(BlockedRow(true, {Element(kFirst), Element(kSecond)}));
  std::weak_ptr<CVNTableViewCell> inlineCell = cell_->inlineCells()[0];
  std::weak_ptr<ui::View> inlineView = cell_->messages()->subviews()[0];
  cell_->prepareForReuse();
  cell_->setModel(BlockedRow(false));
  EXPECT_TRUE(cell_->messages()->subviews().empty());
  EXPECT_TRUE(cell_->inlineCells().empty());
  EXPECT_TRUE(inlineCell.expired());
  EXPECT_TRUE(inlineView.expired());
  EXPECT_EQ(cell_->sizeThatFits({kWidth, 0}).height, 12 + 26);
  // Revealed again: built afresh.
  cell_->prepareForReuse();
  cell_->setModel(BlockedRow(true, {Element(kSecond)}));
  EXPECT_EQ(cell_->messages()->subviews().size(), 1u);
}

// The string element and the null message are skipped, and the message without ids is kept. Its
// long press posts null for both ids.
TEST_F(BlockedMessageCellTest, MalformedElementsAreSkippedAndMissingIdsPostNull) {
  NotificationSpy spy;
  cell_->setModel(BlockedRow(true, {Json("\"x\""), Json(R"({"message":null})"),
                             Element(R"({"message":{"content":[{"type":"text","content":"no ids"}]}})")}));
  ASSERT_EQ(cell_->messages()->subviews().size(), 1u);
  Place();
  LongPress(*cell_->messages()->subviews()[0]);
  const auto posted = spy.posted();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted[0].object, Json(R"({"messageId":null,"channelId":null})"));
}

// Two taps post twice, so the button stays active after the first. Each post carries the button's
// action dictionary.
TEST_F(BlockedMessageCellTest, ButtonTapPostsTheAction) {
  NotificationSpy spy;
  cell_->setModel(BlockedRow(false));
  Place();
  const graphics::Rect button = InWindow(*cell_->button());
  touches_.tap({button.midX(), button.midY()});
  touches_.tap({button.midX(), button.midY()});
  const auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& n : posted) {
    EXPECT_EQ(n.name, "didTapSeparator");
    EXPECT_EQ(n.object, Json(R"({"reveal":"g1"})"));
  }
}

}  // namespace
}  // namespace cvn
