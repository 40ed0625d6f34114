// The message row cells: header, content styling, accessories, highlight,
// jump mode and the tap and long-press notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/theme/colors.h"
#include "chat/cells/message_cell.h"
#include "chat/images/chat_assets.h"
#include "chat/invites/guild_invite_embed_view.h"
#include "chat/views/attachment_view.h"
#include "chat/views/message_jump_info_view.h"
#include "chat/views/thumbnail_view.h"
#include "chat/views/view.h"
#include "platform/text/utf16.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/script/converters.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using foundation::Value;
using namespace std::chrono_literals;

// Attributes holding only a white foreground; the default content uses them, and so does the
// unchanged look in the send-state test.
text::Attributes White() {
  text::Attributes attributes;
  attributes.foregroundColor = graphics::Color::White();
  return attributes;
}

// A message dictionary from JSON with `content` as its rendered "content".
Value Message(const std::string& json, text::AttributedString content = text::AttributedString("hello", White())) {
  // The JSON holds every key except the rendered text.
  Value message = Json(json);
  // JSON has no form for an AttributedString, so it is stored after parsing as a native object
  // under "content", where the cell reads it.
  message.dictionary()->set("content", Value(std::make_shared<text::AttributedString>(std::move(content))));
  return message;
}

// The full set of header keys. In the header table, rows missing some of them show no header.
constexpr const char* kHeader = R"({"id":"m1","channelId":"c1","username":"Ada","avatarURL":"https://cdn.example/a.png",
                                    "timestamp":"Today at 12:00"})";

class MessageCellTest : public ChatFixture {
 protected:
  // Built through CVNTableViewCell::init with the cell type as template argument, the same path
  // the base-cell test uses.
  std::shared_ptr<CVNMessageTableViewCell> cell_ = CVNTableViewCell::init<CVNMessageTableViewCell>();

  // Measuring with height 0 lays the cell out at the given width, so the tests can read subview
  // frames without placing the cell in the window.
  graphics::Size Lay(double width = 320) { return cell_->sizeThatFits({width, 0}); }
  // In the window at its fitting size.
  void Place() {
    const graphics::Size size = Lay();
    cell_->setFrame({0, 0, size.width, size.height});
    window_->addSubview(cell_);
    window_->layoutIfNeeded();
  }
  // Class names of the direct subviews, in order, so the order of the accessories can be checked
  // in one comparison.
  std::vector<std::string> Classes(const ui::View& view) {
    std::vector<std::string> names;
    for (const auto& subview : view.subviews()) names.push_back(subview->className());
    return names;
  }
};

// setMessage skips a message that is the same object as the current one and rebuilds for any other
// object, even an equal one. The top inset shows which context was read: 16 without a separator,
// 12 with one.
TEST_F(MessageCellTest, SameObjectIsSkippedAndAnEqualCopyRebuilds) {
  Value message = Message(kHeader);
  cell_->setMessage(message, Json("{}"));
  Lay();
  EXPECT_EQ(cell_->bodyView()->frame().origin.y, 16);

  // The same object: the new context is not read.
  cell_->setMessage(message, Json(R"({"separatorBefore":true})"));
  Lay();
  EXPECT_EQ(cell_->bodyView()->frame().origin.y, 16);

  // deepCopy gives equal contents in a distinct object, so the identity check no longer matches
  // and the new context takes effect.
  Value copy = message.deepCopy();
  cell_->setMessage(copy, Json(R"({"separatorBefore":true})"));
  Lay();
  EXPECT_EQ(cell_->bodyView()->frame().origin.y, 12);
  // The cell keeps the copy itself, not the earlier message.
  EXPECT_TRUE(cell_->message().identical(copy));
}

