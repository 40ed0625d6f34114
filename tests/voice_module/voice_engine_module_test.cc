// "VoiceEngine" through the script driver over the recording fake library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/media/audio_session.h"
#include "tests/support/platform_log_capture.h"
#include "tests/voice_module/fake_voice_library.h"
#include "voice/video/video_frame.h"
#include "voice_module/cvn_voice_engine.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;
using testing::Device;
using testing::FakeLibraryState;
using Kind = bridge::ScriptDriver::Record::Kind;

// Upper bound for every wait on the main run loop.
constexpr foundation::Duration kModuleLimit = 20s;

// Values compare by content, so array and dictionary replies can be checked as a whole.
bool DeepEqual(const Value& a, const Value& b) { return a == b; }
// Ids of this size check that the full 64-bit id survives into connection lookup and into event
// bodies.
constexpr uint64_t kBigId = 5000000000ull;  // above 2^32

// Each test gets a new bridge that carries only "VoiceEngine". It sits over the fake library, and
// every library call is recorded in state_.
class VoiceEngineModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::AudioSession::Shared().Reset();
    ResetAudioSessionFlagForTesting();
    // The handler records each value the module sets. It captures this, so TearDown must remove it
    // before the fixture goes away.
    SetIdleTimerHandler([this](bool disabled) { idleTimer_.push_back(disabled); });
    bridge_ = bridge::Bridge::Create({"", Value(), {"VoiceEngine"}});
    bridge_->start();
    driver_ = bridge::ScriptDriver::Attach(bridge_);
    // Listeners are added before any call, so events from the first call are recorded.
    for (const std::string& event : module()->supportedEvents()) {
      driver_->addListener("VoiceEngine", event);
    }
  }
  void TearDown() override {
    // The bridge is invalidated before it is dropped; tests that already invalidated it, or reset
    // bridge_, are left as they are.
    Invalidate();
    bridge_.reset();
    SetIdleTimerHandler(nullptr);
    media::AudioSession::Shared().Reset();
    ResetAudioSessionFlagForTesting();
  }
  void Invalidate() {
    // Returns early when bridge_ is null or already invalid, so a second invalidation never
    // happens.
    if (!bridge_ || !bridge_->isValid()) return;
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kModuleLimit));
  }
  // The module is looked up again on each call; it is no longer reachable once bridge_ has been
  // reset.
  std::shared_ptr<CVNVoiceEngine> module() { return bridge_->moduleAs<CVNVoiceEngine>("VoiceEngine"); }

  // Calls `method` and runs the main queue until it has run.
  void Run(const char* method, Value args = Value::NewArray()) {
    ASSERT_TRUE(driver_->call("VoiceEngine", method, args)) << method;
    // The call is queued on the main loop; running the pending work makes its library calls and
    // events visible to the checks that follow.
    foundation::RunLoop::Main()->runPending();
  }
  // The reply's arguments, or "timeout".
  Value Reply(const char* method, Value args = Value::NewArray()) {
    // The callback id lets the loop below find this call's reply among all the records.
    int64_t id = driver_->callWithCallback("VoiceEngine", method, args);
    Value found("timeout");
    foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const auto& r : driver_->records()) {
            // The first callback record with this id counts as the reply.
            if (r.kind == Kind::kCallback && r.id == id) {
              found = r.payload;
              return true;
            }
          }
          return false;
        },
        kModuleLimit);
    return found;
  }
  std::vector<std::pair<std::string, Value>> Events() {
    std::vector<std::pair<std::string, Value>> events;
    // Returns every event since the test began; reading them consumes nothing.
    for (const auto& r : driver_->records()) {
      if (r.kind == Kind::kEvent) events.emplace_back(r.name, r.payload);
    }
    return events;
  }
  std::vector<Value> EventsNamed(const std::string& name) {
    std::vector<Value> bodies;
    for (auto& [n, body] : Events()) {
      if (n == name) bodies.push_back(body);
    }
    return bodies;
  }
  // The count is a running total, so a second event of the same name needs a count of 2.
  bool WaitForEvents(const std::string& name, size_t count) {
    return foundation::RunLoop::Main()->runUntil([&] { return EventsNamed(name).size() >= count; },
                                                 kModuleLimit);
  }
  // Makes the engine ready and forgets its start-up calls.
  void MakeReady() {
    // setKeepAliveChannel makes the module create the engine, and with it the device registration.
    // Clearing the calls then leaves tests with only their own calls.
    Run("setKeepAliveChannel", MakeArray({true}));
    state_->ClearCalls();
  }
  void Create(uint64_t id, const char* user = "u1") {
    callbackIds_.push_back(driver_->callWithCallback(
        "VoiceEngine", "createVoiceConnection", MakeArray({id, 1000, user, "127.0.0.1", 5000})));
    foundation::RunLoop::Main()->runPending();
  }

  // Members are built in declaration order, so state_ must be declared before scope_, which
  // installs the factory over it.
  std::shared_ptr<FakeLibraryState> state_ = std::make_shared<FakeLibraryState>();
  testing::FakeVoiceLibraryScope scope_{state_};
  // One entry per handler call, in order; false means the idle timer is enabled.
  std::vector<bool> idleTimer_;
  std::vector<int64_t> callbackIds_;
  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
  corvane::testing::PlatformLogCapture log_;
};

