#include "voice/audio/vad_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "tests/support/audio_signals.h"

namespace corvane::media {
namespace {

constexpr int64_t kVadMs = 1'000'000;

struct Report {
  float level;
  unsigned speaking;
};

// A detector on a hand-driven clock that records its reports.
class VadDetectorTest : public ::testing::Test {
 protected:
  VadOptions WithCallback() {
    VadOptions options;
    options.levelCallback = [this](float level, unsigned speaking) {
      reports.push_back({level, speaking});
    };
    return options;
  }

  static void Fill(webrtc::AudioFrame& frame, const std::vector<int16_t>& samples, int rate,
                   size_t samplesPerChannel, size_t channels = 1) {
    frame.UpdateFrame(0, samples.data(), samplesPerChannel, rate,
                      webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, channels);
  }

  static VadOptions AutoThreshold(int32_t mode) {
    VadOptions options;
    options.vadAutoThreshold = mode;
    return options;
  }

  int64_t now = 0;
  std::vector<Report> reports;
  VadDetector detector{[this] { return now; }};
  webrtc::AudioFrame silence;  // muted: reads as zeros, 0 channels until filled
};

TEST_F(VadDetectorTest, ThrottlesReportsToOneEvery100Ms) {
  detector.SetOptions(WithCallback());
  std::vector<int16_t> zeros(480, 0);
  Fill(silence, zeros, 48000, 480);

  now = 5 * kVadMs;
  detector.OnCapturedFrame(silence, -50.0f, -40.0f);  // first frame always reports
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].level, -40.0f);

  now += 99 * kVadMs;
  detector.OnCapturedFrame(silence, -50.0f, -41.0f);
  EXPECT_EQ(reports.size(), 1u);
  now += 1 * kVadMs;  // exactly 100 ms after the last report
  detector.OnCapturedFrame(silence, -50.0f, -42.0f);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].level, -42.0f);
  now += 50 * kVadMs;
  detector.OnCapturedFrame(silence, -50.0f, -43.0f);
  EXPECT_EQ(reports.size(), 2u);  // measured from the last report, not the last frame
}

TEST_F(VadDetectorTest, AutoThresholdModes) {
  std::vector<int16_t> zeros(480, 0);
  Fill(silence, zeros, 48000, 480);
  struct Case {
    int32_t mode;
    bool vadOn;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, false}, {-1, false}, {1000, false}};
  for (const Case& c : cases) {
    VadDetector d;
    EXPECT_EQ(d.GetLevel(), 0.0f);
    d.SetOptions(AutoThreshold(c.mode));
    d.OnCapturedFrame(silence, -90.0f, -23.5f);
    // On: the VAD's verdict (silence: -100); off: the frame level.
    EXPECT_EQ(d.GetLevel(), c.vadOn ? -100.0f : -23.5f) << c.mode;

    VadOptions noMode;
    noMode.vadThreshold = -10.0f;
    d.SetOptions(noMode);  // leaves the VAD as it was
    d.OnCapturedFrame(silence, -90.0f, -23.5f);
    EXPECT_EQ(d.GetLevel(), c.vadOn ? -100.0f : -23.5f) << c.mode;
  }
  // New detectors start with the VAD off.
  VadDetector fresh;
  fresh.OnCapturedFrame(silence, -90.0f, -23.5f);
  EXPECT_EQ(fresh.GetLevel(), -23.5f);
}

TEST_F(VadDetectorTest, FramesTheVadCannotTakeReadAsNoVoice) {
  detector.SetOptions(AutoThreshold(0));
  detector.SetOptions(WithCallback());
  struct Case {
    int rate;
    size_t samples;
  } cases[] = {{44100, 441}, {48000, 441}, {22050, 220}, {16000, 100}};
  for (const Case& c : cases) {
    auto voice = corvane::testing::VoiceFrame(c.rate, c.samples, 0);
    webrtc::AudioFrame frame;
    Fill(frame, voice, c.rate, c.samples);
    now += 100 * kVadMs;
    detector.OnCapturedFrame(frame, -30.0f, -20.0f);
    EXPECT_EQ(detector.GetLevel(), -100.0f) << c.rate << "/" << c.samples;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().speaking, 0u);
    EXPECT_EQ(reports.back().level, -20.0f);
  }
}

// Feeds 30 frames of voice and returns the VAD's verdict per frame. With
// `quietFirstHalf` only the second half of every frame carries voice.
std::vector<bool> Verdicts(VadDetector& d, int rate, size_t channels, bool quietFirstHalf = false) {
  const size_t n = rate / 100;
  std::vector<bool> voiced;
  for (int f = 0; f < 30; ++f) {
    auto mono = corvane::testing::VoiceFrame(rate, n, f * n);
    if (quietFirstHalf) std::fill(mono.begin(), mono.begin() + n / 2, 0);
    std::vector<int16_t> samples(n * channels);
    for (size_t i = 0; i < n; ++i)
      for (size_t c = 0; c < channels; ++c) samples[i * channels + c] = mono[i];
    webrtc::AudioFrame frame;
    frame.UpdateFrame(0, samples.data(), n, rate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, channels);
    d.OnCapturedFrame(frame, -30.0f, -23.5f);
    voiced.push_back(d.GetLevel() == 0.0f);
  }
  return voiced;
}

TEST_F(VadDetectorTest, VoicedToneAt48kHzIsSpeechInMode3) {
  detector.SetOptions(AutoThreshold(3));
  detector.SetOptions(WithCallback());
  auto verdicts = Verdicts(detector, 48000, 1);
  EXPECT_TRUE(verdicts.back());
  // The report keeps the pipeline's frame level while the VAD says voice.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().speaking, 1u);
  EXPECT_EQ(reports.back().level, -23.5f);
  EXPECT_EQ(detector.GetLevel(), 0.0f);
}

