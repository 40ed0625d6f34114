// The local audio channel (its own call, a send stream on the microphone and,
// with playback, the sent audio played back four packets late) and the
// engine's real factory behind voice levels, keep-alive and connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/voice/audio/capture_test_util.h"
#include "tests/voice/engine/engine_test_util.h"
#include "voice/connection/connection.h"
#include "voice/connection/connection_factory.h"
#include "voice/connection/local_audio_channel.h"

namespace corvane::media {
namespace {

using testing::EngineFixture;
using testing::WaitFor;


class LocalAudioChannelTransportTest : public ::testing::Test {
 protected:
  // Runs `fn` on the loop; what it posts runs only after it returns.
  template <typename Fn>
  void OnLoop(Fn&& fn) {
    ASSERT_TRUE(loop_.PostSync(std::forward<Fn>(fn)));
  }
  std::shared_ptr<LocalAudioChannelTransport> Make(bool playback) {
    return std::make_shared<LocalAudioChannelTransport>(
        std::make_shared<LocalAudioChannelCall>(), loop_.GetLoop(), playback,
        [this](rtc::CopyOnWriteBuffer packet) { delivered_.push_back(packet.data()[0]); });
  }
  static std::vector<uint8_t> Packet(uint8_t mark) { return std::vector<uint8_t>(20, mark); }

  uv::ThreadedEventLoop loop_;
  std::vector<int> delivered_;  // loop only
};

TEST_F(LocalAudioChannelTransportTest, HandsPacketsBackFourBehind) {
  std::shared_ptr<LocalAudioChannelTransport> transport;
  OnLoop([&] { transport = Make(true); });
  for (uint8_t mark = 1; mark <= 8; ++mark) {
    const auto packet = Packet(mark);
    EXPECT_TRUE(transport->SendRtp(packet.data(), packet.size(), {}));
    // The loop runs what a packet posted before the next arrives.
    OnLoop([] {});
    const std::vector<int> expected = [&] {
      std::vector<int> e;
      for (int m = 1; m + 4 <= mark; ++m)
        e.push_back(m);
      return e;
    }();
    OnLoop([&] { EXPECT_EQ(delivered_, expected) << "after " << int(mark); });
  }
  const auto rtcp = Packet(99);
  EXPECT_TRUE(transport->SendRtcp(rtcp.data(), rtcp.size()));
  OnLoop([&] {
    EXPECT_EQ(delivered_.size(), 4u);  // RTCP is dropped
    transport.reset();
  });
}

TEST_F(LocalAudioChannelTransportTest, WithoutPlaybackEverythingIsDropped) {
  OnLoop([&] {
    auto transport = Make(false);
    for (uint8_t mark = 1; mark <= 10; ++mark) {
      const auto packet = Packet(mark);
      EXPECT_TRUE(transport->SendRtp(packet.data(), packet.size(), {}));
    }
  });
  OnLoop([&] { EXPECT_TRUE(delivered_.empty()); });
}

// Deliveries posted but not run when the transport goes never run.
TEST_F(LocalAudioChannelTransportTest, PendingDeliveriesDieWithTheTransport) {
  OnLoop([&] {
    auto transport = Make(true);
    for (uint8_t mark = 1; mark <= 7; ++mark) {
      const auto packet = Packet(mark);
      transport->SendRtp(packet.data(), packet.size(), {});
    }
  });
  OnLoop([] {});
  OnLoop([&] { EXPECT_TRUE(delivered_.empty()); });
}

// An engine on the clock-driven synthetic device (tone bursts; rendered
// levels kept) with the product's own factory.
class LocalAudioChannelTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    SyntheticAudioDeviceConfig config;
    config.capture = ToneBurstPattern{.frequencyHz = 1000.0, .levelDbfs = -20.0, .onMs = 300,
                                      .offMs = 300};
    config.recordRenderLevels = true;
    adm_ = rtc::make_ref_counted<testing::FakeAudioDevice>(config);
    deviceModule_ = adm_;
    factory_ = nullptr;
    CreateEngine();
  }
};