TEST_F(VoiceEngineModuleTest, ConstantsAndEvents) {
  Value constants = module()->constantsToExport();
  EXPECT_EQ(constants["AVAudioSessionMode"]["VOICE"].toString(), "AVAudioSessionModeVoiceChat");
  EXPECT_EQ(constants["AVAudioSessionMode"]["VIDEO"].toString(), "AVAudioSessionModeVideoChat");
  EXPECT_EQ(constants["DegradationPreference"]["BALANCED"].toInt32(), 4);
  EXPECT_EQ(module()->supportedEvents(),
            (std::vector<std::string>{"user-speaking", "on-voice", "device-changed",
                                      "volume-changed", "ping-callback",
                                      "connection-attempt-callback", "no-input-callback",
                                      "on-video-callback"}));
  // Initialisation enables the idle timer and leaves an inactive session alone.
  EXPECT_EQ(idleTimer_, std::vector<bool>{false});
  // The handler was called once, with false, while the module was created.
  EXPECT_FALSE(IdleTimerDisabled());
  EXPECT_EQ(media::AudioSession::Shared().CallCounts().activation, 0);
  // Creating the module makes no library calls; the engine is only made when something needs it.
  EXPECT_TRUE(state_->Calls().empty());
}

// Setters wait for the engine and run, in call order, before the device
// registration; the first device-changed event follows them.
TEST_F(VoiceEngineModuleTest, DeferredCallsRunWhenTheEngineIsMade) {
  // Set before the engine exists, so its first GetDevices returns this microphone.
  state_->inputs = {Device("Mic", "mic-guid", 0)};
  Run("setInputVolume", MakeArray({0.5}));
  Run("setOutputVolume", MakeArray({0.25}));
  Run("setVideoInputDevice", MakeArray({1}));
  // The three setters are held back because no engine exists yet.
  EXPECT_TRUE(state_->Calls().empty());
  EXPECT_FALSE(module()->hasCorvane());
  // This is the first call that needs the engine. The held-back setters run right after "Corvane",
  // in the order they were called, and before GetDevices and SetOnDevicesChanged. The keep-alive
  // call itself comes last.
  Run("setKeepAliveChannel", MakeArray({true}));
  EXPECT_EQ(state_->Calls(),
            (std::vector<std::string>{"Corvane", "SetInputVolume 0.500000",
                                      "SetOutputVolume 0.250000", "SetVideoInputDevice 1",
                                      "GetDevices", "SetOnDevicesChanged",
                                      "SetKeepAliveChannel true"}));
  ASSERT_TRUE(WaitForEvents("device-changed", 1));
  EXPECT_EQ(EventsNamed("device-changed")[0]["inputDevices"][0]["guid"].toString(), "mic-guid");

  // Ready: later setters go straight through; a later change is reported.
  state_->ClearCalls();
  Run("setInputVolume", MakeArray({1.0}));
  // Once the engine exists, setters go straight to the library.
  EXPECT_EQ(state_->Calls(), std::vector<std::string>{"SetInputVolume 1.000000"});
  // This is the callback the module registered with SetOnDevicesChanged. Empty lists still produce
  // an event, which brings the total to 2.
  state_->devicesChanged({}, {}, {});
  ASSERT_TRUE(WaitForEvents("device-changed", 2));
}

TEST_F(VoiceEngineModuleTest, QueriesBeforeTheEngineAnswerEmpty) {
  for (const char* method :
       {"getInputDevices", "getOutputDevices", "getVideoInputDevices", "getSupportedVideoCodecs"}) {
    Value reply = Reply(method);
    EXPECT_TRUE(reply.isArray()) << method;
    // Before the engine exists, each query replies with a single empty array and creates nothing.
    EXPECT_TRUE(DeepEqual(reply, MakeArray({Value::NewArray()}))) << method << reply.toJsonText();
  }
  EXPECT_FALSE(module()->hasCorvane());
  EXPECT_TRUE(state_->Calls().empty());

  MakeReady();
  EXPECT_TRUE(DeepEqual(Reply("getSupportedVideoCodecs"), MakeArray({MakeArray({"VP8", "H264"})})));
  // getAudioSubsystem replies with two arguments, not one array.
  EXPECT_TRUE(DeepEqual(Reply("getAudioSubsystem"), MakeArray({"standard", "dummy"})));
}

TEST_F(VoiceEngineModuleTest, DeviceChoiceByPositionOrGuid) {
  MakeReady();
  struct Case {
    Value device;
    std::string call;  // empty: nothing reaches the engine
  };
  // Numbers, -1 included, go to the index setter. Text, "default" included, goes to the guid
  // setter. Anything else makes no call and logs one warning.
  const Case cases[] = {
      {1, "SetInputDeviceIndex 1"},     {-1, "SetInputDeviceIndex -1"},
      {"default", "SetInputDevice default"}, {"abc", "SetInputDevice abc"},
      {true, ""},                       {Value(), ""},
      {MakeDictionary({{"a", 1}}), ""},
  };
  for (const Case& c : cases) {
    state_->ClearCalls();
    log_.Clear();
    Run("setInputDevice", MakeArray({c.device}));
    std::vector<std::string> expected;
    // For the refused cases the expected list stays empty.
    if (!c.call.empty()) expected.push_back(c.call);
    EXPECT_EQ(state_->Calls(), expected) << c.device.toJsonText();
    EXPECT_EQ(log_.Count("setInputDevice: the device is neither a number nor a text"),
              c.call.empty() ? 1u : 0u)
        << c.device.toJsonText();
  }
  state_->ClearCalls();
  Run("setOutputDevice", MakeArray({2}));
  Run("setOutputDevice", MakeArray({"spk"}));
  // Output devices follow the same rule: a number selects by index, text by guid.
  EXPECT_EQ(state_->Calls(),
            (std::vector<std::string>{"SetOutputDeviceIndex 2", "SetOutputDevice spk"}));
}

