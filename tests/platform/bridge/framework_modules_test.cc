/*
 * Checks the framework modules through a started bridge and a ScriptDriver standing in for the
 * script. These are link opening, push notification forwarding and per-socket websocket content
 * handling. The static entry points on the module classes reach the live bridge's module, and the
 * driver records the events the script would get. Listen drains the module's queue after
 * subscribing, so observation has begun before anything is sent. The file also covers
 * FrameUpdateDriver, with a hand-ticked clock from a factory and with the default clock driven by
 * a fake time source.
 */
#include "platform/bridge/framework_modules.h"

#include <gtest/gtest.h>

#include "platform/bridge/frame_driver.h"
#include "platform/bridge/script_driver.h"
#include "tests/support/platform_log_capture.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using foundation::MakeDictionary;
using Kind = ScriptDriver::Record::Kind;

constexpr foundation::Duration kFrameworkLimit = 10s;

class FrameworkModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = Bridge::Create({"", Value(), {"LinkingManager", "PushNotificationManager", "WebSocketModule"}});
    bridge_->start();
    driver_ = ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kFrameworkLimit));
  }
  // Subscribes and waits until the module has started observing.
  void Listen(const std::string& module, const std::string& event) {
    driver_->addListener(module, event);
    // An empty sync block returns only after everything queued before it has run, including the
    // listener's registration.
    bridge_->methodQueueOf(module)->sync([] {});
  }
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptDriver> driver_;
};

TEST_F(FrameworkModulesTest, LinkingEntryPointsReachTheScript) {
  // With no listener yet, this URL produces no record; only the two later events arrive.
  LinkingModule::OpenURL("corvane://before-listening");  // nobody listens yet
  Listen("LinkingManager", "url");
  EXPECT_TRUE(LinkingModule::OpenURL("corvane://channels/1", "com.example.source", Value()));
  EXPECT_TRUE(LinkingModule::ContinueUserActivity(
      MakeDictionary({{"activityType", "browsing"}, {"webpageURL", "https://corvane.invalid/x"}})));
  // Any other activity type returns false and sends nothing.
  EXPECT_FALSE(LinkingModule::ContinueUserActivity(MakeDictionary({{"activityType", "other"}})));
  ASSERT_TRUE(driver_->waitForRecords(2, kFrameworkLimit));
  auto records = driver_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "url");
  EXPECT_EQ(records[0].payload, MakeDictionary({{"url", "corvane://channels/1"}}));
  // A browsing activity's webpageURL arrives as the event's url.
  EXPECT_EQ(records[1].payload["url"].toString(), "https://corvane.invalid/x");
}

TEST_F(FrameworkModulesTest, PushForwardsBecomeEvents) {
  Listen("PushNotificationManager", "remoteNotificationsRegistered");
  // The token is raw bytes; the script is expected to see their hex text.
  PushNotificationModule::DidRegisterForRemoteNotifications(std::string("\x01\xab\xff", 3));
  PushNotificationModule::DidReceiveRemoteNotification(MakeDictionary({{"aps", 1}}));
  PushNotificationModule::DidFailToRegisterForRemoteNotifications("no network");
  ASSERT_TRUE(driver_->waitForRecords(3, kFrameworkLimit));
  auto records = driver_->records();
  EXPECT_EQ(records[0].name, "remoteNotificationsRegistered");
  EXPECT_EQ(records[0].payload["deviceToken"].toString(), "01abff");
  EXPECT_EQ(records[1].name, "remoteNotificationReceived");
  EXPECT_EQ(records[1].payload["aps"].toInt64(), 1);
  EXPECT_EQ(records[2].payload["message"].toString(), "no network");
}

// Answers with the upper-cased text plus "#" and the socket id, marked as text.
class UpperCaseHandler : public WebSocketContentHandler {
 public:
  Value processMessage(const WebSocketMessage& message, int64_t socketId,
                       std::string* type) override {
    *type = "text";
    std::string out = message.data;
    for (char& c : out) c = static_cast<char>(toupper(c));
    return Value(out + "#" + std::to_string(socketId));
  }
};

TEST_F(FrameworkModulesTest, WebSocketContentHandlerPerSocket) {
  auto ws = bridge_->moduleAs<WebSocketModule>("WebSocketModule");
  auto queue = bridge_->methodQueueOf("WebSocketModule");
  // The handler is set on the module's own queue and waited for, so it is in place before the
  // first delivery.
  queue->sync([&] { ws->setContentHandler(7, std::make_shared<UpperCaseHandler>()); });
  ws->deliverMessage(7, {true, "abc"});
  // Socket 8 has no handler. Binary data reaches the script encoded, while text passes unchanged.
  ws->deliverMessage(8, {true, std::string("\x00\xff", 2)});
  ws->deliverMessage(8, {false, "plain"});
  queue->sync([&] { ws->setContentHandler(7, nullptr); });
  // Once its handler is removed, socket 7 falls back to the default encoding, as the last record
  // shows.
  ws->deliverMessage(7, {true, "abc"});
  ASSERT_TRUE(driver_->waitForRecords(4, kFrameworkLimit));
  auto records = driver_->records();
  EXPECT_EQ(records[0].payload, MakeDictionary({{"id", 7}, {"data", "ABC#7"}, {"type", "text"}}));
  EXPECT_EQ(records[1].payload, MakeDictionary({{"id", 8}, {"data", "AP8="}, {"type", "binary"}}));
  EXPECT_EQ(records[2].payload, MakeDictionary({{"id", 8}, {"data", "plain"}, {"type", "text"}}));
  EXPECT_EQ(records[3].payload["data"].toString(), "YWJj");
}

