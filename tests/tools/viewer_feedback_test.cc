// A broadcaster and a viewer without a camera, through a lossy relay. The
// broadcaster knows the viewer by its audio source alone, as a participant
// list names a user who sends no video; the viewer sends its video
// feedback from its own video source (audio + 1). Its NACKs and picture-loss
// requests must reach the broadcaster, or its picture stops at the first
// lost packet. And a viewer whose link was held for a while: its picture
// goes on from the first key frame after the hold.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native/encryption/packet_crypter.h"
#include "tests/e2e/call_client.h"
#include "tests/tools/voice_server_test_util.h"
#include "tools/voice_server/lib/voice_server.h"

namespace corvane::tools {
namespace {

constexpr const char* kFeedbackMode = "xsalsa20_poly1305_lite";
constexpr uint32_t kBroadcaster = 100;
constexpr uint32_t kViewer = 200;

std::vector<uint8_t> KeyOf(uint8_t fill) { return std::vector<uint8_t>(kPacketKeyLength, fill); }

// NACK and picture-loss packets the broadcaster's video stream received.
uint64_t FeedbackReceived(e2e::CallClient& broadcaster) {
  const Json::Value stats = broadcaster.Stats(media::Connection::kStatsOutbound);
  uint64_t packets = 0;
  for (const Json::Value& substream : stats["outbound"]["video"]["substreams"]) {
    const Json::Value& rtcp = substream["rtcpStats"];
    packets += rtcp["nackPackets"].asUInt64() + rtcp["pliPackets"].asUInt64() + rtcp["firPackets"].asUInt64();
  }
  return packets;
}

TEST(ViewerFeedbackTest, ViewerKnownByItsAudioSourceKeepsDecodingThroughLoss) {
  VoiceServerOptions options;
  options.relay = true;
  options.mode = kFeedbackMode;
  options.durationMs = 60000;
  options.lossPercent = 5;
  options.seed = 1;
  options.peerKeys = {{kBroadcaster, KeyOf(1)}, {kViewer, KeyOf(2)}};
  VoiceServer relay(std::move(options));
  std::string error;
  ASSERT_TRUE(relay.Start(&error)) << error;

  e2e::CallClient broadcaster({.userId = "a", .audioSsrc = kBroadcaster, .videoSsrc = kBroadcaster + 1,
                               .rtxSsrc = kBroadcaster + 2, .microphone = media::kSilentPattern});
  e2e::CallClient viewer({.userId = "b", .audioSsrc = kViewer, .videoSsrc = kViewer + 1,
                          .rtxSsrc = kViewer + 2, .microphone = media::kSilentPattern});
  ASSERT_TRUE(viewer.Start(relay.port(), kFeedbackMode, KeyOf(2), {}, &error)) << error;
  viewer.OnWorker([](media::Connection& c, media::Engine&) {
    c.MergeUsers("a", kBroadcaster, kBroadcaster + 1, kBroadcaster + 2);
  });
  viewer.WatchVideoOf("a");
  ASSERT_TRUE(broadcaster.Start(relay.port(), kFeedbackMode, KeyOf(1), {}, &error)) << error;
  bool sending = false;
  broadcaster.OnWorker([&](media::Connection& c, media::Engine& engine) {
    c.MergeUsers("b", kViewer, 0, 0);
    engine.SetVideoInputDevice(0);
    c.GetLocalUser()->SetVideoBroadcast(true);
    sending = c.GetLocalUser()->GetVideoStream() != nullptr;
  });
  ASSERT_TRUE(sending);

  // At 30 frames a second and 5 % loss, 150 frames take several losses.
  constexpr uint64_t kFrames = 150;
  for (int i = 0; i < 300 && (viewer.ReceivedVideoOf().frames < kFrames || FeedbackReceived(broadcaster) == 0);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(viewer.ReceivedVideoOf().frames, kFrames);
  EXPECT_GT(FeedbackReceived(broadcaster), 0u);
  uint64_t unknownSenders = 0;
  broadcaster.OnWorker([&](media::Connection& c, media::Engine&) {
    unknownSenders = c.GetReceiveTally().rtcpFromUnknownSenders;
  });
  EXPECT_EQ(unknownSenders, 0u);
}

// What the viewer made of the broadcaster's video.
struct Seen {
  uint32_t decoded = 0;
  uint32_t keyFrames = 0;  // complete key frames received
  uint32_t asked = 0;      // key frames the viewer asked for
  uint64_t renewals = 0;
};

// The broadcaster speaks all along: its audio is held with its video.
TransportOptions Speaking() {
  TransportOptions options;
  options.inputMode = 1;
  options.inputModeOptions = InputModeOptions{
      .vad = VadOptions{.vadLeading = 5, .vadTrailing = 25, .vadThreshold = -40, .vadAutoThreshold = -1}};
  return options;
}

// A broadcaster and a viewer through a relay that can hold both ways of
// the link: what it forwards meanwhile leaves at the end, as a stalled
// network delivers what it held.
class VideoHoldCall {
 public:
  VideoHoldCall() {
    VoiceServerOptions options;
    options.relay = true;
    options.mode = kFeedbackMode;
    options.durationMs = 60000;
    options.peerKeys = {{kBroadcaster, KeyOf(1)}, {kViewer, KeyOf(2)}};
    relay_ = std::make_unique<VoiceServer>(std::move(options));
  }

  bool Start(std::string* error) {
    if (!relay_->Start(error) || !viewer_.Start(relay_->port(), kFeedbackMode, KeyOf(2), {}, error) ||
        !broadcaster_.Start(relay_->port(), kFeedbackMode, KeyOf(1), Speaking(), error))
      return false;
    viewer_.OnWorker([](media::Connection& c, media::Engine&) {
      c.MergeUsers("a", kBroadcaster, kBroadcaster + 1, kBroadcaster + 2);
    });
    broadcaster_.OnWorker([](media::Connection& c, media::Engine& engine) {
      c.MergeUsers("b", kViewer, kViewer + 1, kViewer + 2);
      engine.SetVideoInputDevice(0);
      c.GetLocalUser()->SetVideoBroadcast(true);
    });
    return true;
  }

  Seen Viewer() {
    Seen seen;
    viewer_.OnWorker([&](media::Connection& c, media::Engine&) {
      const auto& user = c.FindRemoteUser("a");
      if (!user || !user->GetVideoReceiveStream())
        return;
      const auto stats = user->GetVideoReceiveStream()->GetStats();
      seen.decoded = stats.frames_decoded;
      seen.keyFrames = stats.frame_counts.key_frames;
      seen.asked = stats.rtcp_packet_type_counts.pli_packets + stats.rtcp_packet_type_counts.fir_packets;
      seen.renewals = user->GetReceiveGuard().GetRenewals();
    });
    return seen;
  }

  bool WaitDecoded(uint32_t count) {
    for (int i = 0; i < 1000 && Viewer().decoded < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Viewer().decoded >= count;
  }

  void Hold(int ms) {
    relay_->SetFaults({.holdUntilUs = e2e::SteadyMicros() + int64_t{ms} * 1000});
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

 private:
  std::unique_ptr<VoiceServer> relay_;
  e2e::CallClient broadcaster_{{.userId = "a", .audioSsrc = kBroadcaster, .videoSsrc = kBroadcaster + 1,
                                .rtxSsrc = kBroadcaster + 2,
                                .microphone = {.frequencyHz = 440, .levelDbfs = -20, .onMs = 60000}}};
  e2e::CallClient viewer_{{.userId = "b", .audioSsrc = kViewer, .videoSsrc = kViewer + 1,
                           .rtxSsrc = kViewer + 2, .microphone = media::kSilentPattern}};
};

// After a hold of 4 s WebRTC's answer to its own key-frame request decoded
// and then nothing did until the viewer asked twice more (2.7 s frozen):
// the stream is remade at that key frame instead. Shorter and longer holds
// recover by themselves and keep their stream. After a short hold, once a
// key frame has come the viewer asks for no other while video goes on; a
// 12 s hold's burst overflows the receive queue, and what it drops may be
// asked for again.
TEST(VideoHoldTest, VideoGoesOnFromTheFirstKeyFrameAfterAHold) {
  struct Case {
    int holdMs;
    uint64_t renewals;
    bool quietAfterAKeyFrame;
  };
  for (const Case& c : {Case{2000, 0, true}, Case{4000, 1, true}, Case{12000, 0, false}}) {
    SCOPED_TRACE(c.holdMs);
    VideoHoldCall call;
    std::string error;
    ASSERT_TRUE(call.Start(&error)) << error;
    ASSERT_TRUE(call.WaitDecoded(60));
    call.Hold(c.holdMs);
    const Seen released = call.Viewer();
    // What the viewer decoded and asked for since the release; a renewed
    // stream counts from nothing, and begins at a key frame.
    uint32_t decoded = 0;
    uint32_t askedAfterAKeyFrame = 0;
    bool keyFrameCame = false;
    Seen seen = released;
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const Seen now = call.Viewer();
      const bool renewed = now.renewals != seen.renewals;
      const Seen from = renewed ? Seen{} : seen;
      keyFrameCame = keyFrameCame || renewed;
      decoded += now.decoded - from.decoded;
      if (keyFrameCame)
        askedAfterAKeyFrame += now.asked - from.asked;
      keyFrameCame = keyFrameCame || now.keyFrames > from.keyFrames;
      seen = now;
    }
    // A slow machine's first decode on the new stream may take the
    // watch's second: one more ask; the frozen stream asked twice.
    if (c.quietAfterAKeyFrame) {
      EXPECT_LE(askedAfterAKeyFrame, 1u);
    }
    EXPECT_GE(decoded, 60u);
    EXPECT_EQ(seen.renewals, c.renewals);
  }
}

}  // namespace
}  // namespace corvane::tools