TEST_F(VoiceEngineModuleTest, EngineWideOptionsAndVolumes) {
  // An empty dictionary does nothing, not even make the engine.
  Run("setTransportOptions", MakeArray({Value::NewDictionary()}));
  // An empty dictionary does not create the engine.
  EXPECT_FALSE(module()->hasCorvane());
  // The recognised keys are applied in the module's own order, which differs from the order they
  // are written here. The "unknown" key is ignored without a call.
  Run("setTransportOptions",
      MakeArray({MakeDictionary({{"idleJitterBufferFlush", true},
                                 {"inputVolume", 0.5},
                                 {"echoCancellation", false},
                                 {"outputDevice", 3},
                                 {"unknown", 1}})}));
  EXPECT_EQ(state_->Calls(),
            (std::vector<std::string>{"Corvane", "GetDevices", "SetOnDevicesChanged",
                                      "SetEchoCancellation false", "SetOutputDeviceIndex 3",
                                      "SetInputVolume 0.500000", "SetIdleJitterBufferFlush true"}));
  // A volume beyond float range is refused with a line, not sent as infinity.
  state_->ClearCalls();
  // 1e300 is far above the largest float, about 3.4e38, so it would become infinity once narrowed.
  Run("setInputVolume", MakeArray({1e300}));
  Run("setTransportOptions", MakeArray({MakeDictionary({{"outputVolume", -1e300}})}));
  EXPECT_TRUE(state_->Calls().empty());
  // One warning for each refused volume: the direct setter and the transport option.
  EXPECT_EQ(log_.Count("the volume is not a finite number"), 2u);

  // true installs a level callback, and the second argument reaches the library as given. A third
  // argument makes no difference.
  Run("setEmitVADLevel", MakeArray({true, false, MakeDictionary({{"x", 1}})}));
  // false passes an empty callback instead.
  Run("setEmitVADLevel", MakeArray({false, true}));
  Run("setNoInputThreshold", MakeArray({-60}));
  EXPECT_EQ(state_->Calls(),
            (std::vector<std::string>{"SetEmitVADLevel callback false",
                                      "SetEmitVADLevel empty true",
                                      "SetNoInputThreshold -60.000000"}));
}

TEST_F(VoiceEngineModuleTest, VoiceLevelsComeAsEventsFromAnyThread) {
  Run("setEmitVADLevel", MakeArray({true, false}));
  auto level = state_->level;
  // The callback runs on a separate thread, and the event still reaches the script.
  std::thread([level] { level(-42.5f, 1); }).join();
  ASSERT_TRUE(WaitForEvents("on-voice", 1));
  Value body = EventsNamed("on-voice")[0];
  EXPECT_EQ(body["level"].toDouble(), -42.5);
  // The level stays -42.5 and the speaking value stays 1, as the library gave them.
  EXPECT_EQ(body["speaking"].toUInt32(), 1u);
}

// The session first, then the connection with its three callbacks and its
// video callback (installed before the attempt starts, so its reports come
// before the reply).
TEST_F(VoiceEngineModuleTest, CreateActivatesTheSessionAndHandsTheCallbackRecord) {
  Create(kBigId);
  // Creating the first connection activates the audio session exactly once.
  EXPECT_TRUE(media::AudioSession::Shared().IsActive());
  EXPECT_EQ(media::AudioSession::Shared().CallCounts().activation, 1);
  EXPECT_EQ(state_->Calls(),
            (std::vector<std::string>{"Corvane", "GetDevices", "SetOnDevicesChanged",
                                      "CreateVoiceConnection 1000 u1 127.0.0.1 5000"}));
  ASSERT_EQ(state_->firstOptions.size(), 1u);
  ASSERT_EQ(state_->videoCallbacks.size(), 1u);
  const corvane::TransportOptions& first = state_->firstOptions[0];
  // The options given at creation carry the speaking, attempt and ping callbacks, and leave
  // retries, encryption, the local user and the input mode unset.
  ASSERT_TRUE(first.speakingCallback && first.connection);
  EXPECT_TRUE(first.connection->attemptCallback && first.connection->pingCallback);
  EXPECT_FALSE(first.connection->retries || first.connection->encryptionSettings ||
               first.localUser || first.inputMode);

  // Each callback posts its event with the id in full.
  for (uint32_t flags : {0u, 1u, 2u, 4u, 5u}) (*first.speakingCallback)("u1", flags, true);
  (*first.connection->attemptCallback)(1, 1000, corvane::ConnectionAttemptResult::kFirstAttempt);
  (*first.connection->pingCallback)(17, "127.0.0.1", 5000);
  // ssrc 0 and an empty stream id are passed through into the event unchanged.
  state_->videoCallbacks[0]("u2", 0, "");
  ASSERT_TRUE(WaitForEvents("user-speaking", 5));
  ASSERT_TRUE(WaitForEvents("connection-attempt-callback", 1));
  ASSERT_TRUE(WaitForEvents("ping-callback", 1));
  ASSERT_TRUE(WaitForEvents("on-video-callback", 1));
  std::vector<bool> speaking;
  for (const Value& body : EventsNamed("user-speaking")) {
    speaking.push_back(body["isSpeaking"].toBool());
    EXPECT_EQ(body["connectionId"].toUInt64(), kBigId);
    EXPECT_EQ(body["userId"].toString(), "u1");
  }
  // Flags 0 give false; 1, 2, 4 and 5 each give true.
  EXPECT_EQ(speaking, (std::vector<bool>{false, true, true, true, true}));
  Value attempt = EventsNamed("connection-attempt-callback")[0];
  // kFirstAttempt is reported as result 0.
  EXPECT_TRUE(DeepEqual(attempt, MakeDictionary({{"connectionId", kBigId},
                                                  {"attempt", 1},
                                                  {"nextAttemptIn", 1000},
                                                  {"result", 0}})))
      << attempt.toJsonText();
  // The ping event carries only the ping; the address and port given to the callback are not
  // included.
  EXPECT_TRUE(DeepEqual(EventsNamed("ping-callback")[0],
                        MakeDictionary({{"connectionId", kBigId}, {"ping", 17}})));
  EXPECT_TRUE(DeepEqual(
      EventsNamed("on-video-callback")[0],
      MakeDictionary({{"connectionId", kBigId}, {"userId", "u2"}, {"ssrc", 0}, {"streamId", ""}})));
}

