// "VoiceEngine" over the real library (synthetic audio device and cameras)
// against the loopback voice server, which reflects what it decrypts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/run_loop.h"
#include "platform/media/audio_session.h"
#include "tools/voice_server/lib/voice_server.h"
#include "voice_module/cvn_voice_engine.h"
#include "voice_module/voice_library.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;
using Kind = bridge::ScriptDriver::Record::Kind;

// Upper bound for every wait on the main run loop. When an expected event or reply never comes,
// runUntil gives up at this point, so WaitForEvent returns null and WaitForReply returns "timeout"
// instead of the test hanging.
constexpr foundation::Duration kIntegrationLimit = 20s;
// The same mode goes to the server here and to the engine later, in
// connectionInstanceSetTransportOptions; the two ends can only agree on encryption if these match.
constexpr char kMode[] = "xsalsa20_poly1305_lite";
// This id is larger than 2^32 (4294967296), so ofThisConnection only matches if each event carries
// the id at its full 64-bit width.
constexpr uint64_t kId = 5000000001ull;

class VoiceEngineModuleIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is given these bytes now, and the script sends the same key_ later as the secret
    // key, so both ends hold the same key.
    for (auto& byte : key_) byte = static_cast<uint8_t>(random());
    corvane::tools::VoiceServerOptions options;
    options.mode = kMode;
    options.key = key_;
    options.reflect = true;
    // The reflection uses ssrc 4000, which differs from the ssrc 1000 that the connection is
    // created with.
    options.reflectSsrc = 4000;
    options.durationMs = 120000;
    server_ = std::make_unique<corvane::tools::VoiceServer>(options);
    std::string error;
    // If this assert fails, the test stops before bridge_ is set. TearDown checks for a null
    // bridge_ to cover that case.
    ASSERT_TRUE(server_->Start(&error)) << error;

    media::AudioSession::Shared().Reset();
    ResetAudioSessionFlagForTesting();
    // The synthetic library replaces whatever factory was installed before, so the module's engine
    // runs on the real library.
    SetVoiceLibraryFactory(MakeSyntheticVoiceLibraryFactory());
    bridge_ = bridge::Bridge::Create({"", Value(), {"VoiceEngine"}});
    bridge_->start();
    driver_ = bridge::ScriptDriver::Attach(bridge_);
    // Listeners are added for every supported event before any call, so the events of the first
    // attempt are recorded.
    for (const std::string& event : bridge_->moduleAs<CVNVoiceEngine>("VoiceEngine")->supportedEvents()) {
      driver_->addListener("VoiceEngine", event);
    }
  }
  void TearDown() override {
    if (bridge_) {
      bridge_->invalidate();
      EXPECT_TRUE(bridge_->waitUntilInvalidated(kIntegrationLimit));
    }
    bridge_.reset();
    driver_.reset();
    // The factory is cleared only after the bridge and driver have been dropped.
    SetVoiceLibraryFactory(nullptr);
    media::AudioSession::Shared().Reset();
    ResetAudioSessionFlagForTesting();
  }

  std::vector<Value> EventsNamed(const std::string& name) {
    std::vector<Value> bodies;
    // This scans every record since the test began, so earlier bodies are returned again; callers
    // pick one with a predicate.
    for (const auto& r : driver_->records()) {
      if (r.kind == Kind::kEvent && r.name == name) bodies.push_back(r.payload);
    }
    return bodies;
  }
  // The first body of `name` for which `match` holds, or null.
  Value WaitForEvent(const std::string& name, const std::function<bool(const Value&)>& match) {
    // If nothing matches within the limit, the result stays null, and the field checks that follow
    // fail instead of blocking.
    Value found;
    foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const Value& body : EventsNamed(name)) {
            if (match(body)) {
              found = body;
              return true;
            }
          }
          return false;
        },
        kIntegrationLimit);
    return found;
  }
  Value WaitForReply(int64_t id) {
    // This stays "timeout" when no callback arrives, and the isArray assertions then reject it.
    Value found("timeout");
    foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const auto& r : driver_->records()) {
            if (r.kind == Kind::kCallback && r.id == id) {
              found = r.payload;
              return true;
            }
          }
          return false;
        },
        kIntegrationLimit);
    return found;
  }

  std::vector<uint8_t> key_ = std::vector<uint8_t>(32);
  std::unique_ptr<corvane::tools::VoiceServer> server_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

