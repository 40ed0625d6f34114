// A webrtc::Call on the worker loop built from the engine's parts: its field
// trials, task-queue factory and audio state, the video codec factory lists
// and the bitrate allocator factory. What the media connection will do, with
// packets counted at a test transport and video looped back in-process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/audio_codecs/audio_decoder.h"
#include "api/rtc_event_log/rtc_event_log.h"
#include "call/call.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "rtc_base/time_utils.h"
#include "tests/voice/audio/capture_test_util.h"
#include "tests/voice/engine/engine_test_util.h"
#include "voice/engine/uv_loop_thread.h"
#include "voice/video/video_codec_factories.h"

namespace corvane::media {
namespace {

using testing::RecordingObserver;

// Bounded, generously: a loaded machine under a sanitizer encodes slowly.
constexpr std::chrono::seconds kEncodeBound{20};

constexpr uint32_t kAudioSsrc = 1111;
constexpr uint32_t kVideoSsrc = 2222;
constexpr uint32_t kReceiverSsrc = 3333;
constexpr int kOpusPayloadType = 120;
constexpr int kVp8PayloadType = 101;

// Counts what the streams send, keeps the first audio payloads, and hands
// video RTP, every RTCP and the sent-packet notices to `deliver`, which runs
// them on the worker loop.
class LoopbackTransport : public webrtc::Transport {
 public:
  using Deliver = std::function<void(std::function<void(webrtc::Call&)>)>;
  static constexpr size_t kKeptAudioPayloads = 150;

  explicit LoopbackTransport(Deliver deliver) : deliver_(std::move(deliver)) {}

  bool SendRtp(const uint8_t* packet, size_t length,
               const webrtc::PacketOptions& options) override {
    webrtc::RtpPacketReceived parsed;
    if (!parsed.Parse(packet, length))
      return false;
    rtc::CopyOnWriteBuffer copy(packet, length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (parsed.Ssrc() == kAudioSsrc && parsed.PayloadType() == kOpusPayloadType) {
        ++audioPackets_;
        if (audioPayloads_.size() < kKeptAudioPayloads)
          audioPayloads_.emplace_back(parsed.payload().begin(), parsed.payload().end());
      } else if (parsed.Ssrc() == kVideoSsrc) {
        ++videoPackets_;
      }
    }
    const rtc::SentPacket sent(options.packet_id, rtc::TimeMillis());
    const bool video = parsed.Ssrc() == kVideoSsrc;
    deliver_([copy = std::move(copy), sent, video](webrtc::Call& call) {
      call.OnSentPacket(sent);
      if (video)
        call.Receiver()->DeliverPacket(webrtc::MediaType::VIDEO, copy, rtc::TimeMicros());
    });
    return true;
  }

  bool SendRtcp(const uint8_t* packet, size_t length) override {
    rtc::CopyOnWriteBuffer copy(packet, length);
    deliver_([copy = std::move(copy)](webrtc::Call& call) {
      call.Receiver()->DeliverPacket(webrtc::MediaType::ANY, copy, rtc::TimeMicros());
    });
    return true;
  }

  int AudioPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audioPackets_;
  }
  int VideoPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return videoPackets_;
  }
  std::vector<std::vector<uint8_t>> AudioPayloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return audioPayloads_;
  }

 private:
  const Deliver deliver_;
  mutable std::mutex mutex_;
  int audioPackets_ = 0;
  int videoPackets_ = 0;
  std::vector<std::vector<uint8_t>> audioPayloads_;
};

// The receive side of the loop, as a remote user's video source: the
// receive stream renders into it and it broadcasts to the engine's sinks.
class LoopedVideoSource : public AdaptedVideoSource,
                          public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override { BroadcastFrame(frame); }
};

// The decoded size of every frame a renderer bound to the looped stream got.
struct RenderedFrames {
  std::mutex mutex;
  std::vector<std::pair<int, int>> sizes;
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  }
};

class EngineCallTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    SyntheticAudioDeviceConfig config;  // 1 kHz at -20 dBFS, 500 ms on, 500 ms off
    deviceModule_ = SyntheticAudioDevice::Create(config);
    CreateEngine();
  }

  void TearDown() override {
    OnLoop([&] {
      if (videoReceive_)
        call_->DestroyVideoReceiveStream(videoReceive_);
      if (videoSend_)
        call_->DestroyVideoSendStream(videoSend_);
      if (audioSend_)
        call_->DestroyAudioSendStream(audioSend_);
      // Packets still on their way to the loop find no call.
      call_.reset();
      if (looped_)
        engine().UnregisterVideoStream(loopedId_);
      engine().GetAudioPipeline()->RemoveObserver(&gate_);
      engine().RemoveAudioSender(this);
      engine().SetVideoInputDevice(-1);
    });
    EngineFixture::TearDown();
  }

  // On the loop: the microphone runs (a holder, a sender, an observer that
  // opens the gate) and the call is built from the engine's parts.
  void StartCall() {
    OnLoop([&] {
      engine().SetAudioInputDevice("default");
      engine().AddAudioSender(this);
      engine().GetAudioPipeline()->AddObserver(&gate_, 0);
      waitsBefore_ = BlockingWaits();

      webrtc::CallConfig config(&eventLog_);
      config.bitrate_config.start_bitrate_bps = 1'000'000;
      engine().ConfigureCall(config);
      call_.reset(webrtc::Call::Create(config));
      ASSERT_TRUE(call_);
      EXPECT_EQ(&call_->trials(), &engine().GetFieldTrials());
      call_->SignalChannelNetworkState(webrtc::MediaType::AUDIO, webrtc::kNetworkUp);
      call_->SignalChannelNetworkState(webrtc::MediaType::VIDEO, webrtc::kNetworkUp);
    });
  }

  // What the worker loop's WebRTC thread counted of blocking waits.
  static uint64_t BlockingWaits() {
    auto* thread = dynamic_cast<UvLoopThread*>(rtc::Thread::Current());
    EXPECT_NE(thread, nullptr);
    return thread ? thread->BlockingWaits() : 0;
  }

  // Packet work posted by WebRTC's threads runs on the loop, while the call
  // exists.
  LoopbackTransport::Deliver OnLoopWithCall() {
    return [this](std::function<void(webrtc::Call&)> work) {
      loop_->Post([this, work = std::move(work)] {
        if (call_)
          work(*call_);
      });
    };
  }

  RecordingObserver gate_{true};
  webrtc::RtcEventLogNull eventLog_;
  LoopbackTransport transport_{OnLoopWithCall()};
  VideoEncoderFactoryList encoders_;
  VideoDecoderFactoryList decoders_;
  std::shared_ptr<LoopedVideoSource> looped_;
  RenderedFrames rendered_;  // the renderer may run until the teardown
  std::string loopedId_;
  uint64_t waitsBefore_ = 0;
  // Loop only.
  std::unique_ptr<webrtc::Call> call_;
  webrtc::AudioSendStream* audioSend_ = nullptr;
  webrtc::VideoSendStream* videoSend_ = nullptr;
  webrtc::VideoReceiveStreamInterface* videoReceive_ = nullptr;
};

double FullScaleRms(const int16_t* samples, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return count ? std::sqrt(sum / count) / 32768.0 : 0.0;
}

// The synthetic microphone's tone bursts go through the pipeline's gate,
// audio processing and the Opus encoder into RTP: decoded, the payloads hold
// loud 1 kHz stretches and silent ones.
TEST_F(EngineCallTest, OpusSendStreamCarriesTheSyntheticTone) {
  StartCall();
  OnLoop([&] {
    webrtc::AudioSendStream::Config config(&transport_);
    config.rtp.ssrc = kAudioSsrc;
    config.send_codec_spec = webrtc::AudioSendStream::Config::SendCodecSpec(
        kOpusPayloadType, webrtc::SdpAudioFormat("opus", 48000, 2));
    config.encoder_factory = engine().GetAudioEncoderFactory();
    audioSend_ = call_->CreateAudioSendStream(config);
    ASSERT_TRUE(audioSend_);
    audioSend_->Start();
  });
  // 20 ms packets: about 2.4 s, two and a half tone periods.
  ASSERT_TRUE(testing::WaitFor([&] { return transport_.AudioPayloads().size() >= 120; }, kEncodeBound));
  EXPECT_GT(gate_.frames.load(), 0);

  auto decoder = engine().GetAudioDecoderFactory()->MakeAudioDecoder(
      webrtc::SdpAudioFormat("opus", 48000, 2), absl::nullopt);
  ASSERT_TRUE(decoder);
  std::vector<int16_t> pcm(5760);
  int loud = 0, silent = 0, bestCrossings = 0;
  double loudest = 0.0;
  for (const auto& payload : transport_.AudioPayloads()) {
    webrtc::AudioDecoder::SpeechType type;
    const int samples = decoder->Decode(payload.data(), payload.size(), 48000,
                                        pcm.size() * sizeof(int16_t), pcm.data(), &type);
    ASSERT_GT(samples, 0);
    const size_t channels = decoder->Channels();
    const int perChannel = samples / static_cast<int>(channels);
    const double rms = FullScaleRms(pcm.data(), samples);
    if (rms > 0.03)
      ++loud;
    if (rms < 0.003)
      ++silent;
    if (rms > loudest) {
      loudest = rms;
      // Sign changes of a 1 kHz tone: 2 per millisecond.
      int crossings = 0;
      for (int i = 1; i < perChannel; ++i)
        crossings += (pcm[(i - 1) * channels] < 0) != (pcm[i * channels] < 0);
      bestCrossings = crossings * 20 / (perChannel / 48);
    }
  }
  EXPECT_GE(loud, 20);
  EXPECT_GE(silent, 20);
  // -20 dBFS peak is about 0.07 RMS.
  EXPECT_NEAR(loudest, 0.0707, 0.03);
  EXPECT_NEAR(bestCrossings, 40, 4);

  OnLoop([&] { EXPECT_EQ(BlockingWaits(), waitsBefore_); });
}

