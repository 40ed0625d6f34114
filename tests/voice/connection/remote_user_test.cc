// Remote users on a real call: receive streams, playback controls, packet
// intake and speaking, the video source towards the engine's renderers, and
// Opus from libopus decoded and played on the synthetic device.

#include "voice/connection/remote_user.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "tests/support/log_capture.h"
#include "tests/voice/connection/connection_test_util.h"
#include "tests/voice/connection/rtp_test_util.h"

namespace corvane::media {
namespace {

using testing::Bytes;
using testing::ConnectionFixture;
using testing::OpusTone;
using testing::RtpPacket;
using testing::SpeakingReport;
using testing::VideoReport;

constexpr int64_t kRemoteMs = 1'000'000;
const Bytes kRemotePayload(40, 0x55);

// The connection's engine plays on a hand-pumped synthetic device that keeps
// the level of every rendered block.
class RemoteUserTest : public ConnectionFixture {
 protected:
  RemoteUserTest() {
    SyntheticAudioDeviceConfig config;
    config.clockDriven = false;
    config.recordRenderLevels = true;
    adm_ = rtc::make_ref_counted<testing::FakeAudioDevice>(config);
    deviceModule_ = adm_;
  }

  RemoteUser* Merge(Connection& connection, const std::string& id, uint32_t audio,
                    uint32_t video = 0, uint32_t rtx = 0) {
    connection.MergeUsers(id, audio, video, rtx);
    return connection.FindRemoteUser(id).get();
  }
};

webrtc::VideoFrame SmallFrame() {
  auto buffer = webrtc::I420Buffer::Create(64, 48);
  webrtc::I420Buffer::SetBlack(buffer.get());
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(0).build();
}

// Streams exist for the sources that are not 0, with their configuration.
TEST_F(RemoteUserTest, StreamsFollowTheSources) {
  auto connection = Open("me", 1000);
  std::vector<VideoReport>& video = RecordVideo(*connection);
  OnLoop([&] {
    video.clear();
    RemoteUser* audioOnly = Merge(*connection, "a", 10);
    ASSERT_NE(audioOnly->GetAudioReceiveStream(), nullptr);
    EXPECT_EQ(audioOnly->GetAudioReceiveStream()->remote_ssrc(), 10u);
    EXPECT_TRUE(audioOnly->GetAudioReceiveStream()->IsRunning());
    const auto& extensions = audioOnly->GetAudioReceiveStream()->GetRtpExtensions();
    ASSERT_EQ(extensions.size(), 1u);
    EXPECT_EQ(extensions[0].uri, "urn:ietf:params:rtp-hdrext:ssrc-audio-level");
    EXPECT_EQ(extensions[0].id, 1);
    EXPECT_EQ(audioOnly->GetVideoReceiveStream(), nullptr);
    EXPECT_EQ(audioOnly->GetRemoteVideoSource(), nullptr);
    EXPECT_EQ(audioOnly->GetVideoStreamId(), "");
    EXPECT_TRUE(video.empty());

    RemoteUser* both = Merge(*connection, "b", 20, 21, 22);
    ASSERT_NE(both->GetVideoReceiveStream(), nullptr);
    ASSERT_NE(both->GetRemoteVideoSource(), nullptr);
    EXPECT_FALSE(both->GetVideoStreamId().empty());
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0], VideoReport("b", 21, both->GetVideoStreamId()));

    RemoteUser* videoOnly = Merge(*connection, "c", 0, 31);
    EXPECT_EQ(videoOnly->GetAudioReceiveStream(), nullptr);
    EXPECT_NE(videoOnly->GetVideoReceiveStream(), nullptr);

    // Leaving: the stream id is reported gone with ssrc 0 and unregistered.
    const std::string id = both->GetVideoStreamId();
    connection->DestroyUser("b");
    EXPECT_EQ(video.back(), VideoReport("b", 0, ""));
    EXPECT_FALSE(engine().UnregisterVideoStream(id));
    connection->SetVideoCallback({});
  });
}

