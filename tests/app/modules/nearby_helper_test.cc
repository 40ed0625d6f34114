// "NearbyHelper" through the script driver over the in-process nearby air.
#include "app/modules/nearby_helper.h"

#include <gtest/gtest.h>

#include "platform/services/nearby_client.h"
#include "tests/app/promise_driver_fixture.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using foundation::MakeArray;
using foundation::Value;
using services::NearbyAirForTesting;
using Kind = bridge::ScriptDriver::Record::Kind;

// Every test starts a bridge that registers only NearbyHelper and listens for its three events, so
// the driver records each event the module sends. The in-process air's switches are reset on both
// sides of a test so that no publication, subscription or manager carries over.
class NearbyHelperTest : public testing::PromiseDriverFixture {
 protected:
  // The switches are reset before the bridge starts, so the module's first call meets a fresh air.
  // Listeners are added after start, one for each event name the module can send.
  void SetUp() override {
    NearbyAirForTesting::ResetSwitches();
    StartBridge({"NearbyHelper"});
    for (const char* event : {"nearbyMessageReceived", "nearbyMessageLost", "nearbyError"}) {
      driver_->addListener("NearbyHelper", event);
    }
  }
  void TearDown() override {
    // The base teardown runs first, so the bridge is gone before the air is reset for the next
    // test.
    PromiseDriverFixture::TearDown();
    NearbyAirForTesting::ResetSwitches();
  }
  // Runs `method` and waits until the module's queue has done it.
  void Run(const char* method, Value args = Value::NewArray()) {
    ASSERT_TRUE(driver_->call("NearbyHelper", method, args)) << method;
    // The empty block works as a barrier: sync returns only after every job queued earlier on the
    // module's queue has run, including the call just made.
    auto queue = bridge_->methodQueueOf("NearbyHelper");
    queue->sync([] {});
  }
  // Rebuilt from the driver's records on each call, in arrival order, keeping only events as name
  // and payload pairs.
  std::vector<std::pair<std::string, Value>> Events() {
    std::vector<std::pair<std::string, Value>> events;
    for (const auto& r : driver_->records()) {
      if (r.kind == Kind::kEvent) events.emplace_back(r.name, r.payload);
    }
    return events;
  }
  bool WaitForEvents(size_t count) {
    // Pumps the main run loop until at least `count` events are recorded, or until kLimit passes,
    // in which case it returns false so callers can ASSERT on it.
    return foundation::RunLoop::Main()->runUntil([&] { return Events().size() >= count; }, kLimit);
  }
  // Returns the content of each live publication and checks on each one that it goes out over
  // Bluetooth Low Energy alone; an empty result means nothing is published.
  std::vector<std::string> Published() {
    std::vector<std::string> contents;
    for (const auto& p : NearbyAirForTesting::Publications()) {
      EXPECT_EQ(p.discoveryMediums, services::kNearbyDiscoveryMediumBLE);
      contents.push_back(p.content);
    }
    return contents;
  }

  // Holds the platform log lines for the test's lifetime; Count matches lines that contain the
  // given text.
  corvane::testing::PlatformLogCapture log_;
};

// With no setup call there is no manager, so publishing and listening put nothing on the air. The
// publish call still logs its line, exactly once.
TEST_F(NearbyHelperTest, NothingIsPublishedBeforeSetupButTheLineIsWritten) {
  Run("publishNearbyMessage", MakeArray({"hello"}));
  Run("listenForNearbyMessages");
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(NearbyAirForTesting::SubscriptionMediums().empty());
  EXPECT_EQ(log_.Count("publishing: hello"), 1u);
  // The permission is taken as granted all the same.
  EXPECT_TRUE(services::NearbyClient::PermissionGranted());
}