// Arguments that are not numbers, named in one warning by their kind or a
// short prefix, never by what an array or a dictionary holds: a text ssrc
// reads as 0 (no audio sent) and the call goes ahead; an id or a port that is
// not a number, and port 0, refuse the connection at once, in the reply too.
TEST_F(VoiceEngineModuleTest, ArgumentsThatAreNotNumbersAreNamedInAWarning) {
  Value key = Value::NewArray();
  // Key bytes 201 to 232. The last check in the loop makes sure no warning prints them.
  for (int i = 0; i < 32; ++i) key.array()->push_back(Value(201 + i));
  // One mebibyte (1048576 bytes), used to check that warnings quote only a short prefix of long
  // text.
  const std::string megabyte(1 << 20, 'k');
  const Value options = MakeDictionary({{"secretKey", key}, {"text", megabyte}});
  struct Case {
    Value id, ssrc, port;
    const char* call;  // null: refused
    const char* warning;
  };
  // A text ssrc is read as 0 and the call still goes ahead. A port or id that is text, a
  // dictionary, NaN or null is refused, and so is a port of 0 or of 65536, which is one past the
  // highest port.
  const Case cases[] = {
      {1, "1111", 5000, "CreateVoiceConnection 0 u1 127.0.0.1 5000",
       "createVoiceConnection: the ssrc \"1111\" is not a number, 0 is used: no audio is sent"},
      {2, megabyte, 5000, "CreateVoiceConnection 0 u1 127.0.0.1 5000",
       "createVoiceConnection: the ssrc \"kkkkkkkkkkkk\"... (1048576 bytes) is not a number"},
      {3, 1111, "5000", nullptr,
       "createVoiceConnection: the port \"5000\" is not a number: the connection is refused"},
      {4, 1111, options, nullptr,
       "createVoiceConnection: the port a dictionary is not a number: the connection is refused"},
      {5, 1111, 0, nullptr,
       "createVoiceConnection: the port 0 reaches no server: the connection is refused"},
      {6, 1111, 65536, nullptr, "createVoiceConnection: the port 65536 reaches no server"},
      {"7", 1111, 5000, nullptr,
       "createVoiceConnection: the connection id \"7\" is not a number: the connection is refused"},
      // NaN crosses as null, as JSON has it.
      {std::nan(""), 1111, 5000, nullptr, "createVoiceConnection: the connection id null is not"},
      {Value(), 1111, 5000, nullptr, "createVoiceConnection: the connection id null is not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // A fresh capture for each case, so it holds only that case's lines.
    corvane::testing::PlatformLogCapture log;
    state_->ClearCalls();
    const int64_t callback =
        driver_->callWithCallback("VoiceEngine", "createVoiceConnection",
                                  MakeArray({c.id, c.ssrc, "u1", "127.0.0.1", c.port}));
    foundation::RunLoop::Main()->runPending();
    const std::vector<std::string> calls = state_->Calls();
    // The first case also creates the engine, so only the last call is compared.
    if (c.call) {
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), c.call);
    } else {
      // The message after << is only built when the check fails, and at that point calls is not
      // empty.
      EXPECT_TRUE(calls.empty()) << calls.front();
      Value reply;
      for (const auto& r : driver_->records()) {
        if (r.kind == Kind::kCallback && r.id == callback) reply = r.payload;
      }
      // Moves the pointer past the method prefix. The reply's error must contain the rest of the
      // warning.
      const std::string why = c.warning + std::strlen("createVoiceConnection: ");
      EXPECT_NE(reply[0].toString().value_or("").find(why), std::string::npos)
          << reply.toJsonText();
      // A refused connection still replies with connection info, with port 0.
      EXPECT_EQ(reply[1]["port"].toInt64(), 0);
    }
    const std::vector<corvane::testing::PlatformLogCapture::Line> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, foundation::LogLevel::kWarning);
    EXPECT_NE(lines[0].second.find(c.warning), std::string::npos) << lines[0].second;
    // Even with the one-mebibyte ssrc, the line stays short.
    EXPECT_LT(lines[0].second.size(), 160u);
    EXPECT_EQ(lines[0].second.find("201"), std::string::npos);
  }
}