TEST_F(LocalAudioChannelTest, GainFollowsTheOutputVolume) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, float>> cases = {
      {25.0f, 10.0f}, {-1.0f, 0.0f}, {nan, 0.0f}, {0.5f, 0.5f}, {10.0f, 10.0f}, {1.0f, 1.0f}};
  OnLoop([&] {
    LocalAudioChannel playing(&engine(), engine().GetLoop(), true);
    LocalAudioChannel silent(&engine(), engine().GetLoop(), false);
    ASSERT_NE(playing.GetReceiveStream(), nullptr);
    EXPECT_EQ(silent.GetReceiveStream(), nullptr);
    EXPECT_NE(playing.GetCall(), silent.GetCall());
    EXPECT_EQ(engine().GetAudioSenderCount(), 2u);
    for (const auto& [volume, gain] : cases) {
      engine().SetOutputVolume(volume);
      EXPECT_FLOAT_EQ(playing.GetGain(), gain) << volume;
      EXPECT_EQ(silent.GetGain(), 0.0f);
    }
    // A new output device rebuilds only a playing channel's receive stream.
    engine().SetAudioOutputDevice("default");
    ASSERT_NE(playing.GetReceiveStream(), nullptr);
    EXPECT_EQ(playing.GetReceiveStream()->remote_ssrc(), LocalAudioChannel::kSsrc);
    EXPECT_EQ(silent.GetReceiveStream(), nullptr);
    // Both send on source 1, each in its own call; without playback PCMU.
    EXPECT_EQ(playing.GetSendStream()->GetConfig().rtp.ssrc, LocalAudioChannel::kSsrc);
    EXPECT_EQ(silent.GetSendStream()->GetConfig().rtp.ssrc, LocalAudioChannel::kSsrc);
    EXPECT_EQ(silent.GetSendStream()->GetConfig().send_codec_spec->payload_type, 0);
    EXPECT_TRUE(engine().GetAudioEncoderFactory()->QueryAudioEncoder(
        silent.GetSendStream()->GetConfig().send_codec_spec->format));
    EXPECT_EQ(playing.GetSendStream()->GetConfig().send_codec_spec->format.num_channels, 2u);
  });
  OnLoop([&] { EXPECT_EQ(engine().GetAudioSenderCount(), 0u); });
}

// Voice levels with playback: the emitter reports at most ten times a second
// and follows the bursts, and the tone comes back out of the speaker.
TEST_F(LocalAudioChannelTest, VoiceLevelsAndPlayback) {
  struct Level {
    std::chrono::steady_clock::time_point at;
    float level;
  };
  std::mutex mutex;
  std::vector<Level> levels;
  OnLoop([&] {
    engine().SetAudioInputDevice("default");
    engine().SetAudioOutputDevice("default");
    engine().SetEmitVADLevel(
        [&](float level, unsigned) {
          std::lock_guard<std::mutex> lock(mutex);
          levels.push_back({std::chrono::steady_clock::now(), level});
        },
        /*playback=*/true);
    // Nothing else starts playout here: no connection is open.
    engine().GetAudioOutputDevice()->Start();
  });
  auto loudBlocks = [&] {
    const auto rms = adm_->RenderedRms();
    return std::count_if(rms.begin(), rms.end(), [](double r) { return r > 0.02; });
  };
  auto levelCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return levels.size();
  };
  // Generously: a loaded machine under a sanitizer encodes slowly.
  EXPECT_TRUE(WaitFor([&] { return loudBlocks() >= 10 && levelCount() >= 20; },
                      std::chrono::seconds(20)));
  OnLoop([&] { engine().SetEmitVADLevel({}, false); });

  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_GE(levels.size(), 2u);
  const double seconds =
      std::chrono::duration<double>(levels.back().at - levels.front().at).count();
  EXPECT_LE(static_cast<double>(levels.size() - 1), seconds * 10.0 + 1.0);
  EXPECT_TRUE(std::any_of(levels.begin(), levels.end(),
                          [](const Level& l) { return l.level > -40.0f; }));
  EXPECT_TRUE(std::any_of(levels.begin(), levels.end(),
                          [](const Level& l) { return l.level < -80.0f; }));
}

// The transport may outlive its channel: the call and its event log stay
// together, the call going first.
TEST_F(LocalAudioChannelTest, TransportOutlivingTheChannel) {
  std::shared_ptr<LocalAudioChannelTransport> transport;
  OnLoop([&] {
    auto channel = std::make_unique<LocalAudioChannel>(&engine(), engine().GetLoop(), true);
    transport = channel->GetTransport();
    channel.reset();
    const std::vector<uint8_t> packet(40, 0x80);
    for (int i = 0; i < 6; ++i)
      transport->SendRtp(packet.data(), packet.size(), {});
  });
  OnLoop([&] { transport.reset(); });
}

class EngineFactoryTest : public EngineFixture {};

// An engine given no factory makes real connections and local audio
// channels.
TEST_F(EngineFactoryTest, DefaultFactoryMakesRealParts) {
  factory_ = nullptr;
  CreateEngine();
  std::shared_ptr<EngineConnection> connection;
  OnLoop([&] {
    connection = engine().CreateConnection("me", 1000, 1001, 1002);
    auto* media = dynamic_cast<Connection*>(connection.get());
    ASSERT_NE(media, nullptr);
    ASSERT_NE(media->GetLocalUser(), nullptr);
    EXPECT_EQ(engine().GetAudioSenderCount(), 1u);
    engine().SetKeepAliveChannel(true);
    EXPECT_EQ(engine().GetAudioSenderCount(), 2u);
    engine().SetEmitVADLevel([](float, unsigned) {}, false);
    EXPECT_EQ(engine().GetAudioSenderCount(), 3u);
    engine().SetKeepAliveChannel(true);  // replaced, not added
    EXPECT_EQ(engine().GetAudioSenderCount(), 3u);
    connection.reset();
    EXPECT_EQ(engine().GetConnectionCount(), 0);
  });
  // The engine's teardown takes the channels down.
}

}  // namespace
}  // namespace corvane::media