// Output volume x local volume x attenuation, limited to 0..10; anything not
// finite is silence (WebRTC would not scale it at all).
TEST_F(RemoteUserTest, GainTable) {
  struct Case {
    float output, local, attenuation;
    float gain;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {1, 1, 1, 1},           {2, 6, 1, 10},         {1, -1, 1, 0},       {1, nan, 1, 0},
      {inf, 1, 1, 0},         {1, inf, 0.1f, 0},     {0.5f, 0.5f, 0.1f, 0.025f},
      {2, 1, 0.1f, 0.2f},
  };
  auto connection = Open();
  OnLoop([&] {
    RemoteUser* user = Merge(*connection, "a", 10);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.output << " x " << c.local << " x " << c.attenuation);
      user->SetLocalVolume(c.local);
      user->SetAttenuation(c.attenuation);
      engine().SetOutputVolume(c.output);  // the signal re-applies
      EXPECT_FLOAT_EQ(user->GetGain(), c.gain);
    }
    // Pan is kept, never applied.
    user->SetLocalVolume(0.5f);
    user->SetAttenuation(1);
    engine().SetOutputVolume(1);
    user->SetLocalPan(0, 1);
    EXPECT_FLOAT_EQ(user->GetGain(), 0.5f);
    EXPECT_EQ(user->GetPanLeft(), 0.0f);
    EXPECT_EQ(user->GetPanRight(), 1.0f);

    // Without an audio stream the controls keep their values.
    RemoteUser* silent = Merge(*connection, "v", 0, 11);
    silent->SetLocalVolume(3);
    silent->SetLocalMute(true);
    silent->SetMinimumOutputDelay(120);
    EXPECT_FLOAT_EQ(silent->GetGain(), 3.0f);
    EXPECT_TRUE(silent->IsMuted());
  });
}

// Mute stops the stream once per change; the playout delay reaches the
// stream and survives a rebuild; a rebuild unmutes and resets speaking.
TEST_F(RemoteUserTest, MuteDelayAndRebuild) {
  auto connection = Open();
  OnLoop([&] {
    RemoteUser* user = Merge(*connection, "a", 10);
    user->SetLocalMute(true);
    EXPECT_TRUE(user->IsMuted());
    EXPECT_FALSE(user->GetAudioReceiveStream()->IsRunning());
    user->SetLocalMute(true);
    EXPECT_FALSE(user->GetAudioReceiveStream()->IsRunning());
    user->SetLocalMute(false);
    EXPECT_TRUE(user->GetAudioReceiveStream()->IsRunning());

    user->SetMinimumOutputDelay(200);
    EXPECT_EQ(user->GetAudioReceiveStream()->GetBaseMinimumPlayoutDelayMs(), 200);

    user->SetLocalVolume(4);
    user->SetLocalMute(true);
    CodecOptions audio;
    audio.audioCodecs = *kDefaultCodecOptions.audioCodecs;
    user->SetCodecOptions(audio);
    EXPECT_FALSE(user->IsMuted());
    EXPECT_TRUE(user->GetAudioReceiveStream()->IsRunning());
    EXPECT_EQ(user->GetSpeakingFlags(), 0u);
    EXPECT_EQ(user->GetAudioReceiveStream()->GetBaseMinimumPlayoutDelayMs(), 200);
    EXPECT_FLOAT_EQ(user->GetGain(), 4.0f);
  });
}