// Header rows put the body at 16, or 12 after a separator. Rows without a header put it at 4
// whatever the separator says. The BOT tag shows only when "bot" is true.
TEST_F(MessageCellTest, HeaderTable) {
  struct Case {
    const char* json;
    const char* context;
    bool header;
    double top;
    bool bot;
  } cases[] = {
      {kHeader, "{}", true, 16, false},
      {kHeader, R"({"separatorBefore":true})", true, 12, false},
      {R"({"id":"m1","username":"Ada","bot":true})", R"({"separatorBefore":true})", false, 4, false},
      {R"({"id":"m1","avatarURL":"https://cdn.example/a.png"})", "{}", false, 4, false},
      {R"({"id":"m1","username":"Bot","avatarURL":"x","timestamp":"now","bot":true})", "{}", true, 16, true},
      {R"({"id":"m1","username":"Bot","avatarURL":"x","timestamp":"now","bot":false})", "{}", true, 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    cell_->setMessage(Message(c.json), Json(c.context));
    const graphics::Size size = Lay();
    EXPECT_EQ(cell_->bodyView()->frame().origin.y, c.top);
    EXPECT_EQ(cell_->avatarView()->isHidden(), !c.header);
    // A hidden avatar also leaves the flex layout, so it takes no space in the row.
    EXPECT_EQ(cell_->avatarView()->flexLayout().isIncludedInLayout(), c.header);
    EXPECT_EQ(cell_->headView()->isHidden(), !c.header);
    // Without the avatar the wider margin keeps the text in the same column.
    EXPECT_EQ(cell_->innerView()->frame().origin.x, 8 + 50);
    // The cell is as high as its rows.
    EXPECT_EQ(size.height, cell_->bodyView()->frame().maxY());
    // With a header the body is at least 42 high, to hold the avatar; without one it is at least
    // 2.
    EXPECT_GE(cell_->bodyView()->frame().size.height, c.header ? 42 : 2);
    if (!c.header) continue;
    EXPECT_EQ(cell_->usernameLabel()->text(), Json(c.json)["username"].toString());
    const auto& bot = cell_->botLabel();
    // The tag sits second in the head row, between the name and the time, so the time follows
    // whichever of the two ends last.
    EXPECT_EQ(cell_->headView()->subviews()[1], bot);
    // Spaces pad the tag so its coloured background extends past the letters.
    EXPECT_EQ(bot->text(), " BOT ");
    EXPECT_EQ(bot->isHidden(), !c.bot);
    EXPECT_EQ(bot->flexLayout().isIncludedInLayout(), c.bot);
    const double timeX = cell_->timestampLabel()->frame().origin.x;
    if (c.bot) {
      EXPECT_EQ(bot->backgroundColor(), brandColor());
      // The tag's layer is rasterized.
      EXPECT_TRUE(bot->layer().shouldRasterize());
      EXPECT_NEAR(timeX, bot->frame().maxX() + 3, 0.01);
    } else {
      EXPECT_NEAR(timeX, cell_->usernameLabel()->frame().maxX() + 3, 0.01);
    }
  }
}

// Text measured by Pango (real advances, the 15-pt "…") in a 390-pt row.
class MessageCellPangoTest : public MessageCellTest {
 protected:
  // Measures with Pango and registers the chat assets, so widths come from real glyph advances
  // rather than the fixture's default measure.
  void SetUp() override {
    UsePango();
    RegisterChatAssets();
  }
  // Lays out at 390 points, sizes the cell to fit, then adds it to the window and lays it out.
  void Show(const Value& message) {
    cell_->setMessage(message, Json("{}"));
    const graphics::Size size = Lay(390);
    cell_->setFrame({0, 0, size.width, size.height});
    window_->addSubview(cell_);
    window_->layoutIfNeeded();
  }
};

// A name cut short ends in "…" where its label ends; the BOT tag and the
// time follow it, 3 pt on, as after a whole name.
TEST_F(MessageCellPangoTest, ACutNameLeavesNoGapBeforeTheTag) {
  // A name long enough to be cut in a 390-point row that also holds the tag and the time.
  Show(Message(R"({"id":"m1","username":"Bartholomew Maximilian Fitzgerald","avatarURL":"x",
                   "timestamp":"Today at 12:00","bot":true})"));
  const auto& name = cell_->usernameLabel();
  auto layout = name->currentLayout();
  ASSERT_EQ(layout->lines().size(), 1u);
  ASSERT_TRUE(layout->lines()[0].truncated);
  // The label is as wide as its truncated line ends, within half a point, so no blank is left
  // between the "…" and the tag.
  EXPECT_NEAR(name->frame().size.width, layout->lines()[0].rect.maxX(), 0.5);
  EXPECT_NEAR(cell_->botLabel()->frame().origin.x, name->frame().maxX() + 3, 0.01);
  EXPECT_NEAR(cell_->timestampLabel()->frame().origin.x, cell_->botLabel()->frame().maxX() + 3, 0.01);
  // Measuring the row again keeps it so.
  Lay(390);
  EXPECT_NEAR(cell_->botLabel()->frame().origin.x, name->frame().maxX() + 3, 0.01);
}

// A long file name wraps inside the message's column; the file row never
// reaches past it.
TEST_F(MessageCellPangoTest, AFileRowStaysInsideTheColumn) {
  // One file attachment, with a column width of 390 and the dark look.
  Show(Message(R"({"id":"m1","dark":true,"constrainedWidth":390,"attachments":[{"url":"https://a.example/f",
      "filename":"a_really_long_file_name_that_goes_on_and_on_and_on_forever.tar.gz","size":"1 KB"}]})"));
  ASSERT_EQ(cell_->accessoryViews().size(), 1u);
  const auto& row = cell_->accessoryViews()[0];
  // The attachment's container is narrower than the column by kRowInsets.
  EXPECT_EQ(row->superview()->frame().size.width, 390 - CVNAttachmentView::kRowInsets);
  EXPECT_LE(row->frame().maxX(), row->superview()->bounds().size.width);
  // The row's second subview is the text column; its first subview is the file-name label.
  const auto& column = row->subviews()[1];
  EXPECT_LE(column->frame().maxX(), row->bounds().size.width);
  // The long name wraps onto exactly two lines instead of widening the row.
  EXPECT_EQ(std::dynamic_pointer_cast<ui::Label>(column->subviews()[0])->currentLayout()->lines().size(), 2u);
}

