#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace corvane::testing {

// Interleaved 16-bit frames of a continuous sine, the same value on every
// channel; `start` is the index of the first sample per channel.
inline std::vector<int16_t> SineFrame(double frequencyHz, double amplitude, int rate,
                                      size_t samplesPerChannel, size_t channels = 1,
                                      size_t start = 0) {
  std::vector<int16_t> out(samplesPerChannel * channels);
  for (size_t i = 0; i < samplesPerChannel; ++i) {
    double v = std::round(amplitude *
                          std::sin(2.0 * std::numbers::pi * frequencyHz * double(start + i) / rate));
    v = std::fmax(-32768.0, std::fmin(32767.0, v));
    for (size_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<int16_t>(v);
  }
  return out;
}

// A crude voiced sound: a 140 Hz buzz with falling harmonics, shaped by two
// formants, at about -12 dBFS.
inline std::vector<int16_t> VoiceFrame(int rate, size_t samplesPerChannel, size_t start) {
  std::vector<int16_t> out(samplesPerChannel);
  const double f0 = 140.0;
  for (size_t i = 0; i < samplesPerChannel; ++i) {
    double t = double(start + i) / rate;
    double v = 0.0;
    for (int h = 1; f0 * h < 3800.0; ++h) {
      double f = f0 * h;
      double formant = 1.0 / (1.0 + std::pow((f - 700.0) / 150.0, 2)) +
                       0.5 / (1.0 + std::pow((f - 1200.0) / 200.0, 2));
      v += (formant + 0.05) / h * std::sin(2.0 * std::numbers::pi * f * t);
    }
    out[i] = static_cast<int16_t>(std::fmax(-32768.0, std::fmin(32767.0, 6000.0 * v)));
  }
  return out;
}

}  // namespace corvane::testing
