// The message list's display side: cells per row type, inversion, heights,
// the jump highlight, the scroll-position event, video autoplay, taps on
// the table and the notifications it turns into events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/cells/blocked_message_cell.h"
#include "chat/cells/custom_message_cell.h"
#include "chat/cells/guild_welcome_cell.h"
#include "chat/cells/message_cell.h"
#include "chat/cells/separator_cell.h"
#include "chat/cells/system_message_cell.h"
#include "chat/cells/upload_progress_cell.h"
#include "chat/views/video.h"
#include "chat/views/view.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/text_view.h"
#include "tests/chat/message_list_fixture.h"
#include "tests/support/gcc_restrict.h"

namespace cvn {
namespace {

using foundation::Value;

// Adds to the shared fixture a loader that drains the main queue, a section-0 cell lookup, a
// notification poster and an event log for RecordEvents to fill.
class MessageListDisplayTest : public MessageListFixture {
 protected:
  // A first load leaves its fade and scroll on the main queue, so RunPending has to run before
  // cells, offsets or alpha show the loaded rows.
  void Load(const Value& rows) {
    list_->updateRows(rows);
    RunPending();
  }
  std::shared_ptr<ui::TableViewCell> Cell(int64_t row) { return table().cellForRow({0, row}); }
  // Posts through the default center, where the list listens for the tap notifications and for the
  // application's background and foreground changes.
  void Post(std::string_view name, Value object = {}) {
    foundation::NotificationCenter::Default().post(name, std::move(object));
  }