// A letter with the 30 marks it keeps stacks them far above its line: the
// row draws them only inside itself, never over the rows above.
TEST_F(MessageCellPangoTest, APileOfMarksDrawsOnlyInsideItsRow) {
  // A white window, so any pixel that is not white was drawn by the cell.
  window_->setFrame({0, 0, 390, 300});
  window_->setBackgroundColor(graphics::Color::White());
  // One "a" followed by 30 combining acute accents (U+0301), stacked far above the line.
  const std::u16string pile = u"a" + std::u16string(30, 0x0301);
  text::Attributes black;
  black.foregroundColor = graphics::Color::Black();
  Show(Message(R"({"id":"m1"})", text::AttributedString(text::ToUtf8(pile), black)));
  // Moving the row down to y 200 leaves 200 points above it for any marks that spill out.
  const graphics::Rect row(0, 200, cell_->frame().size.width, cell_->frame().size.height);
  cell_->setFrame(row);
  ASSERT_LE(row.maxY(), 300);
  std::string error;
  // Rendered at scale 1, so each pixel centre (x + 0.5, y + 0.5) is a point that can be tested
  // against the row rect.
  std::optional<graphics::Image> image = ui::RenderView(*window_, 1, &error);
  ASSERT_TRUE(image) << error;
  int inside = 0, outside = 0;
  for (int y = 0; y < image->pixelHeight(); ++y) {
    for (int x = 0; x < image->pixelWidth(); ++x) {
      // Compared as a premultiplied pixel, the form the rendered image holds.
      if (image->pixel(x, y) == graphics::PremultipliedPixel(graphics::Color::White())) continue;
      (row.contains({x + 0.5, y + 0.5}) ? inside : outside)++;
    }
  }
  EXPECT_GT(inside, 0);
  EXPECT_EQ(outside, 0);
}

