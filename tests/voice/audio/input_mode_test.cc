#include "voice/audio/input_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "tests/support/audio_signals.h"
#include "tests/voice/audio/capture_test_util.h"
#include "voice/audio/audio_pipeline.h"
#include "voice/audio/device/synthetic_audio_device.h"

namespace corvane::media {
namespace {

using testing::FillFrame;
using testing::RecordingObserver;
using testing::kMs;

// Modes on a pipeline fed by a hand-pumped device, on a hand-driven clock.
class InputModeTest : public testing::PumpedPipelineTest {
 protected:
  void SetUp() override {
    PumpedPipelineTest::SetUp();
    silence.UpdateFrame(0, std::vector<int16_t>(480, 0).data(), 480, 48000,
                        webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, 1);
  }

  NanoClock Clock() {
    return [this] { return now.load(); };
  }

  std::unique_ptr<VoiceActivityInputMode> Vad(float threshold, int32_t trailing) {
    VadOptions options = kDefaultVadOptions;
    options.vadThreshold = threshold;
    options.vadTrailing = trailing;
    return std::make_unique<VoiceActivityInputMode>(options, &pipeline, Clock());
  }

  std::unique_ptr<PushToTalkInputMode> Ptt(uint32_t delay) {
    PttOptions options = kDefaultPttOptions;
    options.pttReleaseDelay = delay;
    return std::make_unique<PushToTalkInputMode>(options, &pipeline, Clock());
  }

  static void Press(InputMode& mode, bool active) {
    InputModeOptions options;
    options.ptt = PttOptions{.active = active};
    mode.UpdateOptions(options);
  }

