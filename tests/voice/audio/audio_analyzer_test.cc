#include "voice/audio/audio_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <vector>

#include "tests/support/audio_signals.h"

namespace corvane::media {
namespace {

using corvane::testing::SineFrame;

// Feeds `frames` consecutive 10 ms frames of a 48 kHz tone and returns the level.
float ToneLevel(AudioAnalyzer& analyzer, double frequency, double amplitude, size_t channels,
                int frames = 6) {
  for (int f = 0; f < frames; ++f) {
    auto samples = SineFrame(frequency, amplitude, 48000, 480, channels, f * 480);
    analyzer.Process(samples.data(), 480, channels);
  }
  return analyzer.GetLevel();
}

TEST(AudioAnalyzerTest, LevelBeforeFirstFrameAndForSilence) {
  AudioAnalyzer analyzer;
  EXPECT_EQ(analyzer.GetLevel(), 0.0f);
  std::vector<int16_t> silence(480 * 2, 0);
  analyzer.Process(silence.data(), 480, 2);
  EXPECT_EQ(analyzer.GetLevel(), -100.0f);
}

// Levels from an independent double-precision model of the same algorithm.
TEST(AudioAnalyzerTest, GoldenToneLevels) {
  struct Case {
    double frequency;
    double amplitude;
    float level;
  } cases[] = {
      {440, 32767, -16.7198f}, {440, 3277, -36.7191f},    // full scale and -20 dBFS
      {1000, 32767, -16.5040f}, {1000, 3277, -36.5030f},
      {3000, 32767, -15.1589f},
  };
  for (const Case& c : cases) {
    for (size_t channels : {1u, 2u}) {
      AudioAnalyzer analyzer;
      EXPECT_NEAR(ToneLevel(analyzer, c.frequency, c.amplitude, channels), c.level, 0.01)
          << c.frequency << " Hz, amplitude " << c.amplitude << ", " << channels << " channels";
    }
  }
}

TEST(AudioAnalyzerTest, StereoReadsLikeItsMonoEquivalent) {
  AudioAnalyzer mono, stereo, sixChannels;
  EXPECT_EQ(ToneLevel(mono, 700, 20000, 1), ToneLevel(stereo, 700, 20000, 2));
  AudioAnalyzer monoAgain;
  EXPECT_EQ(ToneLevel(monoAgain, 700, 20000, 1), ToneLevel(sixChannels, 700, 20000, 6));

  // Louder stereo input never reads lower.
  AudioAnalyzer quiet, loud;
  EXPECT_LT(ToneLevel(quiet, 700, 16000, 2), ToneLevel(loud, 700, 32000, 2));
}

TEST(AudioAnalyzerTest, WindowSlidesByTheFrameLength) {
  auto tone = SineFrame(1000, 30000, 48000, 512);
  // a: tone, then 160 zeros. b: tone, then the window a must hold by now.
  AudioAnalyzer a, b;
  a.Process(tone.data(), 512, 1);
  b.Process(tone.data(), 512, 1);
  std::vector<int16_t> zeros(160, 0);
  a.Process(zeros.data(), 160, 1);
  std::vector<int16_t> expected(tone.begin() + 160, tone.end());
  expected.resize(512, 0);
  b.Process(expected.data(), 512, 1);
  EXPECT_EQ(a.GetLevel(), b.GetLevel());
  EXPECT_GT(a.GetLevel(), -100.0f);
}

TEST(AudioAnalyzerTest, FullFrameReplacesWindowAndLevelDecays) {
  AudioAnalyzer analyzer;
  float level = ToneLevel(analyzer, 1000, 32767, 1);
  std::vector<int16_t> zeros(512, 0);
  // Every band falls to a tenth per call: 20 dB, until nothing is left above the floor.
  ASSERT_NEAR(level, -16.5f, 0.01);
  for (int call = 0; call < 4; ++call) {
    analyzer.Process(zeros.data(), 512, 1);
    EXPECT_NEAR(analyzer.GetLevel(), level - 20.0f, 0.05) << call;
    level = analyzer.GetLevel();
  }
  analyzer.Process(zeros.data(), 512, 1);
  EXPECT_EQ(analyzer.GetLevel(), -100.0f);
}

TEST(AudioAnalyzerTest, LongFrameIsAnalysedByItsLastWindow) {
  for (size_t channels : {1u, 2u}) {
    auto tone = SineFrame(500, 25000, 48000, 1440, channels);
    AudioAnalyzer whole, tail;
    whole.Process(tone.data(), 1440, channels);
    tail.Process(tone.data() + (1440 - 512) * channels, 512, channels);
    EXPECT_EQ(whole.GetLevel(), tail.GetLevel());
    EXPECT_GT(whole.GetLevel(), -100.0f);
  }
}

// A fixed sequence of voice, silence, falling tones and quieter voice, in mono
// and stereo; the levels were recorded from the analyzer that took the
// logarithm of every band in double precision: finding the loudest band first
// and smoothing in float move them by less than a millionth.
TEST(AudioAnalyzerTest, RecordedLevelsOfAMixedSequence) {
  const float expected[] = {
      -48.0644379f, -41.8820343f, -48.7495766f, -42.8120079f, -44.2560272f, -46.8368607f,
      -41.8175583f, -48.7356644f, -42.8112869f, -44.2559433f, -46.836853f,  -41.8175583f,
      -61.7716789f, -81.7716827f, -100.0f,      -100.0f,      -100.0f,      -100.0f,
      -100.0f,      -100.0f,      -26.0961418f, -26.136322f,  -26.819397f,  -27.3373795f,
      -27.9741936f, -28.7477722f, -29.6827297f, -30.8148613f, -32.1976395f, -33.9195023f,
      -53.7588425f, -51.2195969f, -60.1715508f, -56.6540527f, -59.6100616f, -63.5348549f,
      -59.8101616f, -67.6107483f, -62.7731323f, -64.9999924f,
  };
  for (size_t channels : {1u, 2u}) {
    AudioAnalyzer analyzer;
    for (size_t f = 0; f < std::size(expected); ++f) {
      std::vector<int16_t> mono;
      if (f < 12) {
        mono = corvane::testing::VoiceFrame(48000, 480, f * 480);
      } else if (f < 20) {
        mono.assign(480, 0);
      } else if (f < 30) {
        mono = SineFrame(200 + f * 100.0, 30000 - f * 900.0, 48000, 480, 1, f * 480);
      } else {
        mono = corvane::testing::VoiceFrame(48000, 480, f * 480);
        for (int16_t& v : mono) v = static_cast<int16_t>(v / int(f - 28));
      }
      std::vector<int16_t> samples;
      for (int16_t v : mono) samples.insert(samples.end(), channels, v);
      analyzer.Process(samples.data(), 480, channels);
      EXPECT_NEAR(analyzer.GetLevel(), expected[f], 1e-6 * std::fabs(expected[f]))
          << "frame " << f << ", " << channels << " channels";
    }
  }
}

}  // namespace
}  // namespace corvane::media
