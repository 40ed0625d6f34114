#include "src/media/audio_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "native/core/check.h"

namespace corvane::media {
namespace {

constexpr float kSmoothing = 0.1f;
constexpr double kMagnitudeScale = 1.0 / 512.0;
constexpr size_t kFirstBand = 4;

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
  const double scale = 1.0 / (static_cast<double>(channels) * 32768.0);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0.0;
    for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    window_[keep + i] = static_cast<float>(sum * scale);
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

  // 5 and 6. Smooth every band and keep the loudest one below 0 dB.
  const float keepWeight = kSmoothing;
  const float newWeight = 1.0f - kSmoothing;
  double level = kFloorDb;
  for (size_t b = 0; b < kBands; ++b) {
    // In double a float pair cannot overflow, so the plain root is the hypotenuse.
    const double re = spectrum_[b].r, im = spectrum_[b].i;
    const double m = std::sqrt(re * re + im * im) * kMagnitudeScale;
    const float decayed = keepWeight * smoothed_[b];
    smoothed_[b] = static_cast<float>(static_cast<double>(decayed) + newWeight * m);
    if (b < kFirstBand) continue;
    const double db = 20.0 * static_cast<double>(std::log10(smoothed_[b]));
    // NaN and -inf (silence) compare false and are never picked.
    if (db > level && db < 0.0) level = db;
  }
  level_ = static_cast<float>(level);
}

}  // namespace corvane::media