// SEND_FAILED turns a copy of the text red, and a spoiler's hidden look clear and its revealed
// look red. SENDING fades the label to 0.5 alpha. SENT and no state leave the text as it was. The
// message's own content is never changed.
TEST_F(MessageCellTest, SendStatesRestyleACopy) {
  // "ok " then a spoiler whose revealed look is white.
  text::AttributedString content("ok ", White());
  text::Attributes spoiler;
  spoiler.foregroundColor = graphics::Color::Black();
  spoiler.revealed = White();
  content.append("secret", spoiler);
  // A snapshot to compare against, since the cell restyles a copy rather than the message's
  // content.
  const text::AttributedString original = content;

  struct Case {
    const char* state;
    float alpha;
    bool red;
  } cases[] = {{"SEND_FAILED", 1.0f, true}, {"SENDING", 0.5f, false}, {"SENT", 1.0f, false}, {nullptr, 1.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state ? c.state : "none");
    Value message = Message(R"({"id":"m1"})", content);
    if (c.state) message.dictionary()->set("state", c.state);
    cell_->setMessage(message, Json("{}"));
    const auto& label = cell_->contentLabel();
    EXPECT_EQ(label->alpha(), c.alpha);
    const text::AttributedString& shown = label->attributedText();
    if (c.red) {
      EXPECT_EQ(shown.attributesAt(0).foregroundColor, statusRedColor());
      // "ok " covers indices 0 to 2, so index 4 falls inside "secret".
      const text::Attributes& hidden = shown.attributesAt(4);
      EXPECT_EQ(hidden.foregroundColor, graphics::Color::Clear());
      ASSERT_TRUE(hidden.revealed);
      EXPECT_EQ(hidden.revealed->foregroundColor, statusRedColor());
    } else {
      EXPECT_EQ(shown, original);
    }
    // The message keeps its content, nested revealed attributes included.
    EXPECT_EQ(*message["content"].nativeObjectAs<text::AttributedString>(), original);
  }
}

// An empty "edited" value adds nothing. A non-empty one appends " (5 min)" in editedColor at a
// 10-point font. A message without "content" shows empty text.
TEST_F(MessageCellTest, EditedSuffixAndMissingContent) {
  cell_->setMessage(Message(R"({"id":"m1","edited":""})"), Json("{}"));
  EXPECT_EQ(cell_->contentLabel()->attributedText().utf8(), "hello");

  // 4294901760 is 0xFFFF0000 as ARGB, the opaque red the suffix check below expects.
  cell_->setMessage(Message(R"({"id":"m1","edited":"5 min","editedColor":4294901760})"), Json("{}"));
  const text::AttributedString& shown = cell_->contentLabel()->attributedText();
  EXPECT_EQ(shown.utf8(), "hello (5 min)");
  // Index 6 is the "(" after "hello ", the first character of the suffix.
  const text::Attributes& suffix = shown.attributesAt(6);
  EXPECT_EQ(suffix.foregroundColor, (graphics::Color{1, 0, 0, 1}));
  ASSERT_TRUE(suffix.font);
  EXPECT_EQ(suffix.font->size, 10);

  // No rendered content: no text, no crash.
  cell_->setMessage(Json(R"({"id":"m2"})"), Json("{}"));
  EXPECT_EQ(cell_->contentLabel()->attributedText().utf8(), "");
}

