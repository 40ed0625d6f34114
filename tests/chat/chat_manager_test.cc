// "CVNChatManager" through the bridge: its 25 props, its four methods by
// tag, the list's attachment after a batch and teardown.
#include <gtest/gtest.h>

#include "chat/host/chat.h"
#include "chat/list/message_view_controller.h"
#include "platform/ui/script/converters.h"
#include "platform/ui/view_controller.h"
#include "tests/chat/message_list_fixture.h"
#include "tests/chat/script_view_fixture.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using foundation::Value;
using C = CVNMessageViewController;

// A chat view (tag 10) made by the script inside the key window's root
// controller.
class CVNChatManagerTest : public ChatScriptViewFixture {
 protected:
  // The literal 10 also appears in the argument strings and expected payloads below ("[10, ...]",
  // "target": 10), so a change here has to be made there too.
  static constexpr int64_t kTag = 10;

  // This replaces the module list rather than adding to it. It is set in the constructor so that
  // it is in place before ChatScriptViewFixture::SetUp runs.
  CVNChatManagerTest() { extraModules_ = {"CVNChatManager"}; }
  void SetUp() override {
    // The root controller goes on the window before the base SetUp, and root_ goes under its view
    // afterwards. The chat created next therefore sits inside rootController_, and
    // AfterABatchTheListForwardsTapsAsEvents checks that the list became that controller's child.
    window_->setRootViewController(rootController_);
    ChatScriptViewFixture::SetUp();
    rootController_->view()->addSubview(root_);
    // If this assertion fails, SetUp ends and gtest skips the test body.
    chat_ = Create<CVNChat>(kTag, "CVNChat", R"({"style": {"flex": 1}})");
    ASSERT_TRUE(chat_);
  }
  void TearDown() override {
    // The fixture's own reference is released before the base TearDown runs, so this member does
    // not keep the chat alive through it.
    chat_.reset();
    ChatScriptViewFixture::TearDown();
  }

  void Props(const std::string& propsJson) {
    // For example, Props(R"({"dark": true})") sends updateView with [10, "CVNChat", {"dark":
    // true}].
    Ui("updateView", "[" + std::to_string(kTag) + ", \"CVNChat\", " + propsJson + "]");
  }
  // argsJson is the whole argument array with the tag first, as in Chat("scrollTo", "[10, 60,
  // false]").
  void Chat(const std::string& method, const std::string& argsJson) { Call("CVNChatManager", method, argsJson); }
  // `count` plain rows, sent as the first load.
  void LoadRows(int count) {
    // The chat is laid out and then its table, so indexPathsForVisibleRows already sees the new
    // rows when VisibleRows is called.
    Chat("updateRows", "[10, " + Rows(count).toJsonText() + "]");
    chat_->layoutIfNeeded();
    table().layoutIfNeeded();
  }
  C& list() { return *chat_->messagesController(); }
  ui::TableView& table() { return *list().tableView(); }
  std::vector<int64_t> VisibleRows() {
    std::vector<int64_t> rows;
    // Section numbers are dropped and only the row indexes are kept.
    for (const ui::IndexPath& path : table().indexPathsForVisibleRows()) rows.push_back(path.row);
    return rows;
  }

  std::shared_ptr<ui::ViewController> rootController_ = ui::Make<ui::ViewController>();
  std::shared_ptr<CVNChat> chat_;
};