TEST_F(VoiceEngineModuleIntegrationTest, ConnectsReportsAndAnswers) {
  int64_t connect = driver_->callWithCallback(
      "VoiceEngine", "createVoiceConnection",
      MakeArray({kId, 1000, "u1", "127.0.0.1", server_->port()}));

  auto ofThisConnection = [](const Value& body) {
    // Events from other connections, or with a truncated id, are skipped.
    return body["connectionId"].toUInt64() == kId;
  };
  Value attempt = WaitForEvent("connection-attempt-callback", ofThisConnection);
  EXPECT_EQ(attempt["attempt"].toInt32(), 1) << attempt.toJsonText();
  EXPECT_EQ(attempt["nextAttemptIn"].toInt32(), 1000);
  EXPECT_EQ(attempt["result"].toInt32(), 0);

  Value speaking = WaitForEvent("user-speaking", ofThisConnection);
  EXPECT_EQ(speaking, MakeDictionary({{"isSpeaking", false}, {"userId", "u1"}, {"connectionId", kId}}))
      << speaking.toJsonText();

  Value video = WaitForEvent("on-video-callback", ofThisConnection);
  EXPECT_EQ(video["userId"].toString(), "u1") << video.toJsonText();

  // A first argument of null means the connection succeeded; the second argument describes the
  // transport that was chosen.
  Value reply = WaitForReply(connect);
  ASSERT_TRUE(reply.isArray()) << reply.toJsonText();
  EXPECT_TRUE(reply[0].isNull()) << reply.toJsonText();
  EXPECT_EQ(reply[1]["protocol"].toString(), "udp");
  EXPECT_EQ(reply[1]["address"].toString(), "127.0.0.1");
  // value_or(0) turns a missing or non-numeric port into a failed comparison.
  EXPECT_GT(reply[1]["port"].toUInt32().value_or(0), 0u);

  Value ping = WaitForEvent("ping-callback", ofThisConnection);
  // value_or(-1) makes a missing ping fail the check, because a real ping is 0 or more.
  EXPECT_GE(ping["ping"].toInt32().value_or(-1), 0) << ping.toJsonText();

  // The key as the script sends it: an array of numbers.
  Value secretKey = Value::NewArray();
  for (uint8_t byte : key_) secretKey.array()->push_back(Value(static_cast<int>(byte)));
  ASSERT_TRUE(driver_->call(
      "VoiceEngine", "connectionInstanceSetTransportOptions",
      MakeArray({kId, MakeDictionary({{"encryptionSettings",
                                       MakeDictionary({{"mode", kMode}, {"secretKey", secretKey}})}})})));

  Value stats = WaitForReply(
      driver_->callWithCallback("VoiceEngine", "connectionInstanceGetStats", MakeArray({kId})));
  ASSERT_TRUE(stats.isArray()) << stats.toJsonText();
  ASSERT_TRUE(stats[0].isDictionary()) << stats.toJsonText();
  // Every section, whatever the filter.
  EXPECT_TRUE(stats[0]["transport"].isDictionary()) << stats.toJsonText();
  EXPECT_TRUE(stats[0]["outbound"].isDictionary()) << stats.toJsonText();
  Value filtered = WaitForReply(driver_->callWithCallback(
      "VoiceEngine", "connectionInstanceGetFilteredStats", MakeArray({kId, 1})));
  EXPECT_TRUE(filtered[0]["outbound"].isDictionary()) << filtered.toJsonText();

  ASSERT_TRUE(driver_->call("VoiceEngine", "connectionInstanceDestroy", MakeArray({kId})));
  // Running the pending main-queue work lets the destroy finish, including deactivating the
  // session once the last connection is gone.
  foundation::RunLoop::Main()->runPending();
  EXPECT_FALSE(media::AudioSession::Shared().IsActive());
}

}  // namespace
}  // namespace cvn