// A VP8 send stream built with the engine's encoder list and bitrate
// allocator encodes the synthetic camera; a receive stream in the same call
// decodes it with the decoder list and renders through the engine's stream
// registry, as a remote user's video would.
TEST_F(EngineCallTest, Vp8SendStreamLoopsBackThroughTheDecoderList) {
  StartCall();
  RenderedFrames& rendered = rendered_;
  OnLoop([&] {
    engine().CheckDevices();  // lists the synthetic cameras
    engine().SetVideoInputDevice(0);
    ASSERT_TRUE(engine().GetVideoInputDevice());

    looped_ = std::make_shared<LoopedVideoSource>();
    loopedId_ = engine().RegisterVideoStream(looped_);
    engine().SetVideoSink(loopedId_, [this](const VideoFrameI420& frame) {
      std::lock_guard<std::mutex> lock(rendered_.mutex);
      rendered_.sizes.emplace_back(frame.buffer()->width(), frame.buffer()->height());
      return true;
    });

    webrtc::VideoReceiveStreamInterface::Config receive(&transport_, &decoders_);
    receive.rtp.remote_ssrc = kVideoSsrc;
    receive.rtp.local_ssrc = kReceiverSsrc;
    receive.renderer = looped_.get();
    receive.decoders.emplace_back(webrtc::SdpVideoFormat("VP8"), kVp8PayloadType);
    videoReceive_ = call_->CreateVideoReceiveStream(std::move(receive));
    ASSERT_TRUE(videoReceive_);
    videoReceive_->Start();

    webrtc::VideoSendStream::Config send(&transport_);
    send.rtp.ssrcs.push_back(kVideoSsrc);
    send.rtp.payload_name = "VP8";
    send.rtp.payload_type = kVp8PayloadType;
    send.encoder_settings.encoder_factory = &encoders_;
    send.encoder_settings.bitrate_allocator_factory = engine().GetVideoBitrateAllocatorFactory();
    webrtc::VideoEncoderConfig encoding;
    encoding.codec_type = webrtc::kVideoCodecVP8;
    encoding.video_format = webrtc::SdpVideoFormat("VP8");
    encoding.number_of_streams = 1;
    // WebRTC's default stream factory wants one layer record per stream, and
    // a maximum QP: this build leaves the config's uninitialised.
    encoding.simulcast_layers.resize(1);
    encoding.max_qp = 56;
    encoding.max_bitrate_bps = 2'500'000;
    encoding.content_type = webrtc::VideoEncoderConfig::ContentType::kRealtimeVideo;
    videoSend_ = call_->CreateVideoSendStream(std::move(send), std::move(encoding));
    ASSERT_TRUE(videoSend_);
    videoSend_->SetSource(engine().GetVideoInputDevice().get(),
                          webrtc::DegradationPreference::MAINTAIN_FRAMERATE);
    videoSend_->Start();
  });
  ASSERT_TRUE(testing::WaitFor([&] { return rendered.Count() >= 10; }, kEncodeBound));
  EXPECT_GE(transport_.VideoPackets(), 10);  // at least one per frame
  EXPECT_GE(looped_->GetFrameCount(), 10);
  {
    std::lock_guard<std::mutex> lock(rendered.mutex);
    for (const auto& [width, height] : rendered.sizes) {
      // The camera's 640 x 480, or a smaller 4:3 picture while the encoder
      // adapts to the bandwidth.
      EXPECT_LE(width, 640);
      EXPECT_GT(width, 0);
      EXPECT_EQ(width * 3, height * 4) << width << " x " << height;
    }
  }
  OnLoop([&] { EXPECT_EQ(BlockingWaits(), waitsBefore_); });
}

// The engine took the captured-frame hook; nobody else can take it again.
TEST_F(EngineCallTest, CapturedFrameHookIsTakenOnlyByTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(OnLoop([&] { engine().GetAudioPipeline()->TakeCapturedFrameHook(); }),
               "captured-frame hook is installed once");
}

}  // namespace
}  // namespace corvane::media
