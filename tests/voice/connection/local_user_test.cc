// The local user on a real call: its audio send stream and the devices that
// decide it, the encoder it asks for, the 10 ms speaking step, the options a
// connection applies, and its audio end to end through the voice server.

#include "voice/connection/local_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/voice/connection/connection_test_util.h"

namespace corvane::media {
namespace {

using testing::ServerConnectionFixture;
using testing::SpeakingReport;
using tools::ReceivedRtpPacket;

constexpr int64_t kLocalMs = 1'000'000;
constexpr uint32_t kLocalSsrc = 1000;
constexpr uint32_t kReflectSsrc = 5678;

// A connection's local user with a voice server to send to. The engine's
// device is pumped by hand: nothing is captured unless a test pumps it.
class LocalUserFixture : public ServerConnectionFixture {
 protected:
  LocalUserFixture() : ServerConnectionFixture(kReflectSsrc) {}

  // Pumps capture blocks, a little apart, until `done` holds (checked on
  // the worker loop) or the bound runs out.
  bool PumpUntil(const std::function<bool()>& done, int maxBlocks = 3000) {
    for (int i = 0; i < maxBlocks; ++i) {
      adm_->PumpCapture(1);
      if (i % 5 == 0) {
        bool met = false;
        OnLoop([&] { met = done(); });
        if (met)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bool met = false;
    OnLoop([&] { met = done(); });
    return met;
  }

  std::vector<ReceivedRtpPacket> Sent(uint32_t ssrc = kLocalSsrc) {
    return server_.Server().RecentPackets(ssrc);
  }

  // Push to talk, held: the mode keeps captured audio flowing.
  static TransportOptions HoldPushToTalk(bool priority = false) {
    TransportOptions options;
    options.inputMode = 2;
    options.inputModeOptions =
        InputModeOptions{.ptt = PttOptions{.active = true, .priority = priority}};
    return options;
  }

};

class LocalUserTest : public LocalUserFixture {};

// The stream needs a source and an input device; the user is an audio
// sender either way, a self-mute given first holds for the stream made
// later, and every new stream gets a fresh network route.
TEST_F(LocalUserTest, DevicesDecideTheStream) {
  corvane::testing::LogCapture log(rtc::LS_WARNING);
  OnLoop([&] { adm_->recordingCount = 0; });
  auto connection = Open("me", kLocalSsrc);
  auto silent = Open("zero", 0);
  LocalUser* user = connection->GetLocalUser();
  OnLoop([&] {
    EXPECT_EQ(user->GetAudioStream(), nullptr);
    EXPECT_EQ(silent->GetLocalUser()->GetAudioStream(), nullptr);
    EXPECT_EQ(engine().GetAudioSenderCount(), 2u);
    EXPECT_EQ(user->GetNetworkRouteId(), 0);
    connection->SetTransportOptions(MakeSelfMuteOptions(true));
    connection->SetTransportOptions(HoldPushToTalk());

    adm_->recordingCount = 1;
    engine().SetAudioInputDevice("default");
    ASSERT_NE(user->GetAudioStream(), nullptr);
    EXPECT_EQ(silent->GetLocalUser()->GetAudioStream(), nullptr);  // never with source 0
    EXPECT_EQ(user->GetNetworkRouteId(), 1);
    const auto& config = user->GetAudioStream()->GetConfig();
    EXPECT_EQ(config.rtp.ssrc, kLocalSsrc);
    ASSERT_GE(config.rtp.extensions.size(), 1u);
    EXPECT_EQ(config.rtp.extensions[0].uri, LocalUser::kAudioLevelExtensionUri);
    EXPECT_EQ(config.rtp.extensions[0].id, 1);
    // The codec's range: WebRTC warns about an unset one on every change.
    EXPECT_GT(config.min_bitrate_bps, 0);
    EXPECT_GE(config.max_bitrate_bps, config.min_bitrate_bps);
  });
  Attach(*connection, kLocalSsrc);

  // Muted from the start: the audio level says silence, and a muted user
  // does not speak, so only the ten silence frames leave.
  ASSERT_TRUE(PumpUntil([&] { return Sent().size() >= 10; }));
  std::vector<ReceivedRtpPacket> muted = Sent();
  EXPECT_TRUE(muted.back().silence);
  EXPECT_EQ(muted.back().audioLevel, 127);

  OnLoop([&] { connection->SetTransportOptions(MakeSelfMuteOptions(false)); });
  ASSERT_TRUE(PumpUntil([&] {
    const auto sent = Sent();
    return !sent.back().silence && sent.back().audioLevel < 100;
  }));

  // Rebuilt for an audio codec and for a new device: one route each.
  OnLoop([&] {
    webrtc::AudioSendStream* first = user->GetAudioStream();
    (void)first;
    CodecOptions codecs;
    codecs.audioCodec = *kDefaultCodecOptions.audioCodec;
    connection->SetTransportOptions(TransportOptions{.codecs = codecs});
    EXPECT_EQ(user->GetNetworkRouteId(), 2);
    engine().SetAudioInputDevice("default");
    EXPECT_EQ(user->GetNetworkRouteId(), 3);
    ASSERT_NE(user->GetAudioStream(), nullptr);
    EXPECT_EQ(engine().GetAudioSenderCount(), 2u);
  });
  // Three streams made: WebRTC checks a new one's default range once (see
  // SetSendBitRateRange); no change to a stream finds it unset.
  EXPECT_LE(log.Count("Config is invalid"), 3u) << log.Text();
}

// What the stream's encoder is asked for, step by step, while push to talk
// keeps frames flowing into it.
TEST_F(LocalUserTest, EncoderProbeTable) {
  auto connection = Open("me", kLocalSsrc);
  LocalUser* user = connection->GetLocalUser();
  OnLoop([&] {
    engine().SetAudioInputDevice("default");
    connection->SetTransportOptions(HoldPushToTalk());
  });
  AudioEncoderControl::Record first;
  OnLoop([&] { first = user->GetEncoderRecord(); });
  const webrtc::SdpAudioFormat mono(
      "opus", 48000, 2, {{"stereo", "0"}, {"useinbandfec", "0"}, {"usedtx", "0"}});
  EXPECT_EQ(first.format, mono);
  EXPECT_EQ(first.payloadType, 120);
  const int codecDefault = first.targetBitRate;
  ASSERT_GT(codecDefault, 0);

  auto encoding = [](AudioEncodingOptions audio) {
    TransportOptions options;
    options.localUser = EncodingOptions{.audioEncoding = audio};
    return options;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using Record = AudioEncoderControl::Record;
  Record previous = first;  // what the step before left
  struct Step {
    const char* name;
    TransportOptions options;
    std::function<bool(const Record&)> expected;
  };
  const std::vector<Step> steps = {
      {"default loss", {}, [](const Record& r) { return r.packetLoss == 0.0f; }},
      {"fec later makes a new encoder", encoding({.fec = true}),
       [&](const Record& r) {
         return r.encodersMade > previous.encodersMade &&
                r.format.parameters.at("useinbandfec") == "1" &&
                r.format.num_channels == 2 && r.format.parameters.at("stereo") == "0";
       }},
      {"voice bit rate", MakeEncodingBitRateOptions(40000),
       [](const Record& r) { return r.targetBitRate == 40000; }},
      {"0 is the codec's own", MakeEncodingBitRateOptions(0),
       [&](const Record& r) { return r.targetBitRate == codecDefault; }},
      {"loss 0.129", encoding({.packetLossRate = 0.129}),
       [](const Record& r) { return std::fabs(r.packetLoss - 0.12f) < 1e-6f; }},
      {"loss NaN", encoding({.packetLossRate = nan}),
       [](const Record& r) { return r.packetLoss == 0.0f; }},
      {"loss 2", encoding({.packetLossRate = 2.0}),
       [](const Record& r) { return r.packetLoss == 1.0f; }},
      {"loss -1", encoding({.packetLossRate = -1.0}),
       [](const Record& r) { return r.packetLoss == 0.0f; }},
      {"an empty group changes nothing", encoding({}),
       [&](const Record& r) {
         return r.encodersMade == previous.encodersMade && r.packetLoss == 0.0f;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    OnLoop([&] { connection->SetTransportOptions(step.options); });
    Record record;
    EXPECT_TRUE(PumpUntil([&] {
      record = user->GetEncoderRecord();
      return step.expected(record);
    })) << "encoders " << record.encodersMade << " target " << record.targetBitRate << " loss "
        << record.packetLoss;
    previous = record;
  }
  OnLoop([&] { EXPECT_EQ(user->GetVoiceBitRate(), 0); });
}

// The send format: Opus is always 48000 Hz and two channels, "stereo" says
// how many it encodes; other codecs keep their own.
TEST(LocalUserSendFormatTest, Table) {
  struct Case {
    AudioSendCodec codec;
    bool fec, dtx;
    webrtc::SdpAudioFormat format;
  };
  const std::vector<Case> cases = {
      {{120, "opus", 48000, 1}, false, false,
       {"opus", 48000, 2, {{"stereo", "0"}, {"useinbandfec", "0"}, {"usedtx", "0"}}}},
      {{111, "opus", 16000, 2}, true, true,
       {"opus", 48000, 2, {{"stereo", "1"}, {"useinbandfec", "1"}, {"usedtx", "1"}}}},
      {{9, "G722", 8000, 1}, false, true,
       {"G722", 8000, 1, {{"stereo", "0"}, {"useinbandfec", "0"}, {"usedtx", "1"}}}},
      {{0, "PCMU", 8000, 0}, false, false,
       {"PCMU", 8000, 1, {{"stereo", "0"}, {"useinbandfec", "0"}, {"usedtx", "0"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec.name);
    EXPECT_EQ(MakeAudioSendFormat(c.codec, c.fec, c.dtx), c.format);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<double, int>> losses = {
      {0.0, 0}, {0.129, 12}, {0.999, 99}, {1.0, 100}, {2.0, 100}, {-1.0, 0}, {nan, 0},
      {std::numeric_limits<double>::infinity(), 100}};
  for (const auto& [fraction, percent] : losses)
    EXPECT_EQ(PacketLossPercent(fraction), percent) << fraction;
}

// The 10 ms step, driven by hand on the connection's own clock.
class SpeakingStateTest : public LocalUserFixture {
 protected:
  SpeakingStateTest() { SetClockByHand(1000 * kLocalMs); }
};

TEST_F(SpeakingStateTest, PushToTalkWithPriority) {
  auto connection = Open("me", kLocalSsrc);
  LocalUser* user = connection->GetLocalUser();
  std::vector<SpeakingReport>& reports = RecordSpeaking(*connection);
  OnLoop([&] {
    connection->MergeUsers("a", 10, 0, 0);
    RemoteUser* other = connection->FindRemoteUser("a").get();
    TransportOptions mode;
    mode.inputMode = 2;
    mode.inputModeOptions = InputModeOptions{.ptt = PttOptions{.pttReleaseDelay = 200u}};
    connection->SetTransportOptions(mode);
    user->UpdateSpeaking();
    EXPECT_EQ(user->GetSpeakingFlags(), 0u);
    ASSERT_EQ(reports.size(), 1u);  // the callback's first report

    connection->SetTransportOptions(MakePttActiveOptions(true, true));
    user->UpdateSpeaking();
    EXPECT_EQ(user->GetSpeakingFlags(), 5u);
    EXPECT_TRUE(user->IsPrioritySpeaking());
    EXPECT_TRUE(connection->IsPrioritySpeaker(kLocalSsrc));
    EXPECT_FLOAT_EQ(other->GetAttenuation(), 0.1f);
    EXPECT_EQ(reports.back(), SpeakingReport("me", 5, true));
    EXPECT_TRUE(user->GetCaptureStub()->transmitHint());
    EXPECT_TRUE(user->GetCaptureGate()->WantsCapture());
    const size_t count = reports.size();
    user->UpdateSpeaking();
    EXPECT_EQ(reports.size(), count);  // same flags: no report

    // Released: speaking lasts the release delay.
    connection->SetTransportOptions(MakePttActiveOptions(false, true));
    now_ += 200 * kLocalMs;
    user->UpdateSpeaking();
    EXPECT_EQ(user->GetSpeakingFlags(), 5u);
    now_ += 1 * kLocalMs;
    user->UpdateSpeaking();
    EXPECT_EQ(user->GetSpeakingFlags(), 0u);
    EXPECT_FALSE(user->IsPrioritySpeaking());
    EXPECT_FALSE(connection->IsPrioritySpeaker(kLocalSsrc));
    EXPECT_FLOAT_EQ(other->GetAttenuation(), 1.0f);
    EXPECT_EQ(reports.back(), SpeakingReport("me", 0, false));
    EXPECT_FALSE(user->GetCaptureStub()->transmitHint());

    // Self-muted: pressing does nothing until the mute ends.
    connection->SetTransportOptions(MakeSelfMuteOptions(true));
    connection->SetTransportOptions(MakePttActiveOptions(true, false));
    user->UpdateSpeaking();
    EXPECT_EQ(user->GetSpeakingFlags(), 0u);
    EXPECT_EQ(reports.back(), SpeakingReport("me", 0, false));
    connection->SetTransportOptions(MakeSelfMuteOptions(false));
    user->UpdateSpeaking();
    EXPECT_EQ(reports.back(), SpeakingReport("me", 1, false));
    EXPECT_TRUE(other->GetAttenuation() == 1.0f);

    // No mode: never speaking.
    connection->SetTransportOptions(TransportOptions{.inputMode = 0});
    user->UpdateSpeaking();
    EXPECT_EQ(reports.back(), SpeakingReport("me", 0, false));
  });
}

// Without an input mode the user never speaks: after construction its
// transport sends ten silence frames, the gate wants capture until the
// tenth, and nothing leaves after them.
TEST_F(SpeakingStateTest, WithoutModeTenSilenceFramesThenNothing) {
  auto connection = Open("me", kLocalSsrc);
  LocalUser* user = connection->GetLocalUser();
  Attach(*connection, kLocalSsrc);
  OnLoop([&] { engine().SetAudioInputDevice("default"); });
  ASSERT_TRUE(PumpUntil([&] { return user->GetTransport()->GetPacketsSent() >= 1; }));
  OnLoop([&] { EXPECT_TRUE(user->GetCaptureGate()->WantsCapture()); });
  ASSERT_TRUE(PumpUntil([&] { return !user->GetCaptureGate()->WantsCapture(); }));
  ASSERT_TRUE(server_.WaitForRtp(kLocalSsrc, 10));
  // More blocks reach no one: the gate is shut and nothing else asks.
  for (int i = 0; i < 50; ++i)
    adm_->PumpCapture(1);
  OnLoop([&] {
    EXPECT_EQ(user->GetSpeakingFlags(), 0u);
    EXPECT_EQ(user->GetTransport()->GetPacketsSent(), 10u);
  });
  const std::vector<ReceivedRtpPacket> sent = Sent();
  ASSERT_EQ(sent.size(), 10u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].silence);
    EXPECT_EQ(sent[i].speaker, 0);
    EXPECT_EQ(sent[i].payloadType, 120);
    if (i > 0) {
      EXPECT_EQ(sent[i].sequence, static_cast<uint16_t>(sent[i - 1].sequence + 1));
    }
  }
}

class ConnectionOptionsTest : public LocalUserFixture {};

// Each record is applied on one connection, in order; every row checks what
// its fields did.
TEST_F(ConnectionOptionsTest, Table) {
  auto connection = Open("me", kLocalSsrc);
  Connection& c = *connection;
  LocalUser* user = c.GetLocalUser();
  std::vector<SpeakingReport> reports;
  struct Row {
    const char* name;
    std::function<TransportOptions()> options;
    std::function<void()> check;
  };
  const CallBitRates startRates = c.GetCallBitRates();
  const std::vector<Row> rows = {
      {"an empty record changes nothing", [] { return TransportOptions{}; },
       [&] {
         EXPECT_EQ(c.GetInputModeNumber(), 0);
         EXPECT_EQ(c.GetInputMode(), nullptr);
         EXPECT_EQ(c.GetCallBitRates(), startRates);
         EXPECT_EQ(c.GetMinimumOutputDelay(), 0);
         EXPECT_TRUE(reports.empty());
       }},
      {"a speaking callback hears the local user at once",
       [&] {
         TransportOptions o;
         o.speakingCallback = [&reports](const std::string& id, SpeakingFlags f, bool p) {
           reports.emplace_back(id, f, p);
         };
         return o;
       },
       [&] {
         ASSERT_EQ(reports.size(), 1u);
         EXPECT_EQ(reports[0], SpeakingReport("me", 0, false));
       }},
      {"voice activity holds back the stored lead",
       [] { return TransportOptions{.inputMode = 1}; },
       [&] {
         EXPECT_NE(c.GetInputMode(), nullptr);
         EXPECT_EQ(user->GetTransport()->GetHoldBack(), 10u);
       }},
      {"mode and options together: the options are merged after",
       [] {
         TransportOptions o;
         o.inputMode = 2;
         o.inputModeOptions = InputModeOptions{.ptt = PttOptions{.active = true}};
         return o;
       },
       [&] {
         EXPECT_EQ(user->GetTransport()->GetHoldBack(), 0u);
         EXPECT_TRUE(c.GetInputMode()->IsSpeaking());
         EXPECT_TRUE(*c.GetInputModeOptions().ptt->active);
         EXPECT_EQ(*c.GetInputModeOptions().vad->vadLeading, 10);
       }},
      {"a new lead while voice activity is on",
       [] {
         TransportOptions o;
         o.inputMode = 1;
         o.inputModeOptions = InputModeOptions{.vad = VadOptions{.vadLeading = int64_t{3}}};
         return o;
       },
       [&] { EXPECT_EQ(user->GetTransport()->GetHoldBack(), 3u); }},
      {"the same mode again is made anew from the stored options",
       [] { return TransportOptions{.inputMode = 2}; },
       [&] {
         // The stored push-to-talk record says active.
         EXPECT_TRUE(c.GetInputMode()->IsSpeaking());
         EXPECT_EQ(user->GetTransport()->GetHoldBack(), 0u);
       }},
      {"an unknown mode leaves none", [] { return TransportOptions{.inputMode = 7}; },
       [&] {
         EXPECT_EQ(c.GetInputMode(), nullptr);
         EXPECT_EQ(user->GetTransport()->GetHoldBack(), 0u);
       }},
      {"self-deafen", [] { return MakeSelfDeafenOptions(true); },
       [&] { EXPECT_TRUE(user->IsSelfDeafened()); }},
      {"connection settings without a socket client are dropped",
       [] { return *MakeConnectionRetriesOptions(10, 100, 3); }, [] {}},
      {"delay -5 is 0", [] { return MakeMinimumOutputDelayOptions(-5); },
       [&] { EXPECT_EQ(c.GetMinimumOutputDelay(), 0); }},
      {"delay 800 is 500 for the users there",
       [&] {
         c.MergeUsers("early", 10, 0, 0);
         return MakeMinimumOutputDelayOptions(800);
       },
       [&] {
         EXPECT_EQ(c.GetMinimumOutputDelay(), 500);
         EXPECT_EQ(c.FindRemoteUser("early")->GetAudioReceiveStream()->GetBaseMinimumPlayoutDelayMs(),
                   500);
       }},
      {"a user merged later and a rebuilt stream get it too", [] { return TransportOptions{}; },
       [&] {
         c.MergeUsers("late", 20, 0, 0);
         EXPECT_EQ(c.FindRemoteUser("late")->GetAudioReceiveStream()->GetBaseMinimumPlayoutDelayMs(),
                   500);
         CodecOptions audio;
         audio.audioCodecs = *kDefaultCodecOptions.audioCodecs;
         c.FindRemoteUser("early")->SetCodecOptions(audio);
         EXPECT_EQ(c.FindRemoteUser("early")->GetAudioReceiveStream()->GetBaseMinimumPlayoutDelayMs(),
                   500);
       }},
      {"only the start bit rate", [] { return TransportOptions{.callBitRate = 300000}; },
       [&] { EXPECT_EQ(c.GetCallBitRates(), CallBitRates({0, 300000, 10000000})); }},
      {"a contradictory triple is refused",
       [] { return TransportOptions{.callMinBitRate = 500000, .callMaxBitRate = 400000}; },
       [&] { EXPECT_EQ(c.GetCallBitRates(), CallBitRates({0, 300000, 10000000})); }},
      {"all three", [] {
         return TransportOptions{
             .callMinBitRate = 30000, .callBitRate = 64000, .callMaxBitRate = 128000};
       },
       [&] { EXPECT_EQ(c.GetCallBitRates(), CallBitRates({30000, 64000, 128000})); }},
      {"only the video codec changes only that member",
       [] {
         CodecOptions codecs;
         VideoCodecDescription h264{
             .payloadType = 102, .rtxPayloadType = 103, .name = "H264", .params = {}};
         codecs.videoCodec = h264;
         return TransportOptions{.codecs = codecs};
       },
       [&] {
         EXPECT_EQ(c.GetCodecOptions().videoCodec->name, "H264");
         EXPECT_EQ(c.GetCodecOptions().audioCodec->name, "opus");
         EXPECT_EQ(user->GetCodecOptions().videoCodec->name, "H264");
         EXPECT_EQ(c.FindRemoteUser("late")->GetCodecOptions().videoCodec->name, "H264");
         EXPECT_EQ(user->GetNetworkRouteId(), 1);  // the audio stream was not rebuilt
       }},
      {"a priority attenuation without a factor changes nothing",
       [] { return TransportOptions{.prioritySpeaker = PrioritySpeakerOptions{}}; },
       [&] { EXPECT_FLOAT_EQ(c.GetPriorityAttenuation(), 0.1f); }},
      {"a priority attenuation with one", [] {
         return TransportOptions{.prioritySpeaker = PrioritySpeakerOptions{.attenuation = 0.3f}};
       },
       [&] { EXPECT_FLOAT_EQ(c.GetPriorityAttenuation(), 0.3f); }},
  };
  OnLoop([&] {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      c.SetTransportOptions(row.options());
      row.check();
    }
    c.SetSpeakingCallback({});
  });
}

// The synthetic microphone plays tone bursts in real time; voice activity
// with a level threshold (the detector off, so a tone is speech) decides
// when the user speaks, and the voice server reflects it as "u2".
class LocalUserEndToEndTest : public LocalUserFixture {
 protected:
  LocalUserEndToEndTest() {
    SyntheticAudioDeviceConfig config;
    config.capture = ToneBurstPattern{.frequencyHz = 1000.0, .levelDbfs = -20.0, .onMs = 400,
                                      .offMs = 600};
    adm_ = rtc::make_ref_counted<testing::FakeAudioDevice>(config);
    deviceModule_ = adm_;
  }

  // The flags one user was reported with, changes only.
  static std::vector<SpeakingFlags> FlagsOf(const std::vector<SpeakingReport>& reports,
                                            const std::string& userId) {
    std::vector<SpeakingFlags> flags;
    for (const auto& [id, value, priority] : reports) {
      if (id == userId)
        flags.push_back(value);
    }
    return flags;
  }
};

TEST_F(LocalUserEndToEndTest, VoiceActivityBurstsThroughTheVoiceServer) {
  auto connection = Open("me", kLocalSsrc);
  std::vector<SpeakingReport>& reports = RecordSpeaking(*connection);  // worker loop only
  OnLoop([&] { connection->MergeUsers("u2", kReflectSsrc, 0, 0); });
  Attach(*connection, kLocalSsrc);
  OnLoop([&] {
    TransportOptions options;
    options.inputMode = 1;
    options.inputModeOptions = InputModeOptions{
        .vad = VadOptions{.vadTrailing = 10, .vadThreshold = -40.0f, .vadAutoThreshold = -1}};
    connection->SetTransportOptions(options);
    engine().SetAudioInputDevice("default");
  });

  // Three bursts heard back from "u2".
  auto ended = [&](const std::string& id) {
    const auto flags = FlagsOf(reports, id);
    return std::count(flags.begin(), flags.end(), 0u) >= 4;  // the first report, 3 ends
  };
  bool done = false;
  for (int i = 0; i < 600 && !done; ++i) {
    OnLoop([&] { done = ended("me") && ended("u2"); });
    if (!done)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // What the server has, then the reports: every flag change behind those
  // packets has been reported by then.
  const std::vector<ReceivedRtpPacket> sent = Sent();
  std::vector<SpeakingReport> seen;
  OnLoop([&] {
    seen = reports;
    connection->SetSpeakingCallback({});
  });
  ASSERT_TRUE(done);
  for (const char* id : {"me", "u2"}) {
    SCOPED_TRACE(id);
    const auto flags = FlagsOf(seen, id);
    for (size_t i = 1; i < flags.size(); ++i)
      EXPECT_EQ(flags[i], flags[i - 1] == 0 ? 1u : 0u);
  }

  const Json::Value stream = server_.Server().Report()["streams"][std::to_string(kLocalSsrc)];
  EXPECT_EQ(stream["sequenceBreaks"].asUInt64(), 0u);
  ASSERT_EQ(stream["payloadTypes"].size(), 1u);
  EXPECT_EQ(stream["payloadTypes"][0].asInt(), 120);

  // Runs of voice and of silence frames, and the speaker element on the
  // first ten packets after each change of the flags; since the numbers run
  // on, nothing else left in between. The speaking decision (worker loop)
  // and the encoder (its own thread) line up only in time: on a busy
  // machine the flags change a few packets early or late, so the encoder's
  // own silence at the end of a burst, sent as speech, joins a run of
  // silence frames, and two changes between two packets open a new count
  // inside a run. Hence totals: the element on at least one full count, and
  // on at most ten packets per reported change. The exact counts packet by
  // packet are the transport's own tests.
  const std::vector<SpeakingFlags> mine = FlagsOf(seen, "me");
  ASSERT_FALSE(mine.empty());
  const size_t changes = mine.size() - 1;  // the first report is the start
  std::vector<std::vector<ReceivedRtpPacket>> runs;
  for (const ReceivedRtpPacket& packet : sent) {
    if (runs.empty() || runs.back().back().silence != packet.silence)
      runs.emplace_back();
    runs.back().push_back(packet);
  }
  if (!runs.empty() && runs.front().front().silence)
    runs.erase(runs.begin());  // what was left of the start-up silence
  int bursts = 0;
  size_t withElement = 0;
  for (const auto& run : runs) {
    bursts += !run[0].silence;
    for (const ReceivedRtpPacket& packet : run) {
      EXPECT_TRUE(packet.speaker == 0 || packet.speaker == -1) << packet.speaker;
      withElement += packet.speaker == 0;
      EXPECT_GE(packet.audioLevel, 0);
    }
  }
  EXPECT_GE(bursts, 3);
  EXPECT_GE(withElement, 10u);
  EXPECT_LE(withElement, 10 * changes);
}

}  // namespace
}  // namespace corvane::media