// Accessories follow the two leading subviews in this order: invites, gift codes, attachments,
// embeds, the activity invite, then reactions. Null and junk entries add no view.
TEST_F(MessageCellTest, AccessoriesInOrderWithTheirPlaces) {
  Value message = Message(R"({"id":"m1","dark":true,"constrainedWidth":390,
      "invite":[null,{"titleText":"A"},null,7,{"titleText":"B"}],
      "giftCodes":[null,{"titleText":"Gift"},"junk"],
      "attachments":[{"url":"https://a.example/1.png","width":100,"height":50},"junk",
                     {"url":"https://a.example/2.png","width":100,"height":50}],
      "embeds":[{"type":"image","url":"https://e.example/1.png",
                 "image":{"url":"https://e.example/1.png","width":100,"height":50}}],
      "activityInviteEmbed":{"isListening":false},
      "reactions":[{"emoji":{"name":"x"},"count":2,"me":true}]})");
  cell_->setMessage(message, Json(R"({"canAddNewReactions":true})"));
  Lay(390);
  const auto& inner = *cell_->innerView();
  // The two leading UIViews are the rows before the accessories; the margin check below measures
  // the first accessory against the second of them.
  EXPECT_EQ(Classes(inner),
            (std::vector<std::string>{"UIView", "UIView", "CVNGuildInviteEmbedView", "CVNGuildInviteEmbedView",
                                      "CVNGiftCodeEmbedView", "CVNAttachmentView", "CVNAttachmentView", "CVNEmbedView",
                                      "CVNActivityInviteView", "CVNReactionsView"}));
  // Eight accessories: the ten subviews minus the two leading ones.
  ASSERT_EQ(cell_->accessoryViews().size(), 8u);
  EXPECT_EQ(cell_->accessoryViews()[0], inner.subviews()[2]);

  // Invites count the entries before them that are not null; media keep
  // their place in the array (the script looks the item up by it).
  auto invite = [&](size_t i) { return std::dynamic_pointer_cast<CVNGuildInviteEmbedView>(inner.subviews()[i]); };
  // Invite array [null, A, null, 7, B]: A has no non-null entries before it, so its index is 0. B
  // has A and 7 before it, so its index is 2.
  EXPECT_EQ(invite(2)->index(), 0u);
  EXPECT_EQ(invite(3)->index(), 2u);
  EXPECT_EQ(invite(2)->messageId(), "m1");
  auto context = [&](size_t i) { return getSubviewWithClass<CVNThumbnailView>(*inner.subviews()[i])->context(); };
  // The attachment's context copies the message id, "dark" and "constrainedWidth", and adds the
  // type and the array position.
  EXPECT_EQ(context(5), Json(R"({"id":"m1","type":"attachment","index":0,"dark":true,"constrainedWidth":390})"));
  // "junk" holds position 1, so the second image keeps index 2.
  EXPECT_EQ(context(6)["index"], Value(2));
  EXPECT_EQ(context(7)["type"], Value("embed"));
  EXPECT_EQ(context(7)["index"], Value(0));

  // Margin top 5 under the text.
  EXPECT_NEAR(inner.subviews()[2]->frame().origin.y, inner.subviews()[1]->frame().maxY() + 5, 0.01);

  // The next message removes them; empty reactions add none.
  cell_->setMessage(Message(R"({"id":"m2","reactions":[]})"), Json("{}"));
  // Only the two leading rows remain, and an empty reactions array adds no view.
  EXPECT_EQ(inner.subviews().size(), 2u);
  EXPECT_TRUE(cell_->accessoryViews().empty());
}

