// The message list's rows: first loads, batches of change records with
// their animation and scroll rules, the in-place fast path, content
// rendering and records that make no sense.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/theme/colors.h"
#include "chat/cells/message_cell.h"
#include "chat/cells/upload_progress_cell.h"
#include "platform/ui/view_animation.h"
#include "tests/chat/message_list_fixture.h"

namespace cvn {
namespace {

using foundation::Value;
using Op = ui::TableUpdateOperation;

// Fixture for the row-update side: a loader that drains the main queue, a scroll-event counter and
// an offset helper over the shared list.
class MessageListUpdateTest : public MessageListFixture {
 protected:
  // Loads `rows` and runs what the load queued.
  void Load(const Value& rows) {
    list_->updateRows(rows);
    RunPending();
  }
  // Counts only scroll-position events, because RecordEvents hooks up every event prop.
  size_t ScrollEvents() const {
    size_t n = 0;
    for (const auto& [name, body] : events_) n += name == "onChatScrollPosition";
    return n;
  }
  // The offset that shows plain row `row` at the bottom of the bounds.
  static double BottomOffsetFor(int64_t row) { return 44.0 * static_cast<double>(row + 1) - 844; }

  std::vector<std::pair<std::string, Value>> events_;
};

// Four first loads: an empty one, three rows with no request, two scroll requests, and one.
TEST_F(MessageListUpdateTest, FirstLoadScrollsFadesAndReportsOnce) {
  struct Case {
    const char* name;
    Value rows;
    bool scrolls;
    double offset;  // after the queued work
    bool animated;
  };
  // Rows 50 and 60 both ask to scroll. The later one, row 60, wins, and its "index" of 70 rather
  // than its position names the target, with animation.
  Value twoRequests = Rows(100);
  twoRequests[50].dictionary()->set("scrollTo", true);
  twoRequests[60].dictionary()->set("scrollTo", true);
  twoRequests[60].dictionary()->set("animated", true);
  twoRequests[60].dictionary()->set("index", 70);  // its "index" key names the row
  Value oneRequest = Rows(100);
  oneRequest[50].dictionary()->set("scrollTo", true);
  // Here "index" agrees with the position, so the load scrolls row 50 to the bottom, at 1400,
  // without animation.
  oneRequest[50].dictionary()->set("index", 50);
  // Three plain rows make 132 points, inside the 844-point table, so the scroll a first load makes
  // still leaves the offset at 0.
  const Case cases[] = {
      {"empty", Json("[]"), false, 0, false},
      {"three rows", Rows(3), true, 0, false},
      {"later request wins", twoRequests, true, 0, true},
      {"one request", oneRequest, true, BottomOffsetFor(50), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a cleared list, so each updateRows is a first load rather than a
    // batch.
    list_->clearRows();
    events_.clear();
    RecordEvents(*list_, events_);
    ui::ClearRecordedViewAnimations();
    list_->updateRows(c.rows);
    ASSERT_TRUE(list_->rows());
    EXPECT_EQ(list_->rows()->size(), c.rows.array()->size());
    if (!c.rows.array()->empty()) {
      // The first stored row is the very value passed in, not a copy.
      EXPECT_TRUE(list_->rows()->front().identical(c.rows[size_t{0}]));
    }
    // The fade and the scroll wait for the main queue.
    EXPECT_EQ(table().alpha(), 0);
    EXPECT_EQ(ScrollEvents(), 0u);
    RunPending();
    EXPECT_EQ(table().alpha(), 1);
    std::vector<ui::ViewAnimationRecord> fades = ui::RecordedViewAnimations();
    // The last recorded animation is the fade: a begin-commit of 0.1 seconds, eased in and out,
    // that changed the table's alpha.
    ASSERT_FALSE(fades.empty());
    EXPECT_EQ(fades.back().kind, ui::ViewAnimationRecord::Kind::kBeginCommit);
    EXPECT_DOUBLE_EQ(fades.back().duration, 0.1);
    EXPECT_EQ(fades.back().curve, static_cast<int>(ui::AnimationCurve::kEaseInOut));
    EXPECT_TRUE(fades.back().changed(table(), "alpha"));
    // A scroll request ends with a forced scroll-position event.
    EXPECT_EQ(ScrollEvents(), c.scrolls ? 1u : 0u);
    EXPECT_EQ(table().isScrollingAnimationRunning(), c.animated);
    if (c.animated) {
      // Row 70 at the bottom, once the animation ends.
      clock_.advance(std::chrono::seconds(1));
      RunPending();
      foundation::RunLoop::Main()->runUntil([&] { return !table().isScrollingAnimationRunning(); },
                                            std::chrono::seconds(10));
      EXPECT_DOUBLE_EQ(table().contentOffset().y, BottomOffsetFor(70));
    } else {
      EXPECT_DOUBLE_EQ(table().contentOffset().y, c.offset);
    }
  }
  // The next call is a batch.
  list_->updateRows(Json("[]"));
  // An empty batch changes nothing, so the 100 rows of the last case stay.
  EXPECT_EQ(list_->rows()->size(), 100u);
}

// changeType 1 inserts, 2 replaces and 3 removes. Inserts are applied in array order. Removes and
// replaces then run from the last record to the first, each index read against the rows as they
// stand at that point.
TEST_F(MessageListUpdateTest, BatchInsertsInOrderThenReplacesAndRemovesLastFirst) {
  Value rows = Rows(6);
  Load(rows);
  // The load itself may have made update records, so only the ones after it are counted.
  const size_t recordsBefore = table().updateRecords().size();
  Value a = Change(1, 0), b = Change(2, 3), d = Change(1, 2);
  Value batch = foundation::MakeArray({a, b, Change(3, 5), d, Change(3, 1)});
  list_->updateRows(batch);

  // Inserts: [a r0 d r1 r2 r3 r4 r5]; then from the last record: remove 1
  // (r0), remove 5 (r4), replace 3 (r2).
  const std::vector<Value> expected = {a, d, rows[1], b, rows[3], rows[5]};
  ASSERT_EQ(list_->rows()->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE((*list_->rows())[i].identical(expected[i])) << i;
  // The stored row is the record itself.
  EXPECT_EQ((*list_->rows())[0]["changeType"], Value(1));
  EXPECT_EQ((*list_->rows())[3]["index"], Value(3));

  const auto& records = table().updateRecords();
  // The batch makes two table updates: one holding the inserts, the other holding the removes and
  // the replace.
  ASSERT_EQ(records.size(), recordsBefore + 2);
  auto ops = [](const ui::TableUpdateRecord& r) {
    std::vector<std::tuple<Op::Kind, int64_t, ui::RowAnimation>> out;
    for (const Op& op : r.operations) out.emplace_back(op.kind, op.indexPath.row, op.animation);
    return out;
  };
  using T = std::vector<std::tuple<Op::Kind, int64_t, ui::RowAnimation>>;
  EXPECT_EQ(ops(records[records.size() - 2]),
            (T{{Op::Kind::kInsert, 0, ui::RowAnimation::kTop}, {Op::Kind::kInsert, 2, ui::RowAnimation::kTop}}));
  EXPECT_EQ(ops(records.back()), (T{{Op::Kind::kDelete, 1, ui::RowAnimation::kFade},
                                    {Op::Kind::kDelete, 5, ui::RowAnimation::kFade},
                                    {Op::Kind::kReload, 3, ui::RowAnimation::kNone}}));
  EXPECT_FALSE(records.back().reloadedData);
  // Six rows plus two inserts minus two removes leaves six, and the table agrees.
  EXPECT_EQ(table().numberOfRows(0), 6);
}

Value UploadRow(int) {
  return Json(R"({"type":6,"message":{"state":"SENDING","id":"u","progress":[{"fileId":"f"}]}})");
}

// Inserts animate only when the list is at its bottom and the insert lands no lower than the row
// just after the local uploads: index 0 with no uploads, index 2 after two uploads.
TEST_F(MessageListUpdateTest, InsertsAnimateOnlyAtTheBottomAmongTheUploads) {
  struct Case {
    const char* name;
    bool atBottom;
    int uploads;
    std::vector<Value> records;
    bool insertsAnimated;
    bool restAnimated;
  };
  const Case cases[] = {
      {"at bottom, insert at 0", true, 0, {Change(1, 0)}, true, true},
      {"at bottom, insert at 1", true, 0, {Change(1, 1)}, false, false},
      {"two uploads, insert at 2", true, 2, {Change(1, 2)}, true, true},
      {"two uploads, insert at 3", true, 2, {Change(1, 3)}, false, false},
      {"away, insert at 0", false, 0, {Change(1, 0)}, false, false},
      {"removes only", false, 0, {Change(3, 0), Change(3, 1)}, false, true},
      {"replaces only", true, 0, {Change(2, 0)}, false, false},
      {"insert and remove at the bottom", true, 0, {Change(1, 0), Change(3, 2)}, true, true},
      {"unknown change type only", false, 0, {Change(9, 0)}, false, true},
  };
  for (bool enabledBefore : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (enabledBefore ? "" : ", animations off"));
      list_->clearRows();
      Value rows = Rows(20);
      // Uploads are inserted at the front, so with two uploads, rows 0 and 1 are the ones
      // getLocalMessageIndexes reports.
      for (int i = 0; i < c.uploads; ++i) rows.array()->insert(0, UploadRow(i));
      Load(rows);
      // In this list, offset 0 counts as the bottom and 200 counts as away from it.
      table().setContentOffset({0, c.atBottom ? 0.0 : 200.0});
      ASSERT_EQ(list_->isAtBottom(), c.atBottom);
      ASSERT_EQ(list_->getLocalMessageIndexes().size(), static_cast<size_t>(c.uploads));
      // Each case runs with animations globally on and then off, and the batch must restore
      // whichever setting it found.
      ui::SetAnimationsEnabled(enabledBefore);
      Value batch = Value::NewArray();
      // Deep copies, because the list stores a record as its row, and the same records are reused
      // across both passes.
      for (const Value& record : c.records) batch.array()->push_back(record.deepCopy());
      list_->updateRows(batch);
      EXPECT_EQ(ui::AreAnimationsEnabled(), enabledBefore);
      const auto& records = table().updateRecords();
      ASSERT_GE(records.size(), 2u);
      // The second-to-last update holds the inserts and the last holds the rest. Each one records
      // whether animations were enabled while it ran.
      EXPECT_EQ(records[records.size() - 2].animationsEnabled, c.insertsAnimated);
      EXPECT_EQ(records.back().animationsEnabled, c.restAnimated);
      ui::SetAnimationsEnabled(true);
    }
  }
}

// Which record's "scrollTo" decides where a batch ends up scrolled.
TEST_F(MessageListUpdateTest, ScrollRequestsOfABatch) {
  struct Case {
    const char* name;
    std::vector<Value> records;
    bool scrolls;
    double offset;
  };
  auto scrolling = [](Value record) {
    record.dictionary()->set("scrollTo", true);
    return record;
  };
  const Case cases[] = {
      // Replaces run after inserts: the replace's request is the last taken.
      {"replace over insert", {scrolling(Change(1, 80)), scrolling(Change(2, 50))}, true, BottomOffsetFor(50)},
      // Replaces run last to first: the earliest in the array wins.
      {"earliest replace", {scrolling(Change(2, 40)), scrolling(Change(2, 50))}, true, BottomOffsetFor(40)},
      {"remove", {scrolling(Change(3, 40))}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_->clearRows();
    Load(Rows(100));
    events_.clear();
    RecordEvents(*list_, events_);
    Value batch = Value::NewArray();
    for (const Value& record : c.records) batch.array()->push_back(record);
    list_->updateRows(batch);
    RunPending();
    // The replace at 50 lands at 1400 and the replace at 40 at 960. A remove with a request does
    // not scroll at all.
    EXPECT_DOUBLE_EQ(table().contentOffset().y, c.offset);
    // Leaving the bottom is one event; the forced one follows.
    EXPECT_EQ(ScrollEvents(), c.scrolls ? 2u : 0u);
  }
}

// Rows for the fast path: 0 an upload, 1 a message being sent, 2 a plain
// row, 3 a message already sent, 4 a system message being sent, then plain
// rows, and 60 a message being sent, off screen.
Value FastPathRows() {
  // The upload's progress has a null between its two files. The fast path compares files with the
  // nulls left out.
  Value rows = foundation::MakeArray({
      Json(R"({"type":6,"message":{"state":"SENDING","id":"u1","progress":[{"fileId":"f1"},null,{"fileId":"f2"}]}})"),
      Json(R"({"type":1,"message":{"type":0,"state":"SENDING","id":"n1","content":"pending","mentioned":false}})"),
      PlainRow(2),
      Json(R"({"type":1,"message":{"type":0,"state":"SENT","id":"n3","content":"done","mentioned":false}})"),
      Json(R"({"type":1,"message":{"type":3,"state":"SENDING","id":"n4","content":"joined","mentioned":false}})"),
  });
  // Plain rows 5 through 59, so the last message sits at row 60, past what fits on screen.
  for (int i = 5; i < 60; ++i) rows.array()->push_back(PlainRow(i));
  rows.array()->push_back(
      Json(R"({"type":1,"message":{"type":0,"state":"SENDING","id":"n60","content":"far","mentioned":false}})"));
  return rows;
}

// A replace record for a message that has been sent. For the fast path, the stored row's id must
// equal this nonce. "extra" adds raw keys to the message, such as "mentioned".
Value Confirmed(uint64_t index, const std::string& nonce, const std::string& extra = "") {
  return Json(R"({"type":1,"changeType":2,"index":)" + std::to_string(index) +
              R"(,"message":{"type":0,"state":"SENT","id":"m","nonce":")" + nonce + R"(","content":"sent")" + extra +
              "}}");
}

// The fast path takes a batch of exactly one replace record at an existing row. Either that row's
// message is still sending, its id matches the nonce, "mentioned" is present and equal, and the
// new state is no longer SENDING; or it is an upload that stays an upload, with the same file ids
// in the same order. Each case breaks one rule, and a refusal must leave rows, table updates and
// renders untouched.
TEST_F(MessageListUpdateTest, FastPathRefusesAndChangesNothing) {
  Load(FastPathRows());
  Value progressed = Json(R"({"type":6,"changeType":2,"index":0,"message":{"state":"SENDING",
                             "progress":[{"fileId":"f1","progress":0.5},{"fileId":"f2"}]}})");
  // with sets a top-level key. withMessage sets a key of the message, or removes it when given a
  // null.
  auto with = [](Value record, const char* key, Value value) {
    record.dictionary()->set(key, std::move(value));
    return record;
  };
  auto withMessage = [](Value record, const char* key, Value value) {
    if (value.isNull()) {
      record["message"].dictionary()->remove(key);
    } else {
      record["message"].dictionary()->set(key, std::move(value));
    }
    return record;
  };
  struct Case {
    const char* name;
    Value batch;
  };
  const Case cases[] = {
      {"two records", foundation::MakeArray({Confirmed(1, "n1", R"(,"mentioned":false)"), Change(1, 0)})},
      {"insert", foundation::MakeArray({with(Confirmed(1, "n1", R"(,"mentioned":false)"), "changeType", 1)})},
      {"index past the end", foundation::MakeArray({Confirmed(61, "n1", R"(,"mentioned":false)")})},
      {"still sending", foundation::MakeArray({withMessage(Confirmed(1, "n1", R"(,"mentioned":false)"), "state", "SENDING")})},
      {"another nonce", foundation::MakeArray({Confirmed(1, "other", R"(,"mentioned":false)")})},
      {"mention changed", foundation::MakeArray({Confirmed(1, "n1", R"(,"mentioned":true)")})},
      {"mention dropped", foundation::MakeArray({Confirmed(1, "n1")})},
      {"plain row", foundation::MakeArray({Confirmed(2, "n1", R"(,"mentioned":false)")})},
      {"already sent", foundation::MakeArray({Confirmed(3, "n3", R"(,"mentioned":false)")})},
      {"upload becomes a message", foundation::MakeArray({with(progressed.deepCopy(), "type", 1)})},
      {"other files", foundation::MakeArray({withMessage(progressed.deepCopy(), "progress",
                                                         Json(R"([{"fileId":"f2"},{"fileId":"f1"}])"))})},
      {"a file fewer", foundation::MakeArray({withMessage(progressed.deepCopy(), "progress", Json(R"([{"fileId":"f1"}])"))})},
      {"no array", Json("{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies the row values so each one can be checked afterwards for identity with what is
    // stored.
    std::vector<Value> before(list_->rows()->begin(), list_->rows()->end());
    const size_t records = table().updateRecords().size();
    const size_t renders = renders_.size();
    EXPECT_FALSE(list_->fastUpdateRows(c.batch));
    ASSERT_EQ(list_->rows()->size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_TRUE((*list_->rows())[i].identical(before[i])) << i;
    EXPECT_EQ(table().updateRecords().size(), records);
    EXPECT_EQ(renders_.size(), renders);
  }
}

// The record as the script sends it, with no room for one more key: marking
// it processed moves its entries, and the cell still gets the new message.
TEST_F(MessageListUpdateTest, FastPathConfirmsARecordWithoutSpareRoom) {
  Load(FastPathRows());
  Value confirmed = Confirmed(1, "n1");
  confirmed["message"].dictionary()->set("mentioned", false);
  // Sent through updateRows, the normal entry point, which picks the fast path for this record.
  list_->updateRows(foundation::MakeArray({confirmed}));
  RunPending();
  auto cell = std::dynamic_pointer_cast<CVNMessageTableViewCell>(table().cellForRow({0, 1}));
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->message().identical(confirmed["message"]));
  EXPECT_EQ(cell->contentLabel()->attributedText().utf8(), "sent");
}

TEST_F(MessageListUpdateTest, FastPathUpdatesInPlace) {
  Load(FastPathRows());
  RecordEvents(*list_, events_);
  const size_t records = table().updateRecords().size();

  // A visible message being sent: the cell takes the new content, no update
  // and no scroll whatever the record asks.
  Value confirmed = Confirmed(1, "n1", R"(,"mentioned":false)");
  confirmed.dictionary()->set("scrollTo", true);
  // The visible row carries a measured height before the update.
  ASSERT_TRUE((*list_->rows())[1].dictionary()->contains("_rowHeight"));
  size_t renders = renders_.size();
  list_->updateRows(foundation::MakeArray({confirmed}));
  RunPending();
  EXPECT_TRUE((*list_->rows())[1].identical(confirmed));
  // The stored height is removed, so the new content gets measured again.
  EXPECT_FALSE((*list_->rows())[1].dictionary()->contains("_rowHeight"));
  // Exactly one render, for the confirmed content.
  EXPECT_EQ(renders_.size(), renders + 1);
  auto cell = std::dynamic_pointer_cast<CVNMessageTableViewCell>(table().cellForRow({0, 1}));
  ASSERT_TRUE(cell);
  EXPECT_TRUE(cell->message().identical(confirmed["message"]));
  EXPECT_EQ(cell->contentLabel()->attributedText().utf8(), "sent");
  EXPECT_EQ(table().updateRecords().size(), records);
  // No table update and no scroll event, even though the record asked to scroll.
  EXPECT_EQ(ScrollEvents(), 0u);

  // Off screen: only the stored row changes, its content rendered at once.
  Value far = Confirmed(60, "n60", R"(,"mentioned":false)");
  renders = renders_.size();
  list_->updateRows(foundation::MakeArray({far}));
  // No RunPending here: the stored row changes synchronously.
  EXPECT_TRUE((*list_->rows())[60].identical(far));
  // The record value itself now holds the native rendered content, since it is the row that was
  // stored.
  EXPECT_TRUE(far["message"]["content"].isNativeObject());
  EXPECT_EQ(renders_.size(), renders + 1);
  EXPECT_EQ(table().updateRecords().size(), records);

  // A system message's cell cannot take content in place: its row reloads.
  Value system = Confirmed(4, "n4", R"(,"mentioned":false)");
  list_->updateRows(foundation::MakeArray({system}));
  EXPECT_TRUE((*list_->rows())[4].identical(system));
  // A single reload of row 4, without animation.
  ASSERT_EQ(table().updateRecords().size(), records + 1);
  ASSERT_EQ(table().updateRecords().back().operations.size(), 1u);
  EXPECT_EQ(table().updateRecords().back().operations[0].kind, Op::Kind::kReload);
  EXPECT_EQ(table().updateRecords().back().operations[0].animation, ui::RowAnimation::kNone);

  // An upload with the same files, nulls left out: its boxes move on.
  Value progressed = Json(R"({"type":6,"changeType":2,"index":0,"message":{"state":"SENDING",
                             "progress":[{"fileId":"f1","progress":0.5},{"fileId":"f2","progress":0.75},null]}})");
  auto upload = std::dynamic_pointer_cast<CVNUploadProgressTableViewCell>(table().cellForRow({0, 0}));
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->progressViews().size(), 2u);
  // Called directly, fastUpdateRows reports true when it took the batch.
  EXPECT_TRUE(list_->fastUpdateRows(foundation::MakeArray({progressed})));
  EXPECT_TRUE((*list_->rows())[0].identical(progressed));
  // The same cell object, updated in place. Its two progress views now hold 0.5 and 0.75.
  EXPECT_EQ(table().cellForRow({0, 0}), upload);
  EXPECT_DOUBLE_EQ(upload->progressViews()[0]->model()->progress(), 0.5);
  EXPECT_DOUBLE_EQ(upload->progressViews()[1]->model()->progress(), 0.75);
  EXPECT_EQ(table().updateRecords().size(), records + 1);
}