// Voice only in the second half of each frame: a detector that read the
// interleaved buffer as mono would see just the silent first half.
TEST_F(VadDetectorTest, MultiChannelFramesAreClassifiedAsTheirMonoSignal) {
  for (int rate : {48000, 16000}) {
    VadDetector mono, stereo;
    mono.SetOptions(AutoThreshold(3));
    stereo.SetOptions(AutoThreshold(3));
    auto monoVerdicts = Verdicts(mono, rate, 1, true);
    EXPECT_TRUE(monoVerdicts.back()) << rate;
    EXPECT_EQ(monoVerdicts, Verdicts(stereo, rate, 2, true)) << rate;
  }
}

TEST_F(VadDetectorTest, WithVadOffReportsNeverSaySpeaking) {
  detector.SetOptions(WithCallback());
  auto voice = corvane::testing::VoiceFrame(48000, 480, 0);
  webrtc::AudioFrame frame;
  Fill(frame, voice, 48000, 480);
  for (int i = 0; i < 3; ++i) {
    now += 100 * kVadMs;
    detector.OnCapturedFrame(frame, -30.0f, -12.0f);
  }
  ASSERT_EQ(reports.size(), 3u);
  for (const Report& r : reports) EXPECT_EQ(r.speaking, 0u);
}

TEST(VadLevelEmitterTest, WantsCaptureOnlyWithCallback) {
  int calls = 0;
  VadLevelEmitter emitter;
  EXPECT_FALSE(emitter.WantsCapture());  // default callback is present but empty
  webrtc::AudioFrame frame;
  emitter.OnCapturedFrame(frame, -100.0f, -100.0f);

  VadOptions on;
  on.levelCallback = [&](float, unsigned) { ++calls; };
  on.vadAutoThreshold = 3;
  emitter.SetOptions(on);
  EXPECT_TRUE(emitter.WantsCapture());
  emitter.OnCapturedFrame(frame, -100.0f, -100.0f);
  EXPECT_EQ(calls, 1);

  VadOptions off;
  off.levelCallback = std::function<void(float, unsigned)>();
  off.vadAutoThreshold = 3;
  emitter.SetOptions(off);
  EXPECT_FALSE(emitter.WantsCapture());
  emitter.OnCapturedFrame(frame, -100.0f, -100.0f);
  EXPECT_EQ(calls, 1);
}

TEST(NoInputDetectorTest, NeverWantsCaptureAndKeepsThreshold) {
  NoInputDetector detector;
  EXPECT_FALSE(detector.WantsCapture());
  EXPECT_EQ(detector.GetThreshold(), -100.0f);
  detector.SetThreshold(-45.5f);
  EXPECT_EQ(detector.GetThreshold(), -45.5f);
  webrtc::AudioFrame frame;
  detector.OnCapturedFrame(frame, -10.0f, -10.0f);
  EXPECT_FALSE(detector.WantsCapture());
}

// Options change on the worker loop while frames arrive on the capture
// thread; replacing a callback must never free it under a running call.
// Options and callbacks change on one thread while frames arrive on another:
// every report and level stays what the frame and the mode allow, and the
// throttle holds (the clock moves 25 ms per reading, so at most one reading
// in four may report).
TEST(VadDetectorConcurrencyTest, OptionsChangeWhileFramesArrive) {
  std::atomic<int64_t> clock{0};
  std::atomic<int> readings{0};
  VadLevelEmitter emitter([&] {
    readings.fetch_add(1);
    return clock.fetch_add(25 * kVadMs);
  });
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0}, reports{0}, badReports{0}, badLevels{0};
  std::thread capture([&] {
    auto voice = corvane::testing::VoiceFrame(48000, 480, 0);
    webrtc::AudioFrame frame;
    frame.UpdateFrame(0, voice.data(), 480, 48000, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1);
    while (!stop.load()) {
      if (emitter.WantsCapture()) {
        emitter.OnCapturedFrame(frame, -30.0f, -20.0f);
        frames.fetch_add(1);
      }
      // The frame level with the VAD off, its verdict with it on.
      const float level = emitter.GetLevel();
      if (level != -20.0f && level != VadDetector::kVoicedLevel &&
          level != VadDetector::kUnvoicedLevel) {
        badLevels.fetch_add(1);
      }
    }
  });
  // Until the capture thread has run a while: on a busy machine it may not
  // be scheduled for a long time (bounded, not timed).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0;
       i < 2000 || (frames.load() < 200 && std::chrono::steady_clock::now() < deadline); ++i) {
    VadOptions options;
    std::vector<int> payload(8, i);  // owned state that dies with the old callback
    options.levelCallback = [payload, &reports, &badReports](float level, unsigned speaking) {
      reports.fetch_add(1);
      if (payload[0] < 0 || level != -20.0f || speaking > 1) badReports.fetch_add(1);
    };
    options.vadAutoThreshold = i % 5;  // 4 switches the VAD off
    emitter.SetOptions(options);
  }
  stop = true;
  capture.join();
  EXPECT_GT(frames.load(), 0);
  EXPECT_GT(reports.load(), 0);
  EXPECT_EQ(badReports.load(), 0);
  EXPECT_EQ(badLevels.load(), 0);
  EXPECT_LE(reports.load(), readings.load() / 4 + 1);
}

}  // namespace
}  // namespace corvane::media