// One publication lives at a time, over Bluetooth Low Energy only; an
// empty text is an empty payload; stop ends both and keeps the manager.
TEST_F(NearbyHelperTest, PublishingReplacesTheLivePublication) {
  // Setup creates the manager and also turns on the client's debug logging.
  Run("setupNearbyPermission", MakeArray({"api-key"}));
  EXPECT_TRUE(services::NearbyClient::DebugLogging());
  Run("publishNearbyMessage", MakeArray({"first"}));
  Run("publishNearbyMessage", MakeArray({"second"}));
  EXPECT_EQ(Published(), (std::vector<std::string>{"second"}));
  Run("publishNearbyMessage", MakeArray({""}));
  EXPECT_EQ(Published(), (std::vector<std::string>{""}));
  // Count matches lines containing the text, so "first", "second" and the empty text each add one
  // line.
  EXPECT_EQ(log_.Count("publishing: "), 3u);

  Run("listenForNearbyMessages");
  // Stop runs after a listen call, so it must end the subscription as well as the publication.
  Run("stopNearby");
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(NearbyAirForTesting::SubscriptionMediums().empty());
  EXPECT_EQ(log_.Count("stop publishing"), 1u);
  // The manager survives stop, which is why the next publish works without a fresh setup.
  EXPECT_EQ(NearbyAirForTesting::ManagerCount(), 1u);
  Run("publishNearbyMessage", MakeArray({"after stop"}));
  EXPECT_EQ(Published(), (std::vector<std::string>{"after stop"}));

  // A long text is published whole; its log line shows the start and the length.
  const std::string longText = std::string(200, 'a') + std::string(4 << 20, 'b');
  // The text is 200 'a' followed by 4 << 20 = 4194304 'b', 4194504 bytes in all. The log shows
  // only the 200 'a', then "..." and that total.
  Run("publishNearbyMessage", MakeArray({longText}));
  EXPECT_EQ(Published(), std::vector<std::string>{longText});
  EXPECT_EQ(log_.Count("publishing: " + std::string(200, 'a') + "... (4194504 bytes)"), 1u);
  for (const auto& [level, line] : log_.Lines()) EXPECT_LT(line.size(), 1000u);
}

// Listening twice keeps one subscription: a found text arrives once. Texts
// that are not UTF-8 arrive as null.
TEST_F(NearbyHelperTest, FoundAndLostTextsArriveOnceEach) {
  Run("setupNearbyPermission", MakeArray({"api-key"}));
  Run("listenForNearbyMessages");
  Run("listenForNearbyMessages");
  // Two listen calls leave a single subscription, over Bluetooth Low Energy.
  EXPECT_EQ(NearbyAirForTesting::SubscriptionMediums(),
            (std::vector<int>{services::kNearbyDiscoveryMediumBLE}));
  NearbyAirForTesting::Found("héllo");
  NearbyAirForTesting::Found(std::string("\xff\xfe", 2));
  NearbyAirForTesting::Lost("héllo");
  NearbyAirForTesting::Lost("");
  ASSERT_TRUE(WaitForEvents(4));
  // The extra 50 ms gives any duplicate delivery time to arrive before the exact comparison below.
  foundation::RunLoop::Main()->runFor(std::chrono::milliseconds(50));
  // Events arrive in the order Found and Lost were called. A lost empty text stays an empty string
  // rather than null.
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, Value>>{
                          {"nearbyMessageReceived", Value("héllo")},
                          {"nearbyMessageReceived", Value()},
                          {"nearbyMessageLost", Value("héllo")},
                          {"nearbyMessageLost", Value("")}}));
}

TEST_F(NearbyHelperTest, ClientErrorsBecomeErrorEvents) {
  Run("setupNearbyPermission", MakeArray({"api-key"}));
  // A second setup replaces the manager: its handlers alone report.
  Run("setupNearbyPermission", MakeArray({"api-key"}));
  EXPECT_EQ(NearbyAirForTesting::ManagerCount(), 1u);
  using services::NearbyError;
  // Five reports, each an error with a flag. The expected events show that only flagged reports
  // send anything: microphone permission as 0, Bluetooth permission and Bluetooth power as 1 each.
  const std::pair<NearbyError, bool> reports[] = {
      {NearbyError::kMicrophonePermission, true}, {NearbyError::kBluetoothPermission, true},
      {NearbyError::kBluetoothPower, true},       {NearbyError::kMicrophonePermission, false},
      {NearbyError::kBluetoothPower, false}};
  for (const auto& [error, flag] : reports) NearbyAirForTesting::Report(error, flag);
  ASSERT_TRUE(WaitForEvents(3));
  // The extra 50 ms lets stray events show up before the exact comparison, whether from the
  // replaced manager or from unflagged reports.
  foundation::RunLoop::Main()->runFor(std::chrono::milliseconds(50));
  EXPECT_EQ(Events(), (std::vector<std::pair<std::string, Value>>{
                          {"nearbyError", Value(0)}, {"nearbyError", Value(1)}, {"nearbyError", Value(1)}}));
}

}  // namespace
}  // namespace cvn