// Any other call with an id that is not a number addresses no connection,
// not the one of id 0, and says so.
TEST_F(VoiceEngineModuleTest, OtherCallsRefuseIdsThatAreNotNumbers) {
  // A connection at id 0 exists, so an id misread as 0 would reach it and make a library call.
  Create(0);
  state_->ClearCalls();
  corvane::testing::PlatformLogCapture log;
  // A text id, NaN (which crosses as null) and null, each passed to both methods.
  for (const Value& id : {Value("0"), Value(std::nan("")), Value()}) {
    Run("connectionInstanceSetSelfMute", MakeArray({id, true}));
    Run("connectionInstanceDestroy", MakeArray({id}));
  }
  EXPECT_TRUE(state_->Calls().empty());
  EXPECT_EQ(log.Count("connectionInstanceSetSelfMute: the connection id "), 3u);
  EXPECT_EQ(log.Count("connectionInstanceDestroy: the connection id "), 3u);
  // Connection 0 was never destroyed, so the session stays active.
  EXPECT_TRUE(media::AudioSession::Shared().IsActive());
}

TEST_F(VoiceEngineModuleTest, ConnectReplies) {
  Create(1);
  Create(2);
  corvane::ConnectionInfo info{true, "udp", "127.0.0.1", 40000};
  // Index 0 belongs to the first Create, because the fake stores the callbacks in creation order.
  state_->connectCallbacks[0](info, "");
  // Text from the network arrives as bytes: bad UTF-8 becomes U+FFFD.
  state_->connectCallbacks[1](corvane::ConnectionInfo{false, "", "10.0.0.1\xff", 0},
                              "Connection timed out");
  ASSERT_TRUE(driver_->waitForRecords(2, kModuleLimit));
  std::map<int64_t, Value> replies;
  // Replies are keyed by callback id, so they can be checked whatever order they arrived in.
  for (const auto& r : driver_->records()) {
    if (r.kind == Kind::kCallback) replies[r.id] = r.payload;
  }
  EXPECT_TRUE(DeepEqual(
      replies[callbackIds_[0]],
      MakeArray({Value(), MakeDictionary({{"protocol", "udp"}, {"address", "127.0.0.1"},
                                          {"port", 40000}})})))
      << replies[callbackIds_[0]].toJsonText();
  // A failure sends the error text as the first argument. The 0xFF byte becomes U+FFFD, which is
  // EF BF BD in UTF-8.
  EXPECT_TRUE(DeepEqual(
      replies[callbackIds_[1]],
      MakeArray({"Connection timed out",
                 MakeDictionary({{"protocol", ""}, {"address", "10.0.0.1\xEF\xBF\xBD"},
                                 {"port", 0}})})))
      << replies[callbackIds_[1]].toJsonText();
}

TEST_F(VoiceEngineModuleTest, ConnectionMethodsReachTheirConnection) {
  Create(7);
  state_->ClearCalls();
  // For "a", ssrc supplies the audio ssrc. For "b", audioSsrc wins over ssrc. Missing ssrcs become
  // 0 and a missing mute becomes false. The volume is passed as a float, 0 when absent.
  Run("connectionInstanceMergeUsers",
      MakeArray({7, MakeArray({MakeDictionary({{"id", "a"}, {"ssrc", 11}, {"videoSsrc", 12},
                                               {"rtxSsrc", 13}, {"mute", true}}),
                               MakeDictionary({{"id", "b"}, {"audioSsrc", 21}, {"ssrc", 99},
                                               {"volume", 0.5}})})}));
  Run("connectionInstanceDestroyUser", MakeArray({7, "a"}));
  Run("connectionInstanceSetLocalPan", MakeArray({7, "b", 0.25, 1}));
  Run("connectionInstanceSetLocalVolume", MakeArray({7, "b", 2}));
  Run("connectionInstanceSetLocalMute", MakeArray({7, "b", true}));
  Run("connectionInstanceSetVideoBroadcast", MakeArray({7, true}));
  Run("connectionInstanceSetPTTActive", MakeArray({7, true, true}));
  Run("connectionInstanceSetNoInputThreshold", MakeArray({7, -50}));
  EXPECT_EQ(state_->Calls(),
            (std::vector<std::string>{"MergeUsers a 11 12 13 true 0.000000",
                                      "MergeUsers b 21 0 0 false 0.500000", "DestroyUser a",
                                      "SetLocalPan b 0.250000 1.000000",
                                      "SetLocalVolume b 2.000000", "SetLocalMute b true",
                                      "SetVideoBroadcast true", "SetPTTActive true false"}));

  state_->ClearCalls();
  // Each of these five calls reaches the library as one SetTransportOptions call, recorded in the
  // order made.
  Run("connectionInstanceSetEncodingBitRate", MakeArray({7, 64000}));
  Run("connectionInstanceSetSelfMute", MakeArray({7, true}));
  Run("connectionInstanceSetSelfDeafen", MakeArray({7, true}));
  Run("connectionInstanceSetMinimumOutputDelay", MakeArray({7, 80}));
  Run("connectionInstanceConfigureConnectionRetries", MakeArray({7, 100, 1000, 5}));
  ASSERT_EQ(state_->options.size(), 5u);
  EXPECT_EQ(*state_->options[0].localUser->voiceBitRate, 64000);
  EXPECT_TRUE(*state_->options[1].localUser->selfMute);
  EXPECT_TRUE(*state_->options[2].selfDeafen);
  EXPECT_EQ(*state_->options[3].minimumOutputDelay, 80);
  // The retries call sets only maxAttempts among the fields checked here, from its last argument,
  // 5.
  EXPECT_EQ(state_->options[4].connection->retries->maxAttempts, 5);

  // The fake's connection answers with these two modes, in this order.
  EXPECT_TRUE(DeepEqual(Reply("connectionInstanceGetEncryptionModes", MakeArray({7})),
                        MakeArray({MakeArray({"aead_aes256_gcm", "xsalsa20_poly1305"})})));
}