// clearRows leaves no rows, both flags false and the table empty at alpha 0, and it queues nothing
// that sends an event.
TEST_F(MessageListUpdateTest, ClearRowsEmptiesAndTheNextLoadIsFirst) {
  Load(Rows(30));
  table().setContentOffset({0, 300});
  RecordEvents(*list_, events_);
  list_->clearRows();
  EXPECT_FALSE(list_->rows());
  EXPECT_FALSE(list_->isAtBottom());
  EXPECT_FALSE(list_->isNearTop());
  EXPECT_EQ(table().alpha(), 0);
  EXPECT_EQ(table().numberOfRows(0), 0);
  RunPending();
  EXPECT_TRUE(events_.empty());
  // Scrolling an empty list reports nothing.
  table().setContentOffset({0, 0});
  EXPECT_TRUE(events_.empty());

  // After a clear, the next updateRows counts as a first load again: the table stays hidden until
  // the queued fade runs.
  list_->updateRows(Rows(2));
  EXPECT_EQ(list_->rows()->size(), 2u);
  EXPECT_EQ(table().alpha(), 0);
  RunPending();
  EXPECT_EQ(table().alpha(), 1);
}

TEST_F(MessageListUpdateTest, RendersOncePerRowWithTheThemeOfThatMoment) {
  struct Case {
    uint64_t messageType;
    bool dark;
    graphics::Color link;
  };
  // An ordinary message gets the link color in either theme. A type-3 message gets primary630 when
  // light and white when dark.
  const Case cases[] = {
      {0, false, linkColor()},
      {0, true, linkColor()},
      {3, false, primary630Color()},
      {3, true, graphics::Color::White()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.messageType) + (c.dark ? " dark" : " light"));
    list_->setDark(c.dark);
    // animateEmoji is set opposite to dark and "mentioned" equal to it, so each render option is
    // checked against a value it can differ from.
    list_->setAnimateEmoji(!c.dark);
    Value row = MessageRow("m");
    row["message"].dictionary()->set("type", c.messageType);
    row["message"].dictionary()->set("mentioned", c.dark);
    renders_.clear();
    // The row is changed in place and the same value is returned.
    EXPECT_TRUE(list_->preprocessRow(row).identical(row));
    ASSERT_EQ(renders_.size(), 1u);
    EXPECT_EQ(renders_[0].linkColor, c.link);
    EXPECT_EQ(renders_[0].dark, c.dark);
    EXPECT_EQ(renders_[0].mentioned, c.dark);
    EXPECT_EQ(renders_[0].animateEmoji, !c.dark);
    auto rendered = row["message"]["content"].nativeObjectAs<text::AttributedString>();
    ASSERT_TRUE(rendered);
    EXPECT_EQ(rendered->utf8(), "hello");
    // "_processed" marks the row, so a later call renders nothing for it.
    EXPECT_EQ(row["_processed"], Value(true));
    // Once per row, whatever the theme says later.
    list_->setDark(!c.dark);
    list_->preprocessRow(row);
    EXPECT_EQ(renders_.size(), 1u);
  }

  // An absent "mentioned" renders as not mentioned.
  renders_.clear();
  // This row has no "mentioned" key.
  list_->preprocessRow(Json(R"({"type":1,"message":{"type":0,"content":"x"}})"));
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_FALSE(renders_[0].mentioned);

  // A blocked group renders each of its messages; only a group takes that
  // path, and a row without a message renders nothing.
  struct Group {
    const char* json;
    size_t renders;
  };
  // Only a type-2 row renders its "content" array, one render per dictionary with a message,
  // skipping the bare 7. A type-1 row renders only its own message. A type-2 row whose content is
  // not an array renders nothing. A type-2 row with no content renders its own message.
  const Group groups[] = {
      {R"({"type":2,"content":[{"message":{"content":"a"}},{"message":{"content":"b"}},7]})", 2},
      {R"({"type":1,"content":[{"message":{"content":"a"}}],"message":{"content":"own"}})", 1},
      {R"({"type":2,"content":"text"})", 0},
      {R"({"type":2,"message":{"content":"own"}})", 1},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.json);
    renders_.clear();
    Value row = Json(g.json);
    list_->preprocessRow(row);
    EXPECT_EQ(renders_.size(), g.renders);
    EXPECT_EQ(row["_processed"], Value(true));
  }
  // A value that is not a dictionary comes back as it was, still a string.
  EXPECT_TRUE(list_->preprocessRow(Value("not a row")).isString());
}

