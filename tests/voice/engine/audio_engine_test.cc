/*
 * Tests how the audio engine is built from an AudioSubsystem: the log line naming its mode, which
 * parts it exposes and their audio processing defaults, the fallback when the device fails to
 * initialise, and that only an input device holder starts recording. SubsystemWith hands the
 * engine a known device module, so each test can compare or inspect the exact module the engine
 * ends up using. The last test wires an AudioPipeline to the engine's module and transport and
 * registers a fake send stream with the engine's AudioState, so both the pipeline's observer and
 * the stream count frames.
 */
#include "voice/engine/audio_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "audio/audio_state.h"
#include "call/audio_send_stream.h"
#include "tests/support/log_capture.h"
#include "tests/voice/audio/capture_test_util.h"
#include "tests/voice/audio/device/fake_audio_device.h"
#include "voice/audio/audio_pipeline.h"

namespace corvane::media {
namespace {

using testing::FakeAudioDevice;
using testing::RecordingObserver;
using testing::WaitFor;

// The factory ignores its id and task-queue factory arguments and returns the same `adm` on every
// call.
std::unique_ptr<AudioSubsystem> SubsystemWith(rtc::scoped_refptr<webrtc::AudioDeviceModule> adm,
                                              AudioModeType mode = AudioModeType::standard) {
  return std::make_unique<AudioSubsystem>(
      mode, [adm](int32_t, webrtc::TaskQueueFactory*) { return adm; });
}

TEST(AudioEngineTest, LogsItsMode) {
  struct Case {
    int32_t mode;
    std::string line;
  } cases[] = {{0, "Creating audio engine: legacy"},
               {1, "Creating audio engine: standard"},
               {2, "Creating audio engine: experimental"},
               {7, "Creating audio engine: \n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A capture per case, so each case checks only the lines its own engine wrote.
    corvane::testing::LogCapture log(rtc::LS_INFO);
    AudioEngine engine(SubsystemWith(FakeAudioDevice::Create(), static_cast<AudioModeType>(c.mode)),
                       {});
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
}

TEST(AudioEngineTest, BuildsTheAudioSide) {
  auto adm = FakeAudioDevice::Create();
  {
    // The inner scope destroys the engine before the termination check below.
    AudioEngine engine(SubsystemWith(adm), {});
    EXPECT_TRUE(adm->Initialized());
    EXPECT_EQ(engine.GetAudioDeviceModule().get(), adm.get());
    ASSERT_TRUE(engine.GetDeviceLister());
    ASSERT_TRUE(engine.GetAudioState());
    EXPECT_EQ(engine.GetAudioTransport(), engine.GetAudioState()->audio_transport());
    EXPECT_TRUE(engine.GetTaskQueueFactory());

    const auto config = engine.GetAudioState()->audio_processing()->GetConfig();
    EXPECT_TRUE(config.high_pass_filter.enabled);
    EXPECT_FALSE(config.echo_canceller.enabled);
    EXPECT_FALSE(config.gain_controller2.enabled);
    EXPECT_EQ(config.gain_controller2.fixed_digital.gain_db, 0.0f);
    // The echo detector reports once audio has gone through.
    webrtc::AudioProcessing* apm = engine.GetAudioState()->audio_processing();
    // 48 kHz mono: 480 samples make one 10 ms block, so ten reverse and ten forward blocks feed
    // 100 ms through the processor.
    const webrtc::StreamConfig stream(48000, 1);
    std::vector<int16_t> block(480, 100), out(480);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(apm->ProcessReverseStream(block.data(), stream, stream, out.data()), 0);
      ASSERT_EQ(apm->ProcessStream(block.data(), stream, stream, out.data()), 0);
    }
    EXPECT_TRUE(apm->GetStatistics().residual_echo_likelihood.has_value());

    // Opus is on offer in both directions.
    const webrtc::SdpAudioFormat opus("opus", 48000, 2);
    EXPECT_TRUE(engine.GetAudioEncoderFactory()->QueryAudioEncoder(opus));
    EXPECT_TRUE(engine.GetAudioDecoderFactory()->IsSupportedDecoder(opus));
    // `front()` checks that Opus is listed first, not just somewhere.
    EXPECT_EQ(engine.GetAudioEncoderFactory()->GetSupportedEncoders().front().format.name, "opus");

    // Built, the device neither records nor plays.
    EXPECT_FALSE(adm->Recording());
    EXPECT_FALSE(adm->Playing());
    // `terminated` counts Terminate calls: none while the engine lives, one after it is destroyed.
    EXPECT_EQ(adm->terminated, 0);
  }
  EXPECT_EQ(adm->terminated, 1);
}

// A module whose Init fails is replaced by the silent synthetic device,
// loudly.
TEST(AudioEngineTest, FailedInitFallsBackToTheSyntheticDevice) {
  corvane::testing::LogCapture log(rtc::LS_ERROR);
  auto broken = FakeAudioDevice::Create();
  broken->failInit = true;
  AudioEngine engine(SubsystemWith(broken), {});
  // The engine must not keep the broken module; its replacement is already initialised.
  EXPECT_NE(engine.GetAudioDeviceModule().get(), broken.get());
  EXPECT_TRUE(engine.GetAudioDeviceModule()->Initialized());
  EXPECT_TRUE(log.Contains("failed to initialise; using the silent synthetic device"));
}

// Stands in for an audio send stream: the AudioState hands it frames.
class FakeSendStream : public webrtc::AudioSendStream {
 public:
  const Config& GetConfig() const override { return config_; }
  void Reconfigure(const Config&) override {}
  void Start() override {}
  void Stop() override {}
  bool SendTelephoneEvent(int, int, int, int) override { return false; }
  void SetMuted(bool) override {}
  Stats GetStats() const override { return {}; }
  Stats GetStats(bool) const override { return {}; }
  // Atomic so the test can poll the count while frames arrive.
  void SendAudioData(std::unique_ptr<webrtc::AudioFrame>) override { frames.fetch_add(1); }

  std::atomic<int> frames{0};

 private:
  // No transport: the stream never sends, it only counts.
  Config config_{nullptr};
};

// With the synthetic device on its own clock: a sending stream does not start
// the microphone; frames reach the pipeline's hook while the input holder
// runs and stop with it.
TEST(AudioEngineTest, OnlyTheInputHolderStartsTheMicrophone) {
  SyntheticAudioDeviceConfig config;  // clock driven
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = SyntheticAudioDevice::Create(config);
  AudioPipeline pipeline;
  {
    AudioEngine engine(SubsystemWith(adm), pipeline.TakeCapturedFrameHook());
    rtc::scoped_refptr<webrtc::AudioDeviceModule> engineAdm = engine.GetAudioDeviceModule();
    pipeline.Install(engineAdm, engine.GetAudioTransport());
    RecordingObserver observer(true);
    pipeline.AddObserver(&observer, 0);

    // The cast assumes the engine's state is WebRTC's internal AudioState, the type that exposes
    // AddSendingStream.
    auto* state = static_cast<webrtc::internal::AudioState*>(engine.GetAudioState().get());
    FakeSendStream stream;
    state->AddSendingStream(&stream, 48000, 1);
    // Registering a sending stream alone leaves the microphone off.
    EXPECT_FALSE(adm->Recording());

    {
      // Scoped: destroying the holder must stop recording, checked after the block.
      AudioInputDevice input("default", adm.get(), engine.GetDeviceLister());
      input.Start();
      EXPECT_TRUE(adm->Recording());
      // Both sinks must see at least five frames, proving captured audio reaches the observer hook
      // and the AudioState's sending stream.
      EXPECT_TRUE(WaitFor([&] { return observer.frames.load() >= 5 && stream.frames.load() >= 5; }));
    }
    EXPECT_FALSE(adm->Recording());
    // Removing the last stream does not touch the device either.
    AudioInputDevice input("default", adm.get(), engine.GetDeviceLister());
    input.Start();
    // Removing the last sending stream while a holder runs must leave recording on.
    state->RemoveSendingStream(&stream);
    EXPECT_TRUE(adm->Recording());
    input.Stop();
    pipeline.RemoveObserver(&observer);
  }
  // Uninstalled only after the engine's scope has ended and the engine is destroyed.
  pipeline.Uninstall();
}

}  // namespace
}  // namespace corvane::media