  std::vector<std::pair<std::string, Value>> events_;
};

// Row types 0 through 6 each get their own cell class, type 7 gets a plain table cell, and an
// entry that is not a dictionary gets a separator cell. Every cell, whatever its class, takes the
// list's background color and the vertical flip of an inverted list.
TEST_F(MessageListDisplayTest, EachRowTypeGetsItsCellConfigured) {
  list_->setBackgroundColor(kRed);
  list_->setInverted(true);
  Load(Json(R"([
    {"type":0,"text":"Today","color":4278255360},
    {"type":0,"text":"Jump","button":{"action":"go"}},
    {"type":0,"text":"Plain","button":null},
    {"type":1,"message":{"type":0,"id":"m","content":"hi"}},
    {"type":1,"message":{"type":3,"id":"s","content":"joined"}},
    {"type":2,"text":"2 blocked","button":{"action":"reveal"},"revealed":true,
     "content":[{"message":{"type":0,"id":"x","content":"one"}},{"message":{"type":0,"id":"y","content":"two"}}]},
    {"type":3,"text":"The end","image":{"uri":"end","width":10,"height":10}},
    {"type":4,"text":"The beginning"},
    {"type":5,"titleText":"Welcome"},
    {"type":6,"message":{"state":"SENDING","progress":[{"fileId":"f","progress":0.25},null]}},
    {"type":7},
    "not a row"
  ])"));
  const char* classes[] = {"CVNSeparatorTableViewCell",
                           "CVNSeparatorTableViewCell",
                           "CVNSeparatorTableViewCell",
                           "CVNMessageTableViewCell",
                           "CVNSystemMessageTableViewCell",
                           "CVNBlockedMessageTableViewCell",
                           "CVNCustomMessageTableViewCell",
                           "CVNCustomMessageTableViewCell",
                           "CVNGuildWelcomeCell",
                           "CVNUploadProgressTableViewCell",
                           "UITableViewCell",
                           "CVNSeparatorTableViewCell"};
  // Twelve rows fit in the 844-point host, so every one has a cell and can be checked by index.
  for (int64_t row = 0; row < 12; ++row) {
    SCOPED_TRACE(row);
    std::shared_ptr<ui::TableViewCell> cell = Cell(row);
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->className(), classes[row]);
    EXPECT_EQ(cell->backgroundColor(), kRed);
    EXPECT_EQ(cell->transform(), graphics::AffineTransform::VerticalFlip());
  }
  auto separator = std::dynamic_pointer_cast<CVNSeparatorTableViewCell>(Cell(0));
  EXPECT_EQ(separator->titleLabel()->text(), "Today");
  EXPECT_EQ(separator->titleLabel()->textColor(), (graphics::Color{0, 1, 0, 1}));
  // A dictionary under "button" shows the separator's button, and a null under it hides the
  // button.
  EXPECT_FALSE(std::dynamic_pointer_cast<CVNSeparatorTableViewCell>(Cell(1))->button()->isHidden());
  EXPECT_TRUE(std::dynamic_pointer_cast<CVNSeparatorTableViewCell>(Cell(2))->button()->isHidden());
  auto message = std::dynamic_pointer_cast<CVNMessageTableViewCell>(Cell(3));
  // Checked with identical rather than equality: the cell holds the very message value stored in
  // the row.
  EXPECT_TRUE(message->message().identical((*list_->rows())[3]["message"]));
  EXPECT_EQ(message->contentLabel()->attributedText().utf8(), "hi");
  // The group's messages were rendered with it.
  auto blocked = std::dynamic_pointer_cast<CVNBlockedMessageTableViewCell>(Cell(5));
  EXPECT_EQ(blocked->button()->title(ui::Button::kStateNormal), "2 blocked");
  ASSERT_EQ(blocked->inlineCells().size(), 2u);
  // Preprocessing replaced the second grouped message's string content with a native rendered
  // object inside the stored row itself.
  EXPECT_TRUE((*list_->rows())[5]["content"][size_t{1}]["message"]["content"].isNativeObject());
  EXPECT_EQ(std::dynamic_pointer_cast<CVNGuildWelcomeCell>(Cell(8))->titleLabel()->text(), "Welcome");
  auto upload = std::dynamic_pointer_cast<CVNUploadProgressTableViewCell>(Cell(9));
  // The progress array holds one entry and a null, and only the entry gets a progress view,
  // carrying its 0.25.
  ASSERT_EQ(upload->progressViews().size(), 1u);
  EXPECT_DOUBLE_EQ(upload->progressViews()[0]->model()->progress(), 0.25);
  auto end = std::dynamic_pointer_cast<CVNCustomMessageTableViewCell>(Cell(6));
  auto beginning = std::dynamic_pointer_cast<CVNCustomMessageTableViewCell>(Cell(7));
  EXPECT_EQ(end->titleLabel()->text(), "The end");
  EXPECT_EQ(beginning->titleLabel()->text(), "The beginning");
  // The two arrangements differ in which margin they set.
  EXPECT_NE(end->titleLabel()->frame().origin.y, beginning->titleLabel()->frame().origin.y);
}

// Each flag in the context comes out as a boolean. An absent key reads false, the number 1 under
// "jumped" reads true, and the string under "canAddNewReactions" reads false. "channelName" and
// "guildName" appear only when the row has them, and a null is passed on as null.
TEST_F(MessageListDisplayTest, CellContextComesFromTheRow) {
  struct Case {
    const char* row;
    const char* context;
  };
  const Case cases[] = {
      {R"({})", R"({"canJump":false,"jumped":false,"separatorBefore":false,"canAddNewReactions":false})"},
      {R"({"canJump":true,"jumped":1,"separatorBefore":true,"canAddNewReactions":"yes","channelName":"general"})",
       R"({"canJump":true,"jumped":true,"separatorBefore":true,"canAddNewReactions":false,"channelName":"general"})"},
      {R"({"guildName":"Home","channelName":null})",
       R"({"canJump":false,"jumped":false,"separatorBefore":false,"canAddNewReactions":false,"channelName":null,
           "guildName":"Home"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(CVNMessageViewController::cellContextForRow(Json(c.row)), Json(c.context));
  }
}

// Uninverting from the start leaves no inset. Once inverted, the 28-point inset sits at the top of
// the flipped table, and switching back moves it to the bottom rather than removing it.
TEST_F(MessageListDisplayTest, InversionFlipsAndMovesTheInset) {
  list_->setInverted(false);
  EXPECT_EQ(table().contentInset(), graphics::EdgeInsets{});
  EXPECT_TRUE(table().transform().isIdentity());
  list_->setInverted(true);
  EXPECT_TRUE(list_->isInverted());
  EXPECT_EQ(table().transform(), graphics::AffineTransform::VerticalFlip());
  EXPECT_EQ(table().contentInset(), (graphics::EdgeInsets{28, 0, 0, 0}));
  list_->setInverted(false);
  EXPECT_TRUE(table().transform().isIdentity());
  EXPECT_EQ(table().contentInset(), (graphics::EdgeInsets{0, 0, 28, 0}));
}

// The rows already on screen turn with the table each way.
TEST_F(MessageListDisplayTest, TogglingInversionTurnsTheVisibleCells) {
  // Loaded while inverted, so the five cells start out flipped. The first pass undoes the flip and
  // the second applies it again.
  list_->setInverted(true);
  Load(Rows(5, [](int i) { return MessageRow("m" + std::to_string(i)); }));
  for (bool inverted : {false, true}) {
    SCOPED_TRACE(inverted);
    list_->setInverted(inverted);
    const auto cells = table().visibleCells();
    ASSERT_EQ(cells.size(), 5u);
    // Each visible cell's transform must match the table's: identity in one pass, the flip in the
    // other.
    for (const auto& cell : cells) EXPECT_EQ(cell->transform(), table().transform());
  }
}

TEST_F(MessageListDisplayTest, HeightsAreKeptInTheRowsAndEstimatedFromThem) {
  Value rows = Rows(40, [](int i) { return MessageRow("m" + std::to_string(i)); });
  Load(rows);
  std::shared_ptr<ui::TableViewCell> first = Cell(0);
  ASSERT_TRUE(first);
  // The laid-out height of the first cell is written back into its row dictionary under
  // "_rowHeight".
  EXPECT_EQ(rows[size_t{0}]["_rowHeight"], Value(first->frame().size.height));
  // Row 39 never got a cell, so nothing was measured or stored for it.
  EXPECT_FALSE(rows[size_t{39}].dictionary()->contains("_rowHeight"));

  // A stored height is the estimate, read as a float; without one the
  // table's own estimate holds.
  Value stored = Rows(60);
  stored[size_t{50}].dictionary()->set("_rowHeight", 33.3);
  list_->clearRows();
  Load(stored);
  EXPECT_EQ(list_->estimatedHeightForRow(table(), {0, 50}), static_cast<double>(33.3f));
  EXPECT_EQ(list_->estimatedHeightForRow(table(), {0, 51}), std::nullopt);
  // Row 99 is past the 60 loaded rows, and asking for it gives no estimate rather than failing.
  EXPECT_EQ(list_->estimatedHeightForRow(table(), {0, 99}), std::nullopt);
  // A plain-type row is as high as its estimate, so the table's rect for row 50 takes the stored
  // float value.
  EXPECT_DOUBLE_EQ(table().rectForRow({0, 50})->size.height, static_cast<double>(33.3f));
}

// Only the first row is both jumped and an ordinary message, so only its content view takes the
// message's highlight color. The jumped system message and the unjumped message keep their own
// colors.
TEST_F(MessageListDisplayTest, JumpedMessagesHighlightEachTimeTheyShow) {
  Load(Json(R"([
    {"type":1,"jumped":true,"message":{"type":0,"id":"a","content":"a","highlightColor":4294901760}},
    {"type":1,"jumped":true,"message":{"type":3,"id":"b","content":"b","highlightColor":4294901760}},
    {"type":1,"message":{"type":0,"id":"c","content":"c","highlightColor":4294901760}}
  ])"));
  EXPECT_EQ(Cell(0)->contentView().backgroundColor(), kRed);
  EXPECT_NE(Cell(1)->contentView().backgroundColor(), kRed);
  EXPECT_NE(Cell(2)->contentView().backgroundColor(), kRed);
  // Clearing the color by hand and reloading shows that the highlight is applied each time the
  // cell is configured, not just once.
  Cell(0)->contentView().setBackgroundColor(graphics::Color::Clear());
  table().reloadData();
  EXPECT_EQ(Cell(0)->contentView().backgroundColor(), kRed);
}

TEST_F(MessageListDisplayTest, ScrollPositionGoesOutWhenAFlagChanges) {
  // Inverted, so the bottom of the chat is the offset of -28 that the 28-point top inset allows.
  list_->setInverted(true);
  Load(Rows(30));  // 1320 points of content in 844
  RecordEvents(*list_, events_);
  struct Step {
    double offset;
    bool atBottom;
    bool nearTop;
    bool sent;
  };
  // Each step checks both flags and whether exactly one event went out. An event goes out only
  // when a flag changes, so -10 and 600 send nothing, while -27.99 and 476 each flip one flag. 476
  // is the 1320 points of content minus the 844-point table.
  const Step steps[] = {
      {-27.995, true, false, false},  // rounds down to -28: still at the bottom
      {-27.99, false, false, true},
      {-10, false, false, false},
      {475.995, false, false, false},  // rounds down to 475.99
      {476, false, true, true},        // H - h
      {600, false, true, false},
      {-28, true, false, true},
  };
  // A first load without a scroll request leaves the list at its bottom.
  ASSERT_TRUE(list_->isAtBottom());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offset);
    events_.clear();
    table().setContentOffset({0, s.offset});
    EXPECT_EQ(list_->isAtBottom(), s.atBottom);
    EXPECT_EQ(list_->isNearTop(), s.nearTop);
    ASSERT_EQ(events_.size(), s.sent ? 1u : 0u);
    if (s.sent) {
      EXPECT_EQ(events_[0].first, "onChatScrollPosition");
      // Besides the two flags, the body carries the host's tag as "target". The offset was set
      // directly, so neither dragging nor decelerating is reported.
      EXPECT_EQ(events_[0].second, foundation::MakeDictionary({{"target", kHostTag},
                                                               {"isAtBottom", s.atBottom},
                                                               {"isNearTop", s.nearTop},
                                                               {"dragging", false},
                                                               {"decelerating", false}}));
    }
  }
  // Forced: sent without a change.
  events_.clear();
  // Passing true forces an event even though neither flag has changed since the last step.
  list_->handleChatScroll(true);
  EXPECT_EQ(events_.size(), 1u);