// A mention shows a yellow background at 0.2 alpha with a solid yellow border. Editing shows
// highlightColor instead, with no border, even when the message is also a mention.
TEST_F(MessageCellTest, HighlightTable) {
  const Value highlight = Value(4278255360.0);  // opaque green
  struct Case {
    const char* json;
    bool shown;
    std::optional<graphics::Color> background;
    bool border;
  } cases[] = {
      {R"({"id":"m"})", false, std::nullopt, false},
      {R"({"id":"m","mentioned":true})", true, statusYellowColor().withAlpha(0.2f), true},
      {R"({"id":"m","isEditing":true,"highlightColor":4278255360})", true, ui::script::ToColor(highlight), false},
      {R"({"id":"m","isEditing":true,"mentioned":true,"highlightColor":4278255360})", true,
       ui::script::ToColor(highlight), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    cell_->setMessage(Message(c.json), Json("{}"));
    // The background shows only for a mention or an edit.
    EXPECT_EQ(!cell_->contentBackground()->isHidden(), c.shown);
    if (!c.shown) continue;
    EXPECT_EQ(cell_->contentBackground()->backgroundColor(), c.background);
    EXPECT_EQ(!cell_->contentBorder()->isHidden(), c.border);
    if (c.border) {
      EXPECT_EQ(cell_->contentBorder()->backgroundColor(), statusYellowColor());
    }
  }
  // The highlight spans the text and 4 points either side.
  cell_->setMessage(Message(R"({"id":"m","mentioned":true})"), Json("{}"));
  Lay();
  const graphics::Rect label = cell_->contentLabel()->frame();
  const graphics::Rect background = cell_->contentBackground()->frame();
  // The highlight starts 4 points left of the text and is 8 points wider than it.
  EXPECT_EQ(background.origin.x, label.origin.x - 4);
  EXPECT_EQ(background.size.width, label.size.width + 8);
  EXPECT_EQ(background.size.height, label.size.height);
  // The border is a 2-point strip at x 0, as high as the text, in its superview's coordinates.
  EXPECT_EQ(cell_->contentBorder()->frame(), (graphics::Rect{0, 0, 2, label.size.height}));
}

// With canJump, the content gains a jump line when names are given and a divider, its touches go
// off, and the cell's tap posts didTapMessage. Without canJump both are undone.
TEST_F(MessageCellTest, JumpModeMakesTheCellOneTapTarget) {
  NotificationSpy spy;
  cell_->setMessage(Message(kHeader),
                    Json(R"({"canJump":true,"channelName":"general","guildName":"HQ"})"));
  Value dark = Message(R"({"id":"m1","channelId":"c1","dark":true})");
  // A new message object, so the cell rebuilds from this call. The dark flag picks the divider's
  // white at 6% alpha.
  cell_->setMessage(dark, Json(R"({"canJump":true,"channelName":"general"})"));
  const auto& content = cell_->contentView();
  ASSERT_EQ(content.subviews().size(), 3u);
  EXPECT_EQ(content.subviews()[0]->className(), "CVNMessageJumpInfoView");
  EXPECT_EQ(content.subviews()[1], cell_->bodyView());
  EXPECT_EQ(content.subviews()[2]->backgroundColor(), graphics::Color::White().withAlpha(0.06f));
  EXPECT_TRUE(cell_->tapGestureRecognizer()->isEnabled());
  // With the content ignoring touches, a tap anywhere in the cell reaches the cell's own
  // recognizer.
  EXPECT_FALSE(content.isUserInteractionEnabled());

  // No names: no jump line, the divider in the light colour, the tap.
  cell_->setMessage(Message(R"({"id":"m2","channelId":"c2"})"), Json(R"({"canJump":true})"));
  ASSERT_EQ(content.subviews().size(), 2u);
  EXPECT_EQ(content.subviews()[0], cell_->bodyView());
  // Without "dark" the divider uses primary200Color.
  EXPECT_EQ(content.subviews()[1]->backgroundColor(), primary200Color());
  Place();
  EXPECT_EQ(content.subviews()[1]->frame().size.height, 1);
  touches_.tap({cell_->frame().midX(), cell_->frame().midY()});
  auto posted = spy.posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, "didTapMessage");
  // The notification object carries both ids from the message.
  EXPECT_EQ(posted[0].object, Json(R"({"messageId":"m2","channelId":"c2"})"));

  // Out of jump mode: no tap, the content takes touches again.
  cell_->setMessage(Message(R"({"id":"m3","channelId":"c3"})"), Json("{}"));
  // Only the body remains: the divider and the jump line are gone.
  EXPECT_EQ(content.subviews().size(), 1u);
  EXPECT_FALSE(cell_->tapGestureRecognizer()->isEnabled());
  EXPECT_TRUE(content.isUserInteractionEnabled());
  window_->layoutIfNeeded();
  touches_.tap({cell_->frame().midX(), cell_->frame().midY()});
  // The count stays at one: the tap outside jump mode posts nothing.
  EXPECT_EQ(spy.posted().size(), 1u);
}

