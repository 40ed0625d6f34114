#include "voice/audio/audio_analyzer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "native/core/check.h"

namespace corvane::media {
namespace {

constexpr float kSmoothing = 0.1f;
constexpr float kMagnitudeScale = 1.0f / 512.0f;
constexpr size_t kFirstBand = 4;
constexpr int32_t kOneBits = 0x3F800000;  // 1.0f

// Blackman window over 512 points with denominator 512 (not 511).
const std::array<float, AudioAnalyzer::kWindowSize>& WindowCoefficients() {
  static const auto coefficients = [] {
    std::array<float, AudioAnalyzer::kWindowSize> w{};
    constexpr double n = AudioAnalyzer::kWindowSize;
    for (size_t k = 0; k < w.size(); ++k) {
      w[k] = static_cast<float>(0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n) +
                                0.08 * std::cos(4.0 * std::numbers::pi * k / n));
    }
    return w;
  }();
  return coefficients;
}

}  // namespace

AudioAnalyzer::AudioAnalyzer() : fft_(kiss_fft_alloc(kBands, 0, nullptr, nullptr)) {
  CORVANE_CHECK(fft_ != nullptr);
  WindowCoefficients();  // build the table off the audio path
}

AudioAnalyzer::~AudioAnalyzer() { kiss_fft_free(fft_); }

void AudioAnalyzer::Process(const int16_t* samples, size_t samplesPerChannel, size_t channels) {
  // A frame without channels brings no samples.
  size_t n = channels == 0 ? 0 : samplesPerChannel;
  CORVANE_CHECK(n == 0 || samples != nullptr);
  // Only the newest 512 samples of a longer frame can be in the window.
  if (n > kWindowSize) {
    samples += (n - kWindowSize) * channels;
    n = kWindowSize;
  }

  // 1. Slide the window by n.
  const size_t keep = kWindowSize - n;
  std::memmove(window_.data(), window_.data() + n, keep * sizeof(float));

  // 2. Mix to mono: the channel average at full scale reads like one channel.
  // One and two channels in float: the sums and the power-of-two scales are
  // exact there, so the result is the same as in double, eight at a time.
  const double scale = 1.0 / (static_cast<double>(channels) * 32768.0);
  float* fresh = window_.data() + keep;
  if (channels == 1) {
    constexpr float kScale = 1.0f / 32768.0f;
    for (size_t i = 0; i < n; ++i) fresh[i] = static_cast<float>(samples[i]) * kScale;
  } else if (channels == 2) {
    constexpr float kScale = 1.0f / 65536.0f;
    for (size_t i = 0; i < n; ++i) {
      fresh[i] = static_cast<float>(samples[2 * i] + samples[2 * i + 1]) * kScale;
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
      fresh[i] = static_cast<float>(sum * scale);
    }
  }

  // 3. Weight with the window into scratch space, as packed real pairs.
  const auto& w = WindowCoefficients();
  std::array<kiss_fft_cpx, kBands> packed;
  for (size_t j = 0; j < kBands; ++j) {
    packed[j].r = window_[2 * j] * w[2 * j];
    packed[j].i = window_[2 * j + 1] * w[2 * j + 1];
  }

  // 4. One forward transform.
  kiss_fft(fft_, packed.data(), spectrum_.data());

  // 5. Smooth every band, in float so the loop vectorises four wide. A
  // windowed full-scale frame sums to at most 512 per band, so the squares
  // stay far from overflow and the plain root is the hypotenuse.
  const float keepWeight = kSmoothing;
  const float newWeight = 1.0f - kSmoothing;
  for (size_t b = 0; b < kBands; ++b) {
    const float re = spectrum_[b].r, im = spectrum_[b].i;
    const float m = std::sqrt(re * re + im * im) * kMagnitudeScale;
    smoothed_[b] = keepWeight * smoothed_[b] + newWeight * m;
  }

  // 6. The loudest band below 0 dB. log10 is monotonic, so the largest
  // magnitude under 1 gives the level and only it needs a logarithm. The
  // magnitudes are never negative, and such floats order like their bit
  // patterns: an integer maximum, which vectorises.
  int32_t loudestBits = 0;
  for (size_t b = kFirstBand; b < kBands; ++b) {
    const int32_t bits = std::bit_cast<int32_t>(smoothed_[b]);
    const int32_t below = bits < kOneBits ? bits : 0;
    loudestBits = below > loudestBits ? below : loudestBits;
  }
  const float loudest = std::bit_cast<float>(loudestBits);
  double level = kFloorDb;
  if (loudest > 0.0f) {
    const double db = 20.0 * static_cast<double>(std::log10(loudest));
    if (db > level) level = db;
  }
  level_ = static_cast<float>(level);
}

}  // namespace corvane::media