  // Content no taller than the table is never near the top.
  list_->clearRows();
  // Five 44-point rows make 220 points, less than the 844-point table, so even an offset of 5000
  // cannot count as near the top.
  Load(Rows(5));
  table().setContentOffset({0, 5000});
  EXPECT_FALSE(list_->isNearTop());

  // No rows: nothing is worked out or sent.
  list_->clearRows();
  events_.clear();
  // With no rows, even a forced call works out no flags and sends nothing.
  list_->handleChatScroll(true);
  EXPECT_TRUE(events_.empty());
}

// A message row whose cell holds videos: attachments with "videoUrl" (each
// a CVNVideo over its thumbnail) and, optionally, an embed with one.
Value VideoRow(const std::string& id, int attachments, bool embed, bool fileOnly = false) {
  // Fills the row's message dictionary in place, so the row returned carries the attachments and
  // the embed.
  Value row = MessageRow(id);
  Value message = row["message"];
  // 390 is the width of the host the fixture sets up.
  message.dictionary()->set("constrainedWidth", 390);
  Value list = Value::NewArray();
  for (int i = 0; i < attachments; ++i) {
    list.array()->push_back(
        fileOnly ? Json(R"({"url":"https://m.example/f.bin","filename":"f.bin","videoUrl":"https://m.example/f.mp4"})")
                 : Json(R"({"url":"https://m.example/a.png","width":200,"height":100,"videoUrl":"https://m.example/a.mp4"})"));
  }
  message.dictionary()->set("attachments", list);
  if (embed) {
    message.dictionary()->set(
        "embeds", Json(R"([{"type":"gifv","video":{},"thumbnail":{"url":"https://e.example/t.png","width":80,
                           "height":60,"videoUrl":"https://e.example/v.mp4"}}])"));
  }
  return row;
}

// Walks the subtree depth first, adding each video ahead of any videos nested under it.
std::vector<std::shared_ptr<CVNVideo>> VideosIn(const ui::View& view) {
  std::vector<std::shared_ptr<CVNVideo>> found;
  for (const auto& subview : view.subviews()) {
    if (auto video = std::dynamic_pointer_cast<CVNVideo>(subview)) found.push_back(video);
    for (auto& deeper : VideosIn(*subview)) found.push_back(deeper);
  }
  return found;
}

// Row 0 has two video attachments, row 1 has one embed video and row 2 has a file-only attachment.
// A hundred plain rows follow so the first three rows can be scrolled off screen.
TEST_F(MessageListDisplayTest, VisibleVideosPlayAndLeavingOnesPause) {
  Value rows = foundation::MakeArray({VideoRow("two", 2, false), VideoRow("embed", 0, true),
                                      VideoRow("file", 1, false, /*fileOnly=*/true)});
  for (int i = 0; i < 100; ++i) rows.array()->push_back(PlainRow(i));
  Load(rows);

  std::vector<std::shared_ptr<CVNVideo>> two = VideosIn(Cell(0)->contentView());
  std::vector<std::shared_ptr<CVNVideo>> embed = VideosIn(Cell(1)->contentView());
  ASSERT_EQ(two.size(), 2u);
  ASSERT_EQ(embed.size(), 1u);
  EXPECT_TRUE(VideosIn(Cell(2)->contentView()).empty());
  EXPECT_TRUE(two[0]->isOnScreen());
  // In a row with two videos, only the first one plays.
  EXPECT_FALSE(two[1]->isOnScreen());  // one video per row
  EXPECT_TRUE(embed[0]->isOnScreen());
  // autoplayRows is the set of videos playing now: one from each of the first two rows.
  EXPECT_EQ(list_->autoplayRows(), (std::set<std::shared_ptr<CVNVideo>>{two[0], embed[0]}));

  // Scrolled away: paused; back: playing again (the cells may differ).
  table().setContentOffset({0, 3000});
  EXPECT_FALSE(two[0]->isOnScreen());
  EXPECT_FALSE(embed[0]->isOnScreen());
  EXPECT_TRUE(list_->autoplayRows().empty());
  table().setContentOffset({0, 0});
  // On the way back the rows may land in reused cells, so the playing videos are read from the set
  // rather than from the pointers held earlier.
  ASSERT_EQ(list_->autoplayRows().size(), 2u);
  for (const auto& video : list_->autoplayRows()) EXPECT_TRUE(video->isOnScreen());

  // The background pauses them; coming back to the foreground plays them.
  Post(foundation::kApplicationDidEnterBackground);
  // Going to the background pauses the videos without emptying the set, so the same videos are
  // there to resume.
  for (const auto& video : list_->autoplayRows()) EXPECT_FALSE(video->isOnScreen());
  Post(foundation::kApplicationWillEnterForeground);
  for (const auto& video : list_->autoplayRows()) EXPECT_TRUE(video->isOnScreen());

  // Cleared: every playing video pauses.
  std::set<std::shared_ptr<CVNVideo>> playing = list_->autoplayRows();
  list_->clearRows();
  EXPECT_TRUE(list_->autoplayRows().empty());
  for (const auto& video : playing) EXPECT_FALSE(video->isOnScreen());
}

// Each notification name maps to one host event. Most bodies pass the object through.
// "didTapMessage" keeps only messageId and channelId, link and channel taps wrap the object under
// "data", a separator tap wraps it under "action", and the guild invite modal drops everything.
TEST_F(MessageListDisplayTest, NotificationsBecomeEventsOfTheHost) {
  RecordEvents(*list_, events_);
  struct Case {
    const char* notification;
    const char* object;  // JSON; "" for none
    const char* event;
    const char* body;    // without "target"
  };
  const Case cases[] = {
      {"didTapMessage", R"({"messageId":"m","channelId":"c","x":1})", "onTapMessage", R"({"messageId":"m","channelId":"c"})"},
      {"didLongPressMessage", R"({"messageId":"m","channelId":"c"})", "onLongPressMessage",
       R"({"messageId":"m","channelId":"c"})"},
      {"didTapLink", R"({"url":"https://a.example"})", "onTapLink", R"({"data":{"url":"https://a.example"}})"},
      {"didLongPressLink", R"({"url":"https://a.example"})", "onLongPressLink", R"({"url":"https://a.example"})"},
      {"didTapChannel", R"({"channelId":"c"})", "onTapChannel", R"({"data":{"channelId":"c"}})"},
      {"didTapMention", R"({"userId":"u"})", "onTapMention", R"({"userId":"u"})"},
      {"didTapImage", R"({"id":"m","index":2,"type":"embed"})", "onTapImage", R"({"id":"m","index":2,"type":"embed"})"},
      {"didTapReaction", R"({"reaction":null,"messageId":"m"})", "onTapReaction", R"({"reaction":null,"messageId":"m"})"},
      {"didTapSeparator", R"({"type":"jump"})", "onTapSeparator", R"({"action":{"type":"jump"}})"},
      {"didTapSpotifyResource", R"({"resourceType":"track","messageId":"m","index":1})", "onTapSpotifyResource",
       R"({"resourceType":"track","messageId":"m","index":1})"},
      {"didTapInviteEmbed", R"({"messageId":"m","index":0})", "onTapInviteEmbed", R"({"messageId":"m","index":0})"},
      {"didTapGiftCodeEmbed", R"({"giftCode":"g"})", "onTapGiftCodeEmbed", R"({"giftCode":"g"})"},
      {"didTapGiftCodeAccept", R"({"giftCode":"g"})", "onTapGiftCodeAccept", R"({"giftCode":"g"})"},
      {"didTapGuildInviteModal", R"({"ignored":true})", "onTapGuildInviteModal", R"({})"},
      {"didTapGuildAvatarUpload", "", "onTapGuildAvatarUpload", R"({})"},
      {"didTapUploadProgressClose", R"({"fileId":"f"})", "onTapUploadProgressClose", R"({"fileId":"f"})"},
      {"didTapActivityFeedEmbedRefresh", R"({"applicationNewsId":"n"})", "onTapActivityFeedEmbedRefresh",
       R"({"applicationNewsId":"n"})"},
      // What a poster left out reads as null; the tap still goes out.
      {"didLongPressLink", R"({})", "onLongPressLink", R"({"url":null})"},
      {"didTapSpotifyResource", R"({"resourceType":"track","messageId":"m"})", "onTapSpotifyResource",
       R"({"resourceType":"track","messageId":"m","index":null})"},
      {"didTapLink", "", "onTapLink", R"({"data":null})"},
      {"didTapSeparator", "", "onTapSeparator", R"({"action":null})"},
      {"didTapMessage", R"("m")", "onTapMessage", R"({"messageId":null,"channelId":null})"},
  };
  // An empty object string posts a null Value, and the event still goes out with nulls in its
  // body.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.notification) + " " + c.object);
    events_.clear();
    Post(c.notification, *c.object ? Json(c.object) : Value());
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].first, c.event);
    Value body = Json(c.body);
    // Every event body also carries the host's tag under "target", so the table leaves it out of
    // each expected body.
    body.dictionary()->set("target", kHostTag);
    EXPECT_EQ(events_[0].second, body);
  }

  // Every list on screen forwards every tap.
  auto otherHost = ui::Make<FakeChatHost>();
  // Attach puts a second list in its own host on the same root, tagged 7 like the first.
  std::shared_ptr<CVNMessageViewController> other = Attach(otherHost);
  std::vector<std::pair<std::string, Value>> otherEvents;
  RecordEvents(*other, otherEvents);
  events_.clear();
  Post("didTapLink", Json(R"({"url":"u"})"));
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(otherEvents.size(), 1u);

  // No tag, an unset prop, a list off screen: nothing.
  struct Silent {
    const char* name;
    std::function<void()> arrange;
  };
  // Each case breaks one condition that forwarding needs: a nonzero tag on the host, a handler for
  // the event, the table sitting inside a host, and the list being a child of the root.
  const Silent silent[] = {
      {"no tag", [&] { host_->setTag(0); }},
      {"unset prop", [&] { list_->onTapLink = nullptr; }},
      {"not in a host", [&] { root_->view()->addSubview(list_->tableView()); }},
      {"off screen", [&] { list_->removeFromParent(); }},
  };
  for (const Silent& s : silent) {
    SCOPED_TRACE(s.name);
    // Restores the working arrangement before each case, so only that case's single change is in
    // effect.
    list_->removeFromParent();
    root_->addChild(list_);
    host_->addSubview(list_->tableView());
    host_->setTag(kHostTag);
    RecordEvents(*list_, events_);
    s.arrange();
    events_.clear();
    Post("didTapLink", Json(R"({"url":"u"})"));
    EXPECT_TRUE(events_.empty());
  }
  // None of the events the other list received was the paste-image event.
  for (const auto& [name, body] : otherEvents) EXPECT_NE(name, "onPasteImage");
}

