// A broadcaster and a viewer without a camera, through a lossy relay. The
// broadcaster knows the viewer by its audio source alone, as a participant
// list names a user who sends no video; the viewer sends its video
// feedback from its own video source (audio + 1). Its NACKs and picture-loss
// requests must reach the broadcaster, or its picture stops at the first
// lost packet.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "native/encryption/packet_crypter.h"
#include "tests/e2e/call_client.h"
#include "tests/tools/voice_server_test_util.h"
#include "tools/voice_server/lib/voice_server.h"

namespace corvane::tools {
namespace {

constexpr const char* kMode = "xsalsa20_poly1305_lite";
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
  options.mode = kMode;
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
  ASSERT_TRUE(viewer.Start(relay.port(), kMode, KeyOf(2), {}, &error)) << error;
  viewer.OnWorker([](media::Connection& c, media::Engine&) {
    c.MergeUsers("a", kBroadcaster, kBroadcaster + 1, kBroadcaster + 2);
  });
  viewer.WatchVideoOf("a");
  ASSERT_TRUE(broadcaster.Start(relay.port(), kMode, KeyOf(1), {}, &error)) << error;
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

}  // namespace
}  // namespace corvane::tools