// Codec changes rebuild only the streams whose list is present; a codec no
// decoder factory lists is left out, and without any there is no stream.
TEST_F(RemoteUserTest, CodecChangesRebuildTheirStreams) {
  auto connection = Open();
  corvane::testing::LogCapture log;
  std::vector<VideoReport>& video = RecordVideo(*connection);
  OnLoop([&] {
    RemoteUser* user = Merge(*connection, "a", 10, 11, 12);
    video.clear();
    const std::string oldId = user->GetVideoStreamId();
    auto* audioStream = user->GetAudioReceiveStream();

    // Neither list: only the copy changes.
    CodecOptions sendOnly;
    sendOnly.videoCodec = VideoCodecDescription{.payloadType = 96, .name = "VP9", .params = {}};
    user->SetCodecOptions(sendOnly);
    EXPECT_EQ(user->GetCodecOptions().videoCodec->name, "VP9");
    EXPECT_EQ(user->GetVideoStreamId(), oldId);
    EXPECT_TRUE(video.empty());

    // Video only: gone with ssrc 0, then the new id.
    CodecOptions videoOnly;
    videoOnly.videoCodecs = std::vector<VideoCodecDescription>{
        {.payloadType = 120, .rtxPayloadType = 121, .name = "NOPE", .params = {}},
        {.payloadType = 101, .rtxPayloadType = 102, .name = "VP8", .params = {}},
        {.payloadType = 103, .rtxPayloadType = 102, .name = "VP9", .params = {}},
    };
    user->SetCodecOptions(videoOnly);
    EXPECT_TRUE(log.Contains("No video decoder for codec 'NOPE'")) << log.Text();
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0], VideoReport("a", 0, ""));
    EXPECT_EQ(video[1], VideoReport("a", 11, user->GetVideoStreamId()));
    EXPECT_NE(user->GetVideoStreamId(), oldId);
    EXPECT_NE(user->GetVideoReceiveStream(), nullptr);
    EXPECT_EQ(user->GetAudioReceiveStream(), audioStream);

    // Nothing decodable: no stream, no id.
    videoOnly.videoCodecs = std::vector<VideoCodecDescription>{{.payloadType = 120, .name = "NOPE", .params = {}}};
    user->SetCodecOptions(videoOnly);
    EXPECT_EQ(user->GetVideoReceiveStream(), nullptr);
    EXPECT_EQ(user->GetVideoStreamId(), "");
    EXPECT_EQ(video.back(), VideoReport("a", 0, ""));
    connection->SetVideoCallback({});
  });
}

// While deafened audio is counted and dropped; afterwards the sequence
// numbers close the gap, modulo 65536.
TEST_F(RemoteUserTest, DeafenedDropsAreRenumberedAway) {
  auto connection = Open();
  OnLoop([&] {
    RemoteUser* user = Merge(*connection, "a", 10);
    for (uint16_t s = 1000; s < 1005; ++s) {
      const Bytes packet = RtpPacket(10, s, s * 960, kRemotePayload);
      user->OnAudioPacket(packet.data(), packet.size(), testing::Now(), true);
    }
    EXPECT_EQ(user->GetDeafenedDropCount(), 5);
    EXPECT_FALSE(user->GetReceiveCounter().IsStarted());
    for (uint16_t s = 1005; s < 1008; ++s) {
      const Bytes packet = RtpPacket(10, s, s * 960, kRemotePayload);
      user->OnAudioPacket(packet.data(), packet.size(), testing::Now(), false);
    }
    EXPECT_EQ(user->GetReceiveCounter().GetFirst(), 1000);
    EXPECT_EQ(user->GetReceiveCounter().GetHighest(), 1002);
    EXPECT_EQ(user->GetReceiveCounter().GetReceived(), 3u);

    RemoteUser* other = Merge(*connection, "b", 20);
    const Bytes first = RtpPacket(20, 7, 0, kRemotePayload);
    other->OnAudioPacket(first.data(), first.size(), testing::Now(), true);
    const Bytes zero = RtpPacket(20, 0, 960, kRemotePayload);
    other->OnAudioPacket(zero.data(), zero.size(), testing::Now(), false);
    EXPECT_EQ(other->GetReceiveCounter().GetHighest(), 65535);
  });
}