// Only the list's own single-tap recognizer may begin, and only while the host both has the
// keyboard open and holds or contains the current responder.
TEST_F(MessageListDisplayTest, TapRecognizerBeginsOnlyWhileTheHostHoldsTheKeyboard) {
  struct Case {
    bool keyboardOpen;
    bool responder;
    bool begins;
  };
  const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keyboardOpen) + std::to_string(c.responder));
    host_->keyboardOpen_ = c.keyboardOpen;
    host_->responder_ = c.responder;
    EXPECT_EQ(list_->gestureRecognizerShouldBegin(*list_->singleTapGesture()), c.begins);
  }
  auto another = ui::Make<ui::TapRecognizer>();
  EXPECT_FALSE(list_->gestureRecognizerShouldBegin(*another));
  // Moved into the root view, the table is no longer inside the host, so the recognizer stays off
  // even though the last case left both host flags set.
  root_->view()->addSubview(list_->tableView());  // out of the host
  EXPECT_FALSE(list_->gestureRecognizerShouldBegin(*list_->singleTapGesture()));
  // Back into the host for the tap checks that follow.
  host_->addSubview(list_->tableView());

  // A tap on the table ends editing on the next main turn, and only while
  // the host holds the keyboard.
  Load(Rows(5));
  auto field = ui::Make<ui::TextView>();
  field->setFrame({0, 800, 390, 40});
  // A text view outside the table holds the keyboard focus that a tap may take away.
  window_->addSubview(field);
  for (bool open : {false, true}) {
    SCOPED_TRACE(open);
    ASSERT_TRUE(field->becomeFirstResponder());
    host_->keyboardOpen_ = open;
    host_->responder_ = open;
    touches_.tap({100, 100});
    RunPending();
    // With the host flags off, the tap is not acted on and the field keeps focus. With them on,
    // the field loses focus once the queued work runs.
    EXPECT_EQ(field->isFirstResponder(), !open);
  }
  ASSERT_TRUE(field->becomeFirstResponder());
  // Called directly, the handler defers its work: the field keeps focus until pending main-queue
  // work runs.
  list_->didTapTableView();
  EXPECT_TRUE(field->isFirstResponder());
  RunPending();
  EXPECT_FALSE(field->isFirstResponder());
}

// Rows that were rendered and measured once are kept. Scrolling away and back over them must not
// call the content renderer or the table's measuring again.
TEST_F(MessageListDisplayTest, RowsScrolledOutAndBackRenderAndMeasureNothingAgain) {
  Load(Rows(100, [](int i) { return MessageRow("m" + std::to_string(i), "message " + std::to_string(i)); }));
  table().setContentOffset({0, 1500});
  table().layoutIfNeeded();
  const size_t renders = renders_.size();
  const size_t measured = table().rowsMeasured();
  EXPECT_LT(renders, 100u);  // rows never shown are never rendered
  // Three more trips over offsets that were already visited.
  for (double offset : {0.0, 1500.0, 0.0}) {
    table().setContentOffset({0, offset});
    table().layoutIfNeeded();
  }
  EXPECT_EQ(renders_.size(), renders);
  EXPECT_EQ(table().rowsMeasured(), measured);
}

}  // namespace
}  // namespace cvn
