#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kiss_fft.h"

namespace corvane::media {

// Turns captured audio into one level per frame: the loudest band (below
// 0 dB, from band 4 up) of a smoothed spectrum of the last 512 mono samples,
// floor -100 dB. The 512 windowed samples go through one 256-point complex
// transform as packed real pairs, so the "bands" are not true frequency bins;
// the voice thresholds are tuned to exactly this.
//
// Not thread-safe: the capture pipeline calls Process and GetLevel one after
// the other for each frame on the capture thread.
class AudioAnalyzer {
 public:
  static constexpr size_t kWindowSize = 512;
  static constexpr size_t kBands = 256;
  static constexpr float kFloorDb = -100.0f;

  AudioAnalyzer();
  ~AudioAnalyzer();
  AudioAnalyzer(const AudioAnalyzer&) = delete;
  AudioAnalyzer& operator=(const AudioAnalyzer&) = delete;

  // `samples` holds samplesPerChannel * channels interleaved values. Frames
  // longer than the window are analysed by their last 512 samples.
  void Process(const int16_t* samples, size_t samplesPerChannel, size_t channels);

  // dB; 0.0 before the first Process.
  float GetLevel() const { return level_; }

 private:
  kiss_fft_cfg fft_;
  float level_ = 0.0f;
  std::array<float, kWindowSize> window_{};
  std::array<kiss_fft_cpx, kBands> spectrum_{};
  std::array<float, kBands> smoothed_{};
};

}  // namespace corvane::media