// Messages keep arriving from the transport after the bridge has ended:
// each is dropped with a log line, never delivered, never a crash.
TEST_F(FrameworkModulesTest, WebSocketMessagesAfterInvalidationAreDropped) {
  // A local capture, since this fixture has none of its own.
  corvane::testing::PlatformLogCapture log;
  auto ws = bridge_->moduleAs<WebSocketModule>("WebSocketModule");
  Listen("WebSocketModule", "websocketMessage");
  bridge_->invalidate();
  // A message that arrives while invalidation is still running is dropped as well.
  ws->deliverMessage(3, {false, "while ending"});
  ASSERT_TRUE(bridge_->waitUntilInvalidated(kFrameworkLimit));
  ws->deliverMessage(3, {false, "after"});  // the registry is empty now
  // Both drops, during and after invalidation, log the same line.
  EXPECT_EQ(log.Count("websocket message for socket 3 after invalidation; dropped"), 2u);
  EXPECT_TRUE(driver_->records().empty());
}

// A clock the test ticks by hand, recording what the driver asked of it.
class ManualClock : public FrameClock {
 public:
  explicit ManualClock(std::function<void(FrameClock&)> tick) : tick_(std::move(tick)) {}
  void addToRunLoop(const std::shared_ptr<foundation::RunLoop>&, foundation::RunLoopMode mode) override {
    mode_ = mode;
  }
  void removeFromRunLoop(const std::shared_ptr<foundation::RunLoop>&, foundation::RunLoopMode) override {}
  void setPaused(bool paused) override { paused_ = paused; }
  bool isPaused() const override { return paused_; }
  void invalidate() override { invalidated_ = true; }
  // Fixed values, so each update is expected to carry 12.5 and 1.0.
  double timestamp() const override { return 12.5; }
  double duration() const override { return 1.0; }
  void fire() { tick_(*this); }

  std::function<void(FrameClock&)> tick_;
  foundation::RunLoopMode mode_ = foundation::RunLoopMode::kDefault;
  bool paused_ = false;
  bool invalidated_ = false;
};

class CountingObserver : public FrameObserver {
 public:
  bool paused() const override { return paused_; }
  void didUpdateFrame(const FrameUpdate& u) override {
    updates.push_back(u);
    if (updates.size() == 2) paused_ = true;  // wants two frames only
  }
  std::vector<FrameUpdate> updates;
  bool paused_ = false;
};

// The factory runs inside the constructor and gets the tick to wrap. The clock is added in common
// mode and stays paused while no observer wants frames.
TEST(FrameUpdateDriverTest, ClockFromTheFactoryPausesWithItsObservers) {
  std::shared_ptr<ManualClock> clock;
  FrameUpdateDriver driver(foundation::RunLoop::Main(), [&](std::function<void(FrameClock&)> tick) {
    clock = std::make_shared<ManualClock>(std::move(tick));
    return clock;
  });
  ASSERT_NE(clock, nullptr);
  EXPECT_EQ(clock->mode_, foundation::RunLoopMode::kCommon);
  EXPECT_TRUE(clock->isPaused());  // nobody wants frames yet
  auto observer = std::make_shared<CountingObserver>();
  driver.addObserver(observer);
  EXPECT_FALSE(clock->isPaused());
  clock->fire();
  clock->fire();
  ASSERT_EQ(observer->updates.size(), 2u);
  EXPECT_EQ(observer->updates[0].timestamp, 12.5);
  EXPECT_EQ(observer->updates[0].duration, 1.0);
  // After the observer paused itself on its second update, the driver paused the clock.
  EXPECT_TRUE(clock->isPaused());  // the observer paused itself
  driver.invalidate();
  EXPECT_TRUE(clock->invalidated_);
  clock->fire();  // a late tick after invalidation reaches nobody
  EXPECT_EQ(observer->updates.size(), 2u);
}

TEST(FrameUpdateDriverTest, DefaultClockTicksOnTheRunLoop) {
  foundation::ScopedFakeClock fake;
  // Without a factory the driver uses its default clock on the given run loop. Advancing the fake
  // clock by one frame interval and running pending work delivers exactly one update, with a
  // duration of 1/60.
  FrameUpdateDriver driver(foundation::RunLoop::Main(), nullptr);
  auto observer = std::make_shared<CountingObserver>();
  driver.addObserver(observer);
  fake.advance(foundation::FrameSource::kFrameInterval);
  foundation::RunLoop::Main()->runPending();
  ASSERT_EQ(observer->updates.size(), 1u);
  EXPECT_NEAR(observer->updates[0].duration, 1.0 / 60, 1e-6);
}

}  // namespace
}  // namespace bridge