// The long-press recognizer posts didLongPressMessage on each action call (start, each move,
// lift), with messageId null when the message has no "id".
TEST_F(MessageCellTest, LongPressPostsOnEveryActionCall) {
  NotificationSpy spy;
  // No "id": null in its place.
  cell_->setMessage(Message(R"({"channelId":"c1"})"), Json("{}"));
  Place();
  const auto& recognizers = cell_->gestureRecognizers();
  ASSERT_EQ(recognizers.size(), 2u);
  // The long press leaves touches to the views under it.
  EXPECT_FALSE(recognizers[1]->cancelsTouchesInView());
  const graphics::Point point{cell_->frame().midX(), cell_->frame().midY()};
  touches_.down(point);
  touches_.wait(700ms);
  // Nothing is posted after 700 ms; by 900 ms in total the press has begun.
  EXPECT_TRUE(spy.posted().empty());
  touches_.wait(200ms);
  touches_.move({point.x + 2, point.y});
  touches_.move({point.x + 4, point.y});
  touches_.up();
  auto posted = spy.posted();
  // Four posts: the start, the two moves and the lift.
  ASSERT_EQ(posted.size(), 4u);
  for (const auto& n : posted) {
    EXPECT_EQ(n.name, "didLongPressMessage");
    EXPECT_EQ(n.object, Json(R"({"messageId":null,"channelId":"c1"})"));
  }
}

// The jump colour stays for one second, then animates to clear over 0.5 seconds. The scheduled
// step keeps the cell alive after the test drops its own reference.
TEST_F(MessageCellTest, JumpHighlightFadesAfterASecond) {
  const graphics::Color color{1, 0, 0, 1};
  std::weak_ptr<CVNMessageTableViewCell> weak = cell_;
  cell_->highlightJumpWithColor(color);
  // Only the weak reference and the pending step hold the cell from here on.
  cell_.reset();
  touches_.wait(999ms);
  auto cell = weak.lock();  // the pending step keeps it
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->contentView().backgroundColor(), color);
  // No animation is recorded before the second is up.
  EXPECT_TRUE(ui::RecordedViewAnimations().empty());
  // The second wait takes the total to 1001 ms, past the one-second mark.
  touches_.wait(2ms);
  EXPECT_EQ(cell->contentView().backgroundColor(), graphics::Color::Clear());
  auto animations = ui::RecordedViewAnimations();
  ASSERT_EQ(animations.size(), 1u);
  EXPECT_EQ(animations[0].duration, 0.5);
  EXPECT_TRUE(animations[0].changed(cell->contentView(), "backgroundColor"));
}

// setMessageContent stores the new message and swaps only the text. The header and accessories
// built by the last full setMessage stay as they were.
TEST_F(MessageCellTest, FastPathReplacesOnlyTheText) {
  cell_->setMessage(Message(kHeader), Json(R"({"canJump":true})"));
  Value next = Message(R"({"id":"m1"})", text::AttributedString("edited", White()));
  cell_->setMessageContent(next);
  EXPECT_TRUE(cell_->message().identical(next));
  EXPECT_EQ(cell_->contentLabel()->attributedText().utf8(), "edited");
  EXPECT_FALSE(cell_->headView()->isHidden());
  // The divider is left from the canJump context of the earlier full setMessage call.
  EXPECT_EQ(cell_->accessoryViews().size(), 1u);  // the divider
}

// The base cell shows its text at 0.5 alpha and lays out the header as the full cell does, but has
// no gesture recognizers, where the full cell has two.
TEST_F(MessageCellTest, BaseCellFadesItsText) {
  auto base = CVNTableViewCell::init<CVNBaseMessageTableViewCell>();
  base->setMessage(Message(kHeader), Json("{}"));
  EXPECT_EQ(base->contentLabel()->alpha(), 0.5f);
  EXPECT_EQ(base->contentLabel()->attributedText().utf8(), "hello");
  base->sizeThatFits({320, 0});
  EXPECT_EQ(base->bodyView()->frame().origin.y, 16);
  EXPECT_TRUE(base->gestureRecognizers().empty());
}

}  // namespace
}  // namespace cvn