  webrtc::AudioFrame silence;
};

TEST_F(InputModeTest, CreateInputModeByNumber) {
  EXPECT_NE(dynamic_cast<VoiceActivityInputMode*>(
                CreateInputMode(1, kDefaultInputModeOptions, &pipeline).get()),
            nullptr);
  EXPECT_NE(dynamic_cast<PushToTalkInputMode*>(
                CreateInputMode(2, kDefaultInputModeOptions, &pipeline).get()),
            nullptr);
  for (int32_t mode : {0, 3, -1}) EXPECT_EQ(CreateInputMode(mode, kDefaultInputModeOptions, &pipeline), nullptr);
}

TEST_F(InputModeTest, VoiceActivityThresholdIsInclusive) {
  struct Case {
    float level;
    bool speaking;
  } cases[] = {{-40.0f, true}, {-40.1f, false}, {-20.0f, true}, {-100.0f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto mode = Vad(-40.0f, 40);
    EXPECT_FALSE(mode->IsSpeaking());
    mode->OnCapturedFrame(silence, -100.0f, c.level);
    EXPECT_EQ(mode->IsSpeaking(), c.speaking);
    EXPECT_TRUE(mode->WantsCapture());
    EXPECT_FALSE(mode->IsPrioritySpeaking());
  }
}

TEST_F(InputModeTest, VoiceActivityTrailingTime) {
  struct Case {
    int32_t trailing;
    int64_t afterMs;
    bool speaking;
  } cases[] = {
      {40, 0, true},          {40, 399, true},       {40, 400, false},
      {0, 0, false},          {-5, 0, false},        {1, 9, true},
      // 214,748,365 x 10 does not fit 32 bits.
      {214748365, 1000, true}, {2147483647, 86'400'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.trailing << " after " << c.afterMs);
    now = 1000 * kMs;
    auto mode = Vad(-40.0f, c.trailing);
    mode->OnCapturedFrame(silence, -100.0f, -30.0f);
    now += c.afterMs * kMs + kMs / 2;  // truncated to whole milliseconds
    EXPECT_EQ(mode->IsSpeaking(), c.speaking);
  }
}

TEST_F(InputModeTest, VoiceActivityOptionUpdates) {
  auto mode = Vad(-40.0f, 40);
  InputModeOptions update;
  update.vad = VadOptions{.vadTrailing = 2, .vadThreshold = -20.0f};
  mode->UpdateOptions(update);
  mode->OnCapturedFrame(silence, -100.0f, -30.0f);
  EXPECT_FALSE(mode->IsSpeaking());
  mode->OnCapturedFrame(silence, -100.0f, -20.0f);
  now += 19 * kMs;
  EXPECT_TRUE(mode->IsSpeaking());
  now += 1 * kMs;
  EXPECT_FALSE(mode->IsSpeaking());
  // A record without vad changes nothing.
  InputModeOptions pttOnly;
  pttOnly.ptt = PttOptions{.active = true};
  mode->UpdateOptions(pttOnly);
  EXPECT_FALSE(mode->IsSpeaking());
}

// With WebRTC's detector on (mode 2) the level is 0 for voice, -100 else: the
// default threshold 0.0 follows the detector, 1.0 is never reached.
TEST_F(InputModeTest, VoiceActivityWithTheRealDetector) {
  for (float threshold : {0.0f, 1.0f}) {
    SCOPED_TRACE(threshold);
    auto quiet = Vad(threshold, 40);
    auto voiced = Vad(threshold, 40);
    InputModeOptions autoThreshold;
    autoThreshold.vad = VadOptions{.vadAutoThreshold = 2};
    quiet->UpdateOptions(autoThreshold);
    voiced->UpdateOptions(autoThreshold);
    webrtc::AudioFrame frame;
    for (int i = 0; i < 30; ++i) {
      // The frame level passed along is loud; only the detector decides.
      quiet->OnCapturedFrame(silence, -10.0f, -10.0f);
      FillFrame(frame, corvane::testing::VoiceFrame(48000, 480, i * 480), 48000);
      voiced->OnCapturedFrame(frame, -10.0f, -10.0f);
    }
    EXPECT_FALSE(quiet->IsSpeaking());
    EXPECT_EQ(voiced->IsSpeaking(), threshold == 0.0f);
  }
}

// A new mode does not take the detector setting from the kept options: only
// the script's update switches it on.
TEST_F(InputModeTest, NewVoiceActivityModeStartsWithTheDetectorOff) {
  InputModeOptions kept = kDefaultInputModeOptions;
  kept.vad->vadAutoThreshold = 2;
  kept.vad->vadThreshold = -50.0f;
  auto mode = CreateInputMode(1, kept, &pipeline, Clock());
  // Silence read by the detector would be -100; with it off the level counts.
  mode->OnCapturedFrame(silence, -100.0f, -30.0f);
  EXPECT_TRUE(mode->IsSpeaking());
}

TEST_F(InputModeTest, PushToTalkReleaseWindow) {
  auto mode = Ptt(200);
  EXPECT_FALSE(mode->IsSpeaking());
  EXPECT_FALSE(mode->WantsCapture());
  Press(*mode, true);
  EXPECT_TRUE(mode->IsSpeaking());
  EXPECT_TRUE(mode->WantsCapture());
  now = 1000 * kMs;
  Press(*mode, false);
  now += 200 * kMs;
  EXPECT_TRUE(mode->IsSpeaking());
  now += 1 * kMs;
  EXPECT_FALSE(mode->IsSpeaking());
  EXPECT_FALSE(mode->WantsCapture());

  // An update that leaves `active` false opens a new window.
  InputModeOptions delayOnly;
  delayOnly.ptt = PttOptions{.pttReleaseDelay = 100u};
  mode->UpdateOptions(delayOnly);
  now += 100 * kMs;
  EXPECT_TRUE(mode->WantsCapture());
  now += 1 * kMs;
  EXPECT_FALSE(mode->IsSpeaking());
}

TEST_F(InputModeTest, PushToTalkWithoutWindow) {
  struct Case {
    std::string name;
    uint32_t delay;
    bool activateFirst;
  } cases[] = {
      {"delay 0", 0u, true},
      {"release before any activation", 500u, false},
      {"negative delay read unsigned", static_cast<uint32_t>(-1), true},
      {"large negative delay", 0x80000000u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mode = Ptt(c.delay);
    if (c.activateFirst) Press(*mode, true);
    Press(*mode, false);
    EXPECT_FALSE(mode->IsSpeaking());
    EXPECT_FALSE(mode->WantsCapture());
  }
  EXPECT_EQ(PushToTalkInputMode::ReleaseDelayMs(0x7FFFFFFFu), 0x7FFFFFFF);
}

TEST_F(InputModeTest, PushToTalkPriority) {
  auto mode = Ptt(0);
  EXPECT_FALSE(mode->IsPrioritySpeaking());
  InputModeOptions priority;
  priority.ptt = PttOptions{.active = true, .priority = true};
  mode->UpdateOptions(priority);
  EXPECT_TRUE(mode->IsPrioritySpeaking());
}

// A mode is registered exactly for its lifetime: a pressed key opens the
// gate, destroying the mode closes it.
TEST_F(InputModeTest, ModeRegistersForItsLifetime) {
  auto mode = CreateInputMode(2, kDefaultInputModeOptions, &pipeline, Clock());
  EXPECT_FALSE(PumpPasses());
  Press(*mode, true);
  EXPECT_TRUE(PumpPasses());
  mode.reset();
  EXPECT_FALSE(PumpPasses());
}

// Blocks flow through the gate and the frame callback on a capture thread
// while the worker side adds and removes observers, replaces modes, updates
// options and asks for the speaking state.
TEST_F(InputModeTest, ObserversChangeWhileFramesFlow) {
  auto callback = pipeline.TakeCapturedFrameHook();
  webrtc::AudioFrame frame;  // capture thread only
  transport.onRecorded = [&](const void* samples, size_t n, size_t channels, uint32_t rate) {
    frame.UpdateFrame(0, static_cast<const int16_t*>(samples), n, rate,
                      webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown,
                      channels);
    callback(frame);
  };
  RecordingObserver always(true);
  pipeline.AddObserver(&always, 1);

  std::atomic<bool> stop{false};
  std::thread capture([&] {
    while (!stop.load()) device->PumpCapture(1);
  });

  // At least 300 rounds, and on until frames have overlapped with them.
  for (int i = 0; i < 300 || (always.frames.load() < 100 && i < 100000); ++i) {
    RecordingObserver extra(i % 2 == 0);
    pipeline.AddObserver(&extra, i % 2);
    auto ptt = CreateInputMode(2, kDefaultInputModeOptions, &pipeline);
    auto vad = CreateInputMode(1, kDefaultInputModeOptions, &pipeline);
    InputModeOptions update = kDefaultInputModeOptions;
    update.ptt->active = i % 3 == 0;
    update.ptt->pttReleaseDelay = 5u;
    update.vad->vadAutoThreshold = i % 5;
    update.vad->vadThreshold = -50.0f;
    ptt->UpdateOptions(update);
    vad->UpdateOptions(update);
    (void)ptt->IsSpeaking();
    (void)ptt->IsPrioritySpeaking();
    (void)vad->IsSpeaking();
    pipeline.RemoveObserver(&extra);
    std::this_thread::yield();
  }
  stop = true;
  capture.join();
  pipeline.RemoveObserver(&always);
  EXPECT_GT(always.frames.load(), 0);
}

}  // namespace
}  // namespace corvane::media