// An id that is not there: no library call and no reply.
TEST_F(VoiceEngineModuleTest, UnknownIdsDoNothing) {
  Create(1);
  state_->ClearCalls();
  for (const char* method : {"connectionInstanceGetStats", "connectionInstanceGetEncryptionModes"}) {
    // The callback ids are dropped; the check below finds no callback record at all.
    driver_->callWithCallback("VoiceEngine", method, MakeArray({2}));
  }
  driver_->callWithCallback("VoiceEngine", "connectionInstanceGetFilteredStats",
                            MakeArray({2, 1}));
  Run("connectionInstanceSetTransportOptions", MakeArray({2, MakeDictionary({{"inputMode", 2}})}));
  Run("connectionInstanceMergeUsers", MakeArray({2, MakeArray({MakeDictionary({{"id", "a"}})})}));
  Run("connectionInstanceSetSelfMute", MakeArray({2, true}));
  Run("connectionInstanceTriggerOnVideoCallback", MakeArray({2}));
  // Runs the queued work of the three calls made without Run.
  foundation::RunLoop::Main()->runPending();
  EXPECT_TRUE(state_->Calls().empty());
  // inputMode 2 sent to an absent id does not disable the idle timer.
  EXPECT_FALSE(IdleTimerDisabled());
  for (const auto& r : driver_->records()) EXPECT_NE(r.kind, Kind::kCallback);
}

TEST_F(VoiceEngineModuleTest, StatisticsAsADictionaryOrEmptyOnAParseError) {
  Create(3);
  // Filter 4; the fake's stats text is parsed into a dictionary.
  Value stats = Reply("connectionInstanceGetFilteredStats", MakeArray({3, 4}));
  EXPECT_TRUE(DeepEqual(stats, MakeArray({MakeDictionary({{"transport", MakeDictionary({{"ping", 12}})}})})))
      << stats.toJsonText();
  // The library receives -1, not the filter that was passed.
  EXPECT_EQ(state_->Calls().back(), "GetStats -1");

  // Text that cannot be parsed gives an empty dictionary and one error line, not an error reply.
  state_->stats = "not json";
  EXPECT_TRUE(DeepEqual(Reply("connectionInstanceGetStats", MakeArray({3})),
                        MakeArray({Value::NewDictionary()})));
  EXPECT_EQ(log_.Count("Error processing statistics: "), 1u);
}

// Push to talk on one connection and voice activity on another keep the
// screen on; destroying the push-to-talk one lets it sleep again.
TEST_F(VoiceEngineModuleTest, IdleTimerFollowsPushToTalkAndRenderers) {
  Create(1);
  Create(2);
  Run("connectionInstanceSetTransportOptions", MakeArray({1, MakeDictionary({{"inputMode", 2}})}));
  Run("connectionInstanceSetTransportOptions", MakeArray({2, MakeDictionary({{"inputMode", 1}})}));
  // inputMode 2 on connection 1 disables the idle timer.
  EXPECT_TRUE(IdleTimerDisabled());
  ASSERT_EQ(state_->options.size(), 2u);
  // The push-to-talk options are present, and no release delay is given.
  ASSERT_TRUE(state_->options[0].inputModeOptions->ptt);
  EXPECT_FALSE(state_->options[0].inputModeOptions->ptt->pttReleaseDelay);
  Run("connectionInstanceDestroy", MakeArray({1}));
  // Connection 2 is still alive, but it uses inputMode 1, so the idle timer is enabled again.
  EXPECT_FALSE(IdleTimerDisabled());

  struct Renderer : VideoRenderer {
    void renderFrame(const RtcVideoFrame&) override {}
  };
  auto renderer = std::make_shared<Renderer>();
  module()->setRenderer(renderer, "s1");
  // A registered renderer also keeps the idle timer disabled.
  EXPECT_TRUE(IdleTimerDisabled());
  module()->clearRenderer(renderer, "s1");
  EXPECT_FALSE(IdleTimerDisabled());
  EXPECT_EQ(idleTimer_.back(), false);
}