TEST_F(CVNChatManagerTest, EveryPropLandsAndRemovingOneResetsIt) {
  std::string events = R"({"onPressKey": true)";
  // This turns every list event on at once. onPressKey is the chat's own prop; the rest live on
  // the message controller and are reached through the member pointers in kCVNListEventProps.
  for (const auto& [name, member] : kCVNListEventProps) events += std::string(", \"") + name + "\": true";
  Props(events + "}");
  // Each event goes out under its own name, addressed to the view.
  ASSERT_TRUE(chat_->onPressKey);
  chat_->onPressKey(foundation::MakeDictionary({{"target", kTag}}));
  for (const auto& [name, member] : kCVNListEventProps) {
    SCOPED_TRACE(name);
    // Each callback is set, and it is then called directly with a payload that carries the target.
    ASSERT_TRUE(list().*member);
    (list().*member)(foundation::MakeDictionary({{"target", kTag}, {"n", 1}}));
  }
  // This waits on one event name only. The checks that follow read all the others without waiting.
  WaitForEvents("onTapActivityFeedEmbedRefresh", 1, kTag);
  EXPECT_EQ(Events("onPressKey", kTag).size(), 1u);
  for (const auto& [name, member] : kCVNListEventProps) {
    // Each event arrives exactly once, with the payload that was passed in.
    EXPECT_EQ(Events(name, kTag), std::vector<Value>{Json(R"({"target": 10, "n": 1})")}) << name;
  }

  Props(R"({"inverted": true, "scrollEnabled": false, "animateEmoji": true, "dark": true})");
  EXPECT_TRUE(list().isInverted());
  EXPECT_FALSE(table().isScrollEnabled());
  EXPECT_TRUE(list().animateEmoji());
  EXPECT_TRUE(list().dark());
  // Numbers are read as booleans: 0 gives false and 1 gives true.
  Props(R"({"dark": 0})");
  EXPECT_FALSE(list().dark());
  Props(R"({"dark": 1})");
  EXPECT_TRUE(list().dark());

  // Taken away: every event unset, the values back to a new view's.
  std::string removed = R"({"onPressKey": null, "inverted": null, "scrollEnabled": null, "animateEmoji": null,
                             "dark": null)";
  // A null value for a key removes that prop.
  for (const auto& [name, member] : kCVNListEventProps) removed += std::string(", \"") + name + "\": null";
  Props(removed + "}");
  EXPECT_FALSE(chat_->onPressKey);
  for (const auto& [name, member] : kCVNListEventProps) EXPECT_FALSE(list().*member) << name;
  EXPECT_FALSE(list().isInverted());
  // Scrolling comes back enabled, while the other three come back false.
  EXPECT_TRUE(table().isScrollEnabled());
  EXPECT_FALSE(list().animateEmoji());
  EXPECT_FALSE(list().dark());
}

TEST_F(CVNChatManagerTest, TheBackgroundColourRepaintsVisibleRowsAtOnce) {
  LoadRows(5);
  ASSERT_EQ(VisibleRows().size(), 5u);
  // The batches are counted before the change, so exactly one new batch can be asserted.
  const size_t batches = table().updateRecords().size();
  Props(R"({"chatBackgroundColor": 4279246896})");  // 0xFF102030
  // The expected colour comes from the same converter the prop goes through, so the check does not
  // depend on how the integer's bytes map to channels.
  const graphics::Color color = *ui::script::ToColor(Value(int64_t{0xFF102030}));
  EXPECT_EQ(table().backgroundColor(), color);
  EXPECT_EQ(list().backgroundColor(), color);
  ASSERT_EQ(table().updateRecords().size(), batches + 1);
  const ui::TableUpdateRecord& reload = table().updateRecords().back();
  // There is one reload per visible row, in row order, with no animation.
  ASSERT_EQ(reload.operations.size(), 5u);
  for (int64_t row = 0; row < 5; ++row) {
    EXPECT_EQ(reload.operations[row].kind, ui::TableUpdateOperation::Kind::kReload);
    EXPECT_EQ(reload.operations[row].indexPath, (ui::IndexPath{0, row}));
    EXPECT_EQ(reload.operations[row].animation, ui::RowAnimation::kNone);
  }
  table().layoutIfNeeded();
  // After layout, every visible cell also carries the new colour.
  for (const auto& cell : table().visibleCells()) EXPECT_EQ(cell->backgroundColor(), color);

  Props(R"({"chatBackgroundColor": null})");
  // null removes the colour altogether (nullopt) rather than setting a default one.
  EXPECT_EQ(table().backgroundColor(), std::nullopt);
  EXPECT_EQ(list().backgroundColor(), std::nullopt);
}