// The speaker element: id 9 with one byte, in either form, sets the flag
// from bit 0; other lengths are ignored. Packets whose header does not fit
// are dropped (logged); a malformed element only ends the walk.
TEST_F(RemoteUserTest, PacketIntakeTable) {
  struct Case {
    std::string name;
    Bytes packet;
    bool delivered;
    bool priority;  // the flag afterwards (starts false)
  };
  const Bytes payload = {1, 2, 3, 4};
  Bytes csrcCut = RtpPacket(10, 1, 0, {0, 0, 0, 1});
  csrcCut[0] |= 0x02;  // two CSRCs, one present
  Bytes allCsrcs = RtpPacket(10, 1, 0, {});
  allCsrcs[0] |= 0x0F;  // 12 bytes claiming 15 CSRCs
  const std::vector<Case> cases = {
      {"one-byte element", RtpPacket(10, 1, 0, payload, {0xBE, 0xDE, 0, 1, 0x90, 0x01, 0, 0}), true,
       true},
      {"two-byte element", RtpPacket(10, 1, 0, payload, {0x10, 0x00, 0, 1, 9, 1, 0x01, 0}), true,
       true},
      {"bit 0 only", RtpPacket(10, 1, 0, payload, {0xBE, 0xDE, 0, 1, 0x90, 0xFE, 0, 0}), true,
       false},
      {"two data bytes ignored", RtpPacket(10, 1, 0, payload, {0xBE, 0xDE, 0, 1, 0x91, 1, 1, 0}),
       true, false},
      {"element past the block", RtpPacket(10, 1, 0, payload, {0xBE, 0xDE, 0, 1, 0x93, 1, 1, 1}),
       true, false},
      {"ends in the CSRCs", csrcCut, false, false},
      {"word count past the end", RtpPacket(10, 1, 0, {0x90, 1}, {0xBE, 0xDE, 0, 5}), false, false},
      {"12 bytes with CC 15", allCsrcs, false, false},
  };
  auto connection = Open();
  corvane::testing::LogCapture log;
  OnLoop([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RemoteUser* user = Merge(*connection, c.name, 10);
      user->OnAudioPacket(c.packet.data(), c.packet.size(), testing::Now(), false);
      EXPECT_EQ(user->GetReceiveCounter().IsStarted(), c.delivered);
      EXPECT_EQ(user->IsPrioritySpeaking(), c.priority);
      connection->DestroyUser(c.name);
    }
    // Video takes the same check.
    RemoteUser* user = Merge(*connection, "v", 20, 21);
    user->OnVideoPacket(allCsrcs.data(), allCsrcs.size(), testing::Now());
    EXPECT_EQ(user->GetVideoPacketCount(), 0u);
  });
  EXPECT_TRUE(log.Contains("Dropped an RTP packet of user 12 bytes with CC 15")) << log.Text();
}

// Speaking from the timer, on the connection's clock: voice keeps a user
// speaking for under a second; a silence packet ends it at the next step,
// unless it is older than that voice; a user with video never speaks from
// here.
TEST_F(RemoteUserTest, TimerTurnsVoiceIntoSpeaking) {
  SetClockByHand(1000 * kRemoteMs);
  auto connection = Open();
  std::vector<SpeakingReport>& reports = RecordSpeaking(*connection);
  const Bytes voice = RtpPacket(10, 1, 0, kRemotePayload);
  const Bytes silence = RtpPacket(10, 2, 960, {0xF8, 0xFF, 0xFE});
  const Bytes videoVoice = RtpPacket(20, 1, 0, kRemotePayload);
  OnLoop([&] {
    reports.clear();
    RemoteUser* user = Merge(*connection, "a", 10);
    RemoteUser* withVideo = Merge(*connection, "b", 20, 21);
    user->OnAudioPacket(voice.data(), voice.size(), testing::Now(), false);
    withVideo->OnAudioPacket(videoVoice.data(), videoVoice.size(), testing::Now(), false);
    now_ = 1500 * kRemoteMs;
    connection->OnTimer(now_);
    now_ = 1990 * kRemoteMs;
    connection->OnTimer(now_);
    EXPECT_EQ(reports, std::vector<SpeakingReport>({{"a", 1, false}}));
    now_ = 2000 * kRemoteMs;
    connection->OnTimer(now_);
    EXPECT_EQ(reports.back(), SpeakingReport("a", 0, false));

    reports.clear();
    user->OnAudioPacket(voice.data(), voice.size(), testing::Now(), false);
    now_ = 2050 * kRemoteMs;
    connection->OnTimer(now_);
    user->OnAudioPacket(silence.data(), silence.size(), testing::Now(), false);
    now_ = 2060 * kRemoteMs;
    connection->OnTimer(now_);
    EXPECT_EQ(reports, std::vector<SpeakingReport>({{"a", 1, false}, {"a", 0, false}}));

    // Reordered on the way: a silence packet from before the voice already
    // here (the end of the last spurt) does not end the new one.
    reports.clear();
    const Bytes laterVoice = RtpPacket(10, 4, 2880, kRemotePayload);
    const Bytes lateSilence = RtpPacket(10, 3, 1920, {0xF8, 0xFF, 0xFE});
    user->OnAudioPacket(laterVoice.data(), laterVoice.size(), testing::Now(), false);
    user->OnAudioPacket(lateSilence.data(), lateSilence.size(), testing::Now(), false);
    now_ = 2070 * kRemoteMs;
    connection->OnTimer(now_);
    EXPECT_EQ(reports, std::vector<SpeakingReport>({{"a", 1, false}}));
  });
}