// The last connection's destruction switches the keep-alive channel off and
// deactivates the session, even for an id that was never there.
TEST_F(VoiceEngineModuleTest, LastDestroyEndsKeepAliveAndSession) {
  Create(1);
  Create(2);
  state_->ClearCalls();
  Run("connectionInstanceDestroy", MakeArray({1}));
  // Each destroy releases its connection, which the fake records as "release" plus the user.
  EXPECT_EQ(state_->Calls(), std::vector<std::string>{"release u1"});
  EXPECT_TRUE(media::AudioSession::Shared().IsActive());
  Run("connectionInstanceDestroy", MakeArray({2}));
  // Destroying the last connection also switches the keep-alive channel off.
  EXPECT_EQ(state_->Calls(),
            (std::vector<std::string>{"release u1", "release u1", "SetKeepAliveChannel false"}));
  EXPECT_FALSE(media::AudioSession::Shared().IsActive());

  // A second create under a used id replaces and releases the first.
  Create(5, "a");
  Create(5, "b");
  // The second Create under id 5 releases "a"; only one connection stays alive.
  EXPECT_EQ(state_->Calls().back(), "release a");
  EXPECT_EQ(state_->connectionsAlive, 1);
}

TEST_F(VoiceEngineModuleTest, DestroyOfAnAbsentIdMakesTheEngine) {
  // Nothing exists under 9, yet the engine is created so that keep-alive can be switched off.
  Run("connectionInstanceDestroy", MakeArray({9}));
  EXPECT_EQ(state_->Calls(), (std::vector<std::string>{"Corvane", "GetDevices",
                                                       "SetOnDevicesChanged",
                                                       "SetKeepAliveChannel false"}));
}

TEST_F(VoiceEngineModuleTest, RendererRegistry) {
  struct Renderer : VideoRenderer {
    void renderFrame(const RtcVideoFrame& frame) override {
      rotations.push_back(frame.rotation);
      EXPECT_EQ(frame.timeStampNs, 0);
      // The sink gives renderers I420 frames with a timestamp of 0.
      EXPECT_EQ(frame.buffer->type(), webrtc::VideoFrameBuffer::Type::kI420);
    }
    std::vector<int> rotations;
  };
  auto first = std::make_shared<Renderer>();
  auto second = std::make_shared<Renderer>();
  module()->setRenderer(first, "s");
  module()->setRenderer(second, "s");
  // Clearing with the replaced renderer changes nothing.
  module()->clearRenderer(first, "s");
  EXPECT_TRUE(IdleTimerDisabled());
  std::vector<std::string> calls = state_->Calls();
  // Each setRenderer installs a new sink. sinks[1] below is the one made for second.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetVideoOutputSink s"), 2);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetVideoOutputSink s empty"), 0);

  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(4, 4);
  corvane::media::VideoFrameI420 frame(buffer.get(), 90);
  // The frame's rotation of 90 reaches second only.
  EXPECT_TRUE(state_->sinks[1](frame));
  EXPECT_EQ(second->rotations, std::vector<int>{90});
  EXPECT_TRUE(first->rotations.empty());

  module()->clearRenderer(second, "s");
  EXPECT_EQ(state_->Calls().back(), "SetVideoOutputSink s empty");
  EXPECT_FALSE(IdleTimerDisabled());
  // The old sink holds the renderer weakly: once gone, frames are still taken.
  std::weak_ptr<Renderer> weak = second;
  // No other reference to second remains, so it is destroyed here.
  second.reset();
  EXPECT_TRUE(weak.expired());
  // The sink has outlived its renderer and still accepts the frame.
  EXPECT_TRUE(state_->sinks[1](frame));
}

TEST_F(VoiceEngineModuleTest, AudioSession) {
  media::AudioSession& session = media::AudioSession::Shared();
  SetAudioSessionActive(true);
  // A second activation while already active does not reach the session.
  SetAudioSessionActive(true);
  EXPECT_EQ(session.CallCounts().activation, 1);
  SetAudioSessionActive(false);
  // Deactivation is counted too, so the count goes from 1 to 2.
  EXPECT_EQ(session.CallCounts().activation, 2);

  // A failed activation is logged and tried again next time.
  session.SetFaults({.activation = true});
  SetAudioSessionActive(true);
  // The failed attempt leaves the flag false, so the next call tries again.
  EXPECT_FALSE(AudioSessionFlag());
  EXPECT_EQ(log_.Count("Error updating RTCAudioSession: "), 1u);
  session.SetFaults({});
  SetAudioSessionActive(true);
  EXPECT_TRUE(session.IsActive());
  // Count: 2 before the fault, 3 for the failed attempt, 4 for the successful retry.
  EXPECT_EQ(session.CallCounts().activation, 4);

  Run("setAVAudioSessionMode", MakeArray({"AVAudioSessionModeVideoChat"}));
  EXPECT_EQ(session.Mode(), media::AudioSessionMode::kVideoChat);
  EXPECT_EQ(session.DefaultConfigurationMode(), media::AudioSessionMode::kVideoChat);
  // An unknown mode is logged and leaves the current mode as it was.
  Run("setAVAudioSessionMode", MakeArray({"AVAudioSessionModeMeasurement"}));
  EXPECT_EQ(session.Mode(), media::AudioSessionMode::kVideoChat);
  EXPECT_EQ(log_.Count("setAVAudioSessionMode: unknown mode"), 1u);
  session.SetFaults({.mode = true});
  Run("setAVAudioSessionMode", MakeArray({"AVAudioSessionModeVoiceChat"}));
  // Even when setting the mode fails, the default configuration mode is still updated to the new
  // value. The failure is logged and the session stays active.
  EXPECT_EQ(session.DefaultConfigurationMode(), media::AudioSessionMode::kVoiceChat);
  EXPECT_EQ(log_.Count("Error updating RTCAudioSession: "), 2u);
  EXPECT_TRUE(session.IsActive());
}