TEST_F(CVNChatManagerTest, MethodsReachTheListOfTheViewTheTagNames) {
  LoadRows(100);
  ASSERT_TRUE(list().rows());
  // The arguments are [tag, row, animated].
  Chat("scrollTo", "[10, 60, false]");
  std::vector<int64_t> visible = VisibleRows();
  EXPECT_NE(std::find(visible.begin(), visible.end(), 60), visible.end());
  Chat("scrollTo", "[10, 5, false]");
  visible = VisibleRows();
  EXPECT_NE(std::find(visible.begin(), visible.end(), 5), visible.end());
  // Row 60 has left the visible rows, so the second call did move the table.
  EXPECT_EQ(std::find(visible.begin(), visible.end(), 60), visible.end());
  Chat("scrollTo", "[10, 60, false]");
  Chat("scrollToBottom", "[10, false]");
  // scrollToBottom brings row 0 to the front of the visible rows, so the bottom is where row 0 is.
  EXPECT_EQ(VisibleRows().front(), 0);

  // Tags that name no chat change nothing; another kind of view is logged.
  corvane::testing::PlatformLogCapture log;
  Create<ui::View>(11, "View", "{}");
  // Tag 77 names no view and is not logged. Tag 11 names a plain View and is logged once.
  for (const char* args : {"[77]", "[11]"}) Chat("clearRows", args);
  EXPECT_TRUE(list().rows());
  EXPECT_EQ(log.Count("CVNChatManager: clearRows for view 11"), 1u);
  EXPECT_EQ(log.Count("view 77"), 0u);

  // Arguments of the wrong kind read as the defaults, logged by position.
  Chat("scrollTo", "[10, 60, false]");
  // A string row and a null flag are each logged by position and read as defaults. The first
  // visible row afterwards is 0.
  Chat("scrollTo", R"([10, "50", null])");
  EXPECT_EQ(log.Count("argument 1 of method scrollTo is not a"), 1u);
  EXPECT_EQ(log.Count("argument 2 of method scrollTo must not be null"), 1u);
  EXPECT_EQ(VisibleRows().front(), 0);
  Chat("updateRows", R"([10, "rows"])");
  EXPECT_EQ(log.Count("argument 1 of method updateRows is not a"), 1u);
  // The rejected rows leave the 100 loaded rows in place.
  EXPECT_EQ(list().rows()->size(), 100u);

  Chat("clearRows", "[10]");
  // clearRows leaves rows() null rather than an empty list.
  EXPECT_FALSE(list().rows());
}

TEST_F(CVNChatManagerTest, AfterABatchTheListForwardsTapsAsEvents) {
  EXPECT_EQ(list().parent(), rootController_);
  EXPECT_TRUE(list().isAppeared());
  Props(R"({"onTapLink": true})");
  // The list turns a didTapLink notification on the default centre into onTapLink. The
  // notification's object becomes the data and the tag becomes the target.
  foundation::NotificationCenter::Default().post("didTapLink", Json(R"({"url": "https://a.example"})"));
  EXPECT_EQ(WaitForEvents("onTapLink", 1, kTag),
            std::vector<Value>{Json(R"({"target": 10, "data": {"url": "https://a.example"}})")});
  Props(R"({"dark": true})");
  // A later props batch does not add the controller again: the root still has exactly one child.
  EXPECT_EQ(rootController_->children(), std::vector<std::shared_ptr<ui::ViewController>>{chat_->messagesController()});
}

TEST_F(CVNChatManagerTest, TheHostGoesWithItsView) {
  std::weak_ptr<CVNChat> weak = chat_;
  std::weak_ptr<C> list = chat_->messagesController();
  chat_.reset();
  // These are the UIManager.manageChildren arguments: container tag 1, no moves or additions, and
  // removal of the child at index 0, which is the chat.
  Ui("manageChildren", "[1, null, null, null, null, [0]]");
  // Runs the queued work so the release finishes before the checks.
  RunPending();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(list.expired());
  EXPECT_TRUE(rootController_->children().empty());
  // The view is gone, so these calls have nothing to reach. There are no expectations here; the
  // calls only have to run through.
  ui::KeyboardSimulator::Shared().show();
  ui::KeyboardSimulator::Shared().hide();
  Chat("clearRows", "[10]");
}

}  // namespace
}  // namespace cvn
