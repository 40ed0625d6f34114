// The local user's video send stream: its configuration, the encoder's
// layer list, the stream following broadcast, camera and option changes,
// and the camera's picture going through the voice server and back into the
// same connection as another user's video.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/video_codecs/video_codec.h"
#include "tests/support/log_capture.h"
#include "tests/voice/connection/connection_test_util.h"
#include "tests/voice/video/video_loop_fixture.h"
#include "voice/connection/video_send_config.h"
#include "voice/connection/video_stream_factory.h"

namespace corvane::media {
namespace {

using testing::ConnectionFixture;
using testing::KeyedVoiceServer;

using testing::kLoopSsrc;
using testing::VideoLoopFixture;

constexpr uint32_t kSsrc = kLoopSsrc;

const VideoCodecDescription& Vp8() {
  return *kDefaultCodecOptions.videoCodec;
}

TEST(VideoStreamFactoryTest, OneStreamOfTheAskedSizeWithTheFactorysRates) {
  auto factory = rtc::make_ref_counted<VideoStreamFactory>(2'500'000, 30);
  webrtc::VideoEncoderConfig config =
      MakeVideoEncoderConfig(Vp8(), {.bitRate = 2'500'000,
                                     .minBitRate = 400'000,
                                     .maxBitRate = 2'500'000,
                                     .width = 640,
                                     .height = 480,
                                     .frameRate = 30,
                                     .degradationPreference = 4});
  // The size WebRTC is about to encode, not the options' size.
  const std::vector<webrtc::VideoStream> streams = factory->CreateEncoderStreams(320, 240, config);
  ASSERT_EQ(streams.size(), 1u);
  const webrtc::VideoStream& stream = streams[0];
  EXPECT_EQ(stream.width, 320u);
  EXPECT_EQ(stream.height, 240u);
  EXPECT_EQ(stream.max_framerate, 30);
  EXPECT_EQ(stream.min_bitrate_bps, 400'000);
  EXPECT_EQ(stream.target_bitrate_bps, 2'500'000);
  EXPECT_EQ(stream.max_bitrate_bps, 2'500'000);
  EXPECT_EQ(stream.max_qp, 56);
  EXPECT_EQ(stream.num_temporal_layers, 1u);
  EXPECT_EQ(stream.bitrate_priority, 1.0);
  EXPECT_TRUE(stream.active);

  config.number_of_streams = 2;
  EXPECT_DEATH(factory->CreateEncoderStreams(320, 240, config), "config.number_of_streams == 1");
}

// The configuration as a pure function of the codec, the sources and the
// options.
TEST(VideoSendConfigTest, ConfigurationFollowsCodecSourcesAndOptions) {
  webrtc::VideoSendStream::Config noRtx =
      MakeVideoSendConfig(nullptr, 1235, 0, Vp8(), nullptr, nullptr);
  EXPECT_EQ(noRtx.rtp.ssrcs, std::vector<uint32_t>{1235});
  EXPECT_TRUE(noRtx.rtp.rtx.ssrcs.empty());
  EXPECT_EQ(noRtx.rtp.rtx.payload_type, -1);
  EXPECT_EQ(noRtx.rtp.payload_name, "VP8");
  EXPECT_EQ(noRtx.rtp.payload_type, 101);
  EXPECT_EQ(noRtx.rtp.rtcp_mode, webrtc::RtcpMode::kCompound);
  EXPECT_EQ(noRtx.rtp.max_packet_size, 1200u);
  EXPECT_EQ(noRtx.rtp.nack.rtp_history_ms, 1000);
  // No transmission time offset on the send side: this WebRTC aborts writing
  // it for early padding once the monotonic clock is past a few minutes.
  const std::vector<std::pair<int, std::string>> extensions = {
      {3, webrtc::RtpExtension::kAbsSendTimeUri},
      {4, "urn:3gpp:video-orientation"},
      {5, webrtc::RtpExtension::kTransportSequenceNumberUri},
      {6, webrtc::RtpExtension::kPlayoutDelayUri},
  };
  ASSERT_EQ(noRtx.rtp.extensions.size(), extensions.size());
  for (size_t i = 0; i < extensions.size(); ++i) {
    EXPECT_EQ(noRtx.rtp.extensions[i].id, extensions[i].first);
    EXPECT_EQ(noRtx.rtp.extensions[i].uri, extensions[i].second);
  }

  webrtc::VideoSendStream::Config rtx = MakeVideoSendConfig(nullptr, 1235, 1236, Vp8(), nullptr,
                                                            nullptr);
  EXPECT_EQ(rtx.rtp.rtx.ssrcs, std::vector<uint32_t>{1236});
  EXPECT_EQ(rtx.rtp.rtx.payload_type, 102);

  const VideoEncodingOptions encoding{.bitRate = 1'000'000,
                                      .minBitRate = 300'000,
                                      .maxBitRate = 2'000'000,
                                      .width = 640,
                                      .height = 480,
                                      .frameRate = 15,
                                      .degradationPreference = 4};
  const webrtc::VideoEncoderConfig vp8 = MakeVideoEncoderConfig(Vp8(), encoding);
  EXPECT_EQ(vp8.codec_type, webrtc::kVideoCodecVP8);
  EXPECT_EQ(vp8.video_format.name, "VP8");
  EXPECT_EQ(vp8.number_of_streams, 1u);
  EXPECT_EQ(vp8.content_type, webrtc::VideoEncoderConfig::ContentType::kRealtimeVideo);
  EXPECT_EQ(vp8.min_transmit_bitrate_bps, 300'000);
  EXPECT_EQ(vp8.max_bitrate_bps, 2'000'000);
  EXPECT_TRUE(vp8.frame_drop_enabled);
  ASSERT_TRUE(vp8.video_stream_factory);
  EXPECT_EQ(vp8.video_stream_factory->CreateEncoderStreams(640, 480, vp8)[0].max_framerate, 15);
  ASSERT_TRUE(vp8.encoder_specific_settings);
  webrtc::VideoCodecVP8 vp8Settings{};
  vp8.encoder_specific_settings->FillVideoCodecVp8(&vp8Settings);
  EXPECT_TRUE(vp8Settings.denoisingOn);
  EXPECT_TRUE(vp8Settings.automaticResizeOn);

  VideoCodecDescription vp9Codec{.payloadType = 98, .rtxPayloadType = 99, .name = "VP9", .params = {}};
  const webrtc::VideoEncoderConfig vp9 = MakeVideoEncoderConfig(vp9Codec, encoding);
  EXPECT_EQ(vp9.codec_type, webrtc::kVideoCodecVP9);
  ASSERT_TRUE(vp9.encoder_specific_settings);
  webrtc::VideoCodecVP9 vp9Settings{};
  vp9.encoder_specific_settings->FillVideoCodecVp9(&vp9Settings);
  EXPECT_FALSE(vp9Settings.denoisingOn);
  EXPECT_TRUE(vp9Settings.automaticResizeOn);

  VideoCodecDescription h264{.payloadType = 107, .rtxPayloadType = 108, .name = "H264", .params = {}};
  EXPECT_FALSE(MakeVideoEncoderConfig(h264, encoding).encoder_specific_settings);
}

using testing::VideoReport;

// A connection whose video callback is recorded; cameras come and go through
// the engine.
class VideoSendTest : public ConnectionFixture {
 protected:
  void Record(Connection& connection) {
    OnLoop([&] {
      connection.SetVideoCallback(
          [this](const std::string& userId, uint32_t ssrc, const std::string& streamId) {
            reports_.emplace_back(userId, ssrc, streamId);
          });
      reports_.clear();
    });
  }
  void SelectCamera(int index) {
    OnLoop([&] {
      engine().CheckDevices();
      engine().SetVideoInputDevice(index);
    });
  }

  std::vector<VideoReport> reports_;  // worker loop only
};

// The stream follows the broadcast request, the camera and the options, and
// each step reports what the callback should hear.
TEST_F(VideoSendTest, BroadcastFollowsRequestCameraAndOptions) {
  auto connection = Open("me", kSsrc);
  Record(*connection);
  LocalUser* user = connection->GetLocalUser();
  const uint32_t video = kSsrc + 1;
  webrtc::VideoSendStream* stream = nullptr;
  std::string id;
  auto expectRebuilt = [&](const char* step) {
    ASSERT_NE(user->GetVideoStream(), nullptr) << step;
    // A new stream may reuse the old one's address: the id tells them apart.
    EXPECT_NE(user->GetVideoStreamId(), id) << step;
    // A rebuild reports the new id, never the empty one in between.
    EXPECT_EQ(reports_, std::vector<VideoReport>({{"me", video, user->GetVideoStreamId()}}))
        << step;
    EXPECT_FALSE(engine().UnregisterVideoStream(id)) << step;
    stream = user->GetVideoStream();
    id = user->GetVideoStreamId();
    reports_.clear();
  };
  auto expectUnchanged = [&](const char* step) {
    EXPECT_EQ(user->GetVideoStream(), stream) << step;
    EXPECT_EQ(user->GetVideoStreamId(), id) << step;
    EXPECT_TRUE(reports_.empty()) << step;
  };

  OnLoop([&] {
    // No camera yet: nothing to send, nothing reported.
    user->SetVideoBroadcast(true);
    EXPECT_EQ(user->GetVideoStream(), nullptr);
    EXPECT_TRUE(reports_.empty());
  });
  SelectCamera(0);
  OnLoop([&] {
    expectRebuilt("camera appears");

    user->SetVideoBroadcast(true);
    expectUnchanged("broadcast again");

    user->SetEncodingOptions({.videoEncoding = VideoEncodingOptions{.width = 320}});
    expectRebuilt("width");
    EXPECT_EQ(*user->GetVideoEncoding().width, 320);

    user->SetEncodingOptions(
        {.videoEncoding = VideoEncodingOptions{.bitRate = 1'000'000, .minBitRate = 200'000}});
    expectUnchanged("bit rates");
    user->SetEncodingOptions({.videoEncoding = VideoEncodingOptions{.degradationPreference = 2}});
    expectUnchanged("degradation preference");
    EXPECT_EQ(*user->GetVideoEncoding().bitRate, 1'000'000);
    EXPECT_EQ(*user->GetVideoEncoding().degradationPreference, 2);

    user->SetCodecOptions({.videoCodec = Vp8()});
    expectRebuilt("the same codec again");
  });

  SelectCamera(1);
  OnLoop([&] {
    // A camera switch: the empty id first, then the new one.
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[0], VideoReport("me", 0, ""));
    reports_.erase(reports_.begin());
    expectRebuilt("camera switch");

    user->SetVideoBroadcast(false);
    EXPECT_EQ(user->GetVideoStream(), nullptr);
    EXPECT_EQ(user->GetVideoStreamId(), "");
    EXPECT_FALSE(engine().UnregisterVideoStream(id));
    EXPECT_EQ(reports_, std::vector<VideoReport>({{"me", 0, ""}}));
  });
}

// The local video source of 4294967295 wraps to 0: WebRTC cannot send from
// it, so broadcasting makes no stream and says so once.
TEST_F(VideoSendTest, NoStreamForVideoSourceZero) {
  auto connection = Open("me", 4294967295u);
  SelectCamera(0);
  corvane::testing::LogCapture log;
  OnLoop([&] {
    LocalUser* user = connection->GetLocalUser();
    ASSERT_EQ(user->GetVideoSsrc(), 0u);
    user->SetVideoBroadcast(true);
    EXPECT_EQ(user->GetVideoStream(), nullptr);
    EXPECT_EQ(user->GetVideoStreamId(), "");
    EXPECT_EQ(log.Count("No video send stream"), 1u) << log.Text();
  });
}

// Values the encoder cannot take are refused, with a log line: the size and
// the bit rates each on their own.
TEST_F(VideoSendTest, RefusedVideoValuesKeepThePreviousOnes) {
  auto connection = Open("me", kSsrc);
  SelectCamera(0);
  LocalUser* user = connection->GetLocalUser();
  OnLoop([&] { user->SetVideoBroadcast(true); });
  Record(*connection);

  const std::vector<std::pair<const char*, VideoEncodingOptions>> refused = {
      {"frame rate 0", {.frameRate = 0}},
      {"width 0", {.width = 0}},
      {"negative height", {.height = -480}},
      {"good width, bad frame rate", {.width = 320, .frameRate = -1}},
      {"negative minimum", {.minBitRate = -1}},
      {"maximum 0", {.bitRate = 0, .minBitRate = 0, .maxBitRate = 0}},
      {"maximum below the given minimum", {.minBitRate = 500'000, .maxBitRate = 300'000}},
      {"target above the given maximum", {.bitRate = 600'000, .maxBitRate = 500'000}},
  };
  OnLoop([&] {
    webrtc::VideoSendStream* stream = user->GetVideoStream();
    const std::string id = user->GetVideoStreamId();
    for (const auto& [name, values] : refused) {
      corvane::testing::LogCapture log;
      user->SetEncodingOptions({.videoEncoding = values});
      EXPECT_TRUE(log.Contains("Video encoding options refused")) << name;
      EXPECT_EQ(user->GetVideoStream(), stream) << name;
      EXPECT_EQ(user->GetVideoStreamId(), id) << name;
      const VideoEncodingOptions& now = user->GetVideoEncoding();
      EXPECT_EQ(std::make_tuple(*now.width, *now.height, *now.frameRate, *now.minBitRate,
                                *now.bitRate, *now.maxBitRate),
                std::make_tuple(640, 480, 30, 400'000, 2'500'000, 2'500'000))
          << name;
    }
    EXPECT_TRUE(reports_.empty());

    // A usable size is taken even when the bit rates are refused.
    corvane::testing::LogCapture log;
    user->SetEncodingOptions({.videoEncoding = VideoEncodingOptions{.minBitRate = -1, .width = 320}});
    EXPECT_TRUE(log.Contains("previous bit rates stay")) << log.Text();
    EXPECT_NE(user->GetVideoStreamId(), id);
    EXPECT_EQ(*user->GetVideoEncoding().width, 320);
    EXPECT_EQ(*user->GetVideoEncoding().minBitRate, 400'000);
  });
}

// One new bit rate brings the stored others into order around it (from 400,000
// <= 2,500,000 <= 2,500,000); a given size rebuilds the stream with them.
TEST_F(VideoSendTest, GivenBitRatesOrderTheStoredOnes) {
  struct Case {
    const char* name;
    VideoEncodingOptions given;
    std::tuple<int, int, int, int, int> expected;  // width, height, min, target, max
    bool rebuilt;
  };
  const Case cases[] = {
      {"maximum alone", {.maxBitRate = 300'000}, {640, 480, 300'000, 300'000, 300'000}, false},
      {"minimum alone", {.minBitRate = 3'000'000}, {640, 480, 3'000'000, 3'000'000, 3'000'000}, false},
      {"target alone", {.bitRate = 3'000'000}, {640, 480, 400'000, 3'000'000, 3'000'000}, false},
      {"target below the minimum", {.bitRate = 100'000}, {640, 480, 100'000, 100'000, 2'500'000}, false},
      {"size with a maximum",
       {.maxBitRate = 300'000, .width = 320, .height = 240},
       {320, 240, 300'000, 300'000, 300'000},
       true},
      {"target and maximum raised", {.bitRate = 3'000'000, .maxBitRate = 4'000'000},
       {640, 480, 400'000, 3'000'000, 4'000'000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Open("me", kSsrc);
    SelectCamera(0);
    LocalUser* user = connection->GetLocalUser();
    OnLoop([&] {
      user->SetVideoBroadcast(true);
      const std::string id = user->GetVideoStreamId();
      corvane::testing::LogCapture log;
      user->SetEncodingOptions({.videoEncoding = c.given});
      EXPECT_FALSE(log.Contains("refused")) << log.Text();
      const VideoEncodingOptions& now = user->GetVideoEncoding();
      EXPECT_EQ(std::make_tuple(*now.width, *now.height, *now.minBitRate, *now.bitRate,
                                *now.maxBitRate),
                c.expected);
      EXPECT_EQ(user->GetVideoStreamId() != id, c.rebuilt);
    });
  }
}

class VideoSendLoopTest : public VideoLoopFixture {};

TEST_F(VideoSendLoopTest, CameraComesBackAsAnotherUsersVideo) {
  auto connection = OpenLoop();
  ASSERT_TRUE(Attach(*connection, testing::kLoopSsrc));
  OnLoop([&] { connection->GetLocalUser()->SetVideoBroadcast(true); });
  ASSERT_TRUE(WaitForFrames(5));

  const std::vector<tools::ReceivedRtpPacket> sent = server_.Server().RecentPackets(kSsrc + 1);
  ASSERT_FALSE(sent.empty());
  for (const tools::ReceivedRtpPacket& packet : sent) {
    EXPECT_EQ(packet.payloadType, 101);
    EXPECT_LE(packet.size, kVideoMaxPacketSize);  // decrypted: the overhead comes on top
  }
}

// Broadcast before the connection can send: the camera's frames wait at the
// gate (WebRTC would encode them and warn of every packet the transport
// refuses, about 120 a second), and once the key is set the stream starts
// with a frame the other side can decode.
TEST_F(VideoSendLoopTest, BroadcastBeforeTheKeyHoldsFramesBack) {
  auto connection = OpenLoop();
  corvane::testing::LogCapture log;
  LocalUserVideoGate* gate = nullptr;
  OnLoop([&] {
    connection->GetLocalUser()->SetVideoBroadcast(true);
    gate = connection->GetLocalUser()->GetVideoGate();
  });
  ASSERT_NE(gate, nullptr);
  for (int i = 0; i < 3000 && gate->GetHeldBack() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(gate->GetHeldBack(), 10u);
  EXPECT_EQ(log.Count("Transport failed to send packet"), 0u);

  ASSERT_TRUE(Attach(*connection, testing::kLoopSsrc));
  ASSERT_TRUE(WaitForFrames(5));
  EXPECT_EQ(log.Count("Transport failed to send packet"), 0u);
}

}  // namespace
}  // namespace corvane::media