TEST_F(VoiceEngineModuleTest, DeviceBodies) {
  corvane::media::DeviceDescription unterminated = Device(std::string(128, 'n'), "g", 0);
  // The guid array is filled with no terminating zero. The body reads no further than the field,
  // giving 128 characters.
  std::memset(unterminated.guid, 'g', sizeof(unterminated.guid));
  // Device "A" says index 7, but each body reports its position in the list.
  state_->inputs = {Device("A", "a", 7), Device("B\xff", "b", 0), unterminated};
  auto camera = [](const char* name, int facing) {
    corvane::media::VideoInputDeviceDescription c{};
    static_cast<corvane::media::DeviceDescription&>(c) = Device(name, name, 4);
    c.facing = facing;
    return c;
  };
  // Facing 1 is front and 2 is back; 0 and 3 are both reported as unknown.
  state_->cameras = {camera("f", 1), camera("b", 2), camera("z", 0), camera("t", 3)};
  MakeReady();
  Value inputs = Reply("getInputDevices")[0];
  ASSERT_EQ(inputs.array()->size(), 3u);
  for (int64_t i = 0; i < 3; ++i) EXPECT_EQ(inputs[i]["index"].toInt64(), i);
  EXPECT_EQ(inputs[1]["name"].toString(), "B\xEF\xBF\xBD");
  EXPECT_EQ(inputs[2]["name"].toString(), std::string(128, 'n'));
  EXPECT_EQ(inputs[2]["guid"].toString(), std::string(128, 'g'));
  Value cameras = Reply("getVideoInputDevices")[0];
  std::vector<std::string> facing;
  for (const Value& c : *cameras.array()) facing.push_back(c["facing"].toString().value_or("?"));
  EXPECT_EQ(facing, (std::vector<std::string>{"front", "back", "unknown", "unknown"}));
  EXPECT_EQ(cameras[3]["index"].toInt64(), 3);
  // No output devices were set, so the reply holds an empty array.
  EXPECT_TRUE(Reply("getOutputDevices")[0].array()->empty());
}

TEST_F(VoiceEngineModuleTest, NotificationsForwardedUntilInvalidation) {
  foundation::NotificationCenter::Default().post(kVoiceEngineNoInputCallback,
                                                 MakeDictionary({{"any", "thing"}}));
  // The notification's body is forwarded as the event body without changes.
  ASSERT_TRUE(WaitForEvents("no-input-callback", 1));
  EXPECT_TRUE(DeepEqual(EventsNamed("no-input-callback")[0], MakeDictionary({{"any", "thing"}})));
  Invalidate();
  foundation::NotificationCenter::Default().post(kVoiceEngineNoInputCallback, Value("late"));
  foundation::NotificationCenter::Default().post(kVoiceEnginePingCallback, Value("late"));
  foundation::RunLoop::Main()->runPending();
  // After invalidation, neither late notification becomes an event.
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_TRUE(EventsNamed("volume-changed").empty());
}

// Invalidation releases the connections; the engine goes with the module
// (when the bridge lets go of it), after them.
TEST_F(VoiceEngineModuleTest, InvalidationReleasesConnectionsBeforeTheEngine) {
  Create(1);
  Create(2, "u2");
  Run("connectionInstanceSetTransportOptions", MakeArray({1, MakeDictionary({{"inputMode", 2}})}));
  // Invalidating the bridge releases both connections and deactivates the session, while the
  // engine is still alive.
  Invalidate();
  EXPECT_EQ(state_->connectionsAlive, 0);
  EXPECT_FALSE(media::AudioSession::Shared().IsActive());
  bridge_.reset();
  driver_.reset();
  // The engine is released only after both the bridge and the driver have let go of the module.
  EXPECT_EQ(state_->librariesAlive, 0);
  EXPECT_EQ(state_->releases, (std::vector<std::string>{"connection released",
                                                        "connection released",
                                                        "engine released"}));
}

TEST_F(VoiceEngineModuleTest, DestructionWithoutInvalidationReleasesConnectionsFirst) {
  // A module with no bridge; the connections are made directly and get no callback.
  auto lone = std::make_shared<CVNVoiceEngine>();
  lone->createVoiceConnection(kBigId, 1, "u", "127.0.0.1", 1, bridge::Callback());
  lone->createVoiceConnection(2, 2, "v", "127.0.0.1", 1, bridge::Callback());
  lone.reset();
  // Destroying it releases both connections before the engine.
  EXPECT_EQ(state_->releases, (std::vector<std::string>{"connection released",
                                                        "connection released",
                                                        "engine released"}));
}

// Library callbacks on another thread while main waits inside
// createVoiceConnection reach the script without main's help.
TEST_F(VoiceEngineModuleTest, WorkerEventsWhileMainWaitsInCreate) {
  // The fake runs this on its own thread and waits for it inside CreateVoiceConnection, while main
  // is blocked in the create.
  state_->duringCreate = [] {
    foundation::NotificationCenter::Default().post(
        kVoiceEngineSpeakingStatusChanged, MakeDictionary({{"isSpeaking", true}}));
  };
  Create(1);
  EXPECT_EQ(state_->connectionsAlive, 1);
  // The speaking event arrives even though main was busy when the notification was posted.
  ASSERT_TRUE(WaitForEvents("user-speaking", 1));
}

}  // namespace
}  // namespace cvn