// The remote video source: frames before a renderer is bound go nowhere,
// the first after the engine binds one arrives.
TEST_F(RemoteUserTest, FramesBeforeASinkAreDropped) {
  auto connection = Open();
  std::shared_ptr<RemoteVideoSource> source;
  std::string id;
  OnLoop([&] {
    RemoteUser* user = Merge(*connection, "a", 10, 11);
    source = user->GetRemoteVideoSource();
    id = user->GetVideoStreamId();
  });
  ASSERT_TRUE(source);
  std::atomic<int> rendered{0};
  source->OnFrame(SmallFrame());
  OnLoop([&] {
    engine().SetVideoSink(id, [&rendered](const VideoFrameI420&) {
      ++rendered;
      return true;
    });
  });
  EXPECT_EQ(rendered.load(), 0);
  source->OnFrame(SmallFrame());
  EXPECT_EQ(rendered.load(), 1);
  OnLoop([&] { engine().SetVideoSink(id, {}); });
}

// Renderers come and go on the worker loop while a decoding thread
// delivers frames (for ThreadSanitizer).
TEST_F(RemoteUserTest, SinksChangeWhileFramesArrive) {
  auto connection = Open();
  std::shared_ptr<RemoteVideoSource> source;
  std::string id;
  OnLoop([&] {
    RemoteUser* user = Merge(*connection, "a", 10, 11);
    source = user->GetRemoteVideoSource();
    id = user->GetVideoStreamId();
  });
  std::atomic<bool> stop{false};
  std::atomic<int> rendered{0};
  std::thread decoder([&] {
    const webrtc::VideoFrame frame = SmallFrame();
    while (!stop)
      source->OnFrame(frame);
  });
  auto sink = [&rendered](const VideoFrameI420&) {
    ++rendered;
    return true;
  };
  for (int i = 0; i < 30; ++i) {
    OnLoop([&] { engine().SetVideoSink(id, sink); });
    OnLoop([&] { engine().SetVideoSink(id, {}); });
  }
  const int before = rendered.load();
  OnLoop([&] { engine().SetVideoSink(id, sink); });
  for (int i = 0; i < 2000 && rendered.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(rendered.load(), before);
  stop = true;
  decoder.join();
  OnLoop([&] { engine().SetVideoSink(id, {}); });
}

// RTCP passes with the connection transport's answer; RTP is a programming
// error.
TEST_F(RemoteUserTest, TransportSendsOnlyRtcp) {
  struct Answering : webrtc::Transport {
    bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
    bool SendRtcp(const uint8_t* packet, size_t length) override {
      sent.assign(packet, packet + length);
      return answer;
    }
    bool answer = true;
    Bytes sent;
  };
  auto inner = std::make_shared<Answering>();
  RemoteUserTransport transport(inner);
  const Bytes rtcp = {0x80, 201, 0, 1, 0, 0, 0, 10};
  EXPECT_TRUE(transport.SendRtcp(rtcp.data(), rtcp.size()));
  EXPECT_EQ(inner->sent, rtcp);
  inner->answer = false;
  EXPECT_FALSE(transport.SendRtcp(rtcp.data(), rtcp.size()));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Bytes rtp = RtpPacket(10, 1, 0, kRemotePayload);
  EXPECT_DEATH(transport.SendRtp(rtp.data(), rtp.size(), webrtc::PacketOptions()),
               "RemoteUser should be sending nothing but Rtcp");
}

// A 440 Hz tone encoded by libopus for user "u2", delivered one 20 ms
// packet per two rendered 10 ms blocks.
class OpusPlayoutTest : public RemoteUserTest {
 protected:
  void SetUp() override {
    RemoteUserTest::SetUp();
    ASSERT_TRUE(tone_.Valid());
    connection_ = Open();
    OnLoop([&] {
      engine().SetAudioOutputDevice("default");
      user_ = Merge(*connection_, "u2", 5678);
    });
  }
  void TearDown() override {
    Close(connection_);
    RemoteUserTest::TearDown();
  }

  // The levels of the blocks rendered meanwhile.
  std::vector<double> Deliver(int packets) {
    const size_t before = adm_->RenderedRms().size();
    for (int i = 0; i < packets; ++i) {
      const Bytes packet = tone_.NextPacket(5678);
      OnLoop([&] { user_->OnAudioPacket(packet.data(), packet.size(), testing::Now(), false); });
      adm_->PumpPlayout(2);
    }
    return RenderedSince(before);
  }
  std::vector<double> RenderedSince(size_t before) {
    const auto levels = adm_->RenderedRms();
    return std::vector<double>(levels.begin() + std::min(before, levels.size()), levels.end());
  }
  static double Loudest(const std::vector<double>& levels) {
    return levels.empty() ? 0.0 : *std::max_element(levels.begin(), levels.end());
  }
  static double Quietest(const std::vector<double>& levels) {
    return levels.empty() ? 1.0 : *std::min_element(levels.begin(), levels.end());
  }
  // The last 200 ms.
  static std::vector<double> Tail(const std::vector<double>& levels) {
    return std::vector<double>(levels.end() - std::min<size_t>(levels.size(), 20), levels.end());
  }

  OpusTone tone_;
  std::shared_ptr<Connection> connection_;
  RemoteUser* user_ = nullptr;
};

// The device plays the tone at its level, a flush of the jitter buffer keeps
// the decoders, and gain 0 is silence.
TEST_F(OpusPlayoutTest, DecodesOpusIntoThePlayout) {
  const auto playing = Tail(Deliver(100));
  EXPECT_NEAR(Quietest(playing), OpusTone::kRms, 0.08);
  EXPECT_NEAR(Loudest(playing), OpusTone::kRms, 0.08);

  OnLoop([&] { user_->OnSpeakingStopped(); });
  EXPECT_GT(Quietest(Tail(Deliver(50))), OpusTone::kRms / 2);

  OnLoop([&] { user_->SetLocalVolume(0); });
  EXPECT_LT(Loudest(Tail(Deliver(25))), 0.001);
}

// Packets keep entering a muted user's stream; unmuting after the tone
// ended plays nothing of what was buffered meanwhile.
TEST_F(OpusPlayoutTest, UnmuteDropsWhatArrivedWhileMuted) {
  ASSERT_GT(Loudest(Tail(Deliver(50))), OpusTone::kRms / 2);
  OnLoop([&] { user_->SetLocalMute(true); });
  Deliver(50);
  // The tone has ended; the user is unmuted in the silence.
  adm_->PumpPlayout(20);
  OnLoop([&] { user_->SetLocalMute(false); });
  const size_t before = adm_->RenderedRms().size();
  adm_->PumpPlayout(20);
  const auto after = RenderedSince(before);
  ASSERT_EQ(after.size(), 20u);
  EXPECT_LT(Loudest(after), 0.01);
}

}  // namespace
}  // namespace corvane::media