// Bad records are skipped one at a time and logged without row content, while the table's row
// count keeps matching the stored rows.
TEST_F(MessageListUpdateTest, RecordsThatMakeNoSenseAreSkippedAndTheTableAgrees) {
  corvane::testing::PlatformLogCapture logs;
  struct Case {
    const char* name;
    const char* batch;
    size_t rows;
    const char* logged;  // "" for none
  };
  // An insert index may equal the row count, but remove and replace indexes must be below it, so a
  // remove at 3 of 3 rows is skipped. -1 is read as an unsigned 64-bit index, so the log shows its
  // wrapped value. In "good then bad", the insert at 0 makes 4 rows, the insert at 5 is checked
  // against that 4, and the remove at 0 then takes out the inserted record. Unknown change types,
  // including the string "1", are dropped silently.
  const Case cases[] = {
      {"insert past the end", R"([{"changeType":1,"index":99,"type":1,"message":{"content":"secret"}}])", 3,
       "skipping the insert at index 99: the list has 3 rows"},
      {"remove past the end", R"([{"changeType":3,"index":3,"text":"secret"}])", 3,
       "skipping the remove at index 3: the list has 3 rows"},
      {"replace past the end", R"([{"changeType":2,"index":5,"text":"secret"}])", 3,
       "skipping the replace at index 5: the list has 3 rows"},
      {"negative index", R"([{"changeType":3,"index":-1}])", 3, "skipping the remove at index 18446744073709551615"},
      {"good then bad", R"([{"changeType":1,"index":0},{"changeType":1,"index":5},{"changeType":3,"index":0}])", 3,
       "skipping the insert at index 5: the list has 4 rows"},
      {"unknown change type", R"([{"changeType":9,"index":0},{"changeType":"1","index":0}])", 3, ""},
      {"not records", R"([5,"x",null,[1]])", 3, ""},
      // An index that names no row is not row 0.
      {"remove at a string", R"([{"changeType":3,"index":"2"}])", 3, "skipping the remove with no usable index"},
      {"replace without an index", R"([{"changeType":2,"type":7,"n":9}])", 3,
       "skipping the replace with no usable index"},
      {"insert at null", R"([{"changeType":1,"index":null,"type":7,"n":9}])", 3,
       "skipping the insert with no usable index"},
      {"replace at a fraction", R"([{"changeType":2,"index":1.5,"type":7,"n":9}])", 3,
       "skipping the replace with no usable index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_->clearRows();
    Load(Rows(3));
    logs.Clear();
    list_->updateRows(Json(c.batch));
    RunPending();
    EXPECT_EQ(list_->rows()->size(), c.rows);
    EXPECT_EQ(table().numberOfRows(0), static_cast<int64_t>(c.rows));
    // The rows loaded are all still there, in order.
    for (size_t i = 0; c.rows == 3 && i < 3 && i < list_->rows()->size(); ++i) {
      EXPECT_EQ((*list_->rows())[i]["n"], Value(static_cast<int>(i))) << i;
    }
    // A case that expects a log line writes exactly one "skipping" line; every other case writes
    // none.
    EXPECT_EQ(logs.Count("skipping"), *c.logged ? 1u : 0u);
    if (*c.logged) {
      EXPECT_EQ(logs.Count(c.logged), 1u);
    }
    // No log line may contain a record's content.
    EXPECT_EQ(logs.Count("secret"), 0u);
    table().layoutIfNeeded();
  }

  // Thousands of records of every sort.
  list_->clearRows();
  Load(Rows(50));
  uint64_t seed = 12345;
  // A linear congruential sequence from a fixed seed, so every run builds the same records. Its
  // upper bits are taken before the modulus.
  auto next = [&seed](uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  for (int batchNo = 0; batchNo < 5; ++batchNo) {
    Value batch = Value::NewArray();
    // Each record gets a changeType from 0 to 4, so 0 and 4 are unknown. Its index runs from 0 to
    // 79, often past the row count, and its row type from 0 to 8. About a quarter carry a sending
    // message, and about a twentieth are replaced by a string.
    for (int i = 0; i < 1000; ++i) {
      Value record = Value::NewDictionary();
      record.dictionary()->set("changeType", next(5));
      record.dictionary()->set("index", next(80));
      record.dictionary()->set("type", next(9));
      if (next(4) == 0) record.dictionary()->set("message", Json(R"({"type":0,"content":"x","state":"SENDING"})"));
      batch.array()->push_back(next(20) == 0 ? Value("junk") : record);
    }
    list_->updateRows(batch);
    table().layoutIfNeeded();
    // After each batch of 1000, the table's row count must equal the stored rows.
    ASSERT_EQ(table().numberOfRows(0), static_cast<int64_t>(list_->rows()->size()));
  }
  RunPending();

  // Rows of every type with keys of the wrong kinds show without a crash.
  list_->clearRows();
  // Seventeen entries, each with a key of the wrong kind, a type that is not a small whole number,
  // or no dictionary at all.
  Load(Json(R"([{"type":1},{"type":1,"message":5},{"type":1,"message":{"type":"x","content":7,"attachments":3}},
               {"type":2,"content":5,"revealed":true},{"type":2,"content":[5,null,{"message":[]}],"revealed":true},
               {"type":0,"button":7,"text":9,"color":"red"},{"type":3,"image":"x"},{"type":4,"image":{"width":-1}},
               {"type":5,"subtitleText":3},{"type":6},{"type":6,"message":{"progress":[3,{"progress":"x"}]}},
               {"type":-1},{"type":1.5},[],"row",null,{"_rowHeight":"tall"}])"));
  table().layoutIfNeeded();
  EXPECT_EQ(table().numberOfRows(0), 17);
  // All 17 rows fit on screen, so every one of them got a cell.
  EXPECT_EQ(table().visibleCells().size(), 17u);

  // Anything but an array is ignored.
  const size_t count = list_->rows()->size();
  // A dictionary instead of an array leaves the rows untouched and logs once.
  list_->updateRows(Json(R"({"changeType":1})"));
  EXPECT_EQ(list_->rows()->size(), count);
  EXPECT_EQ(logs.Count("updateRows without an array"), 1u);
}

// Scrolling to a row that does not exist is reported to the crash reporter as a custom exception,
// and the list goes on working.
TEST_F(MessageListUpdateTest, ScrollToAMissingRowIsRecordedAndTheListGoesOn) {
  Load(Rows(3));
  RecordEvents(*list_, events_);
  // Row 10 of three rows: the first report.
  list_->scrollTo({0, 10}, true);
  list_->scrollToBottom(false);  // row 0 exists
  list_->updateRows(Json(R"([{"changeType":2,"index":1,"scrollTo":true}])"));
  RunPending();
  // The replace at row 1 asked to scroll to a row that exists, so it made no report and sent one
  // forced event.
  EXPECT_EQ(ScrollEvents(), 1u);
  list_->clearRows();
  Load(Json("[]"));
  // The second report.
  list_->scrollToBottom(true);  // an empty list has no row 0
  // A first load asking for a row that is not there.
  list_->clearRows();
  // The third report: the first load asks for row 9 but has only one row.
  Load(Json(R"([{"scrollTo":true,"index":9}])"));

  std::vector<services::RecordingCrashReporter::Call> calls = crashes_->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.operation, "recordCustomException");
    EXPECT_EQ(call.detail["name"], Value("TableRowOutOfRange"));
    EXPECT_NE(call.detail["reason"].toString().value_or("").find("does not exist"), std::string::npos);
    // Each report carries an empty frame list.
    EXPECT_EQ(call.detail["frames"], Json("[]"));
  }
  // The forced event follows a scroll request that went nowhere too.
  EXPECT_EQ(ScrollEvents(), 2u);
}

}  // namespace
}  // namespace cvn
