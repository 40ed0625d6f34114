#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct OpusDecoder;

// What an Opus payload holds: decoded with libopus at 48 kHz mono, its level
// and how clearly one tone stands out.
namespace corvane::e2e {

inline constexpr int kOpusSampleRateHz = 48000;

// Power of `hz` in the samples (Goertzel over a Hann window), as a fraction
// of full scale squared: a sine of amplitude a gives a * a / 4.
double GoertzelPower(const float* samples, size_t count, double hz, int sampleRateHz);

struct DecodedPayload {
  int samples = -1;  // per channel; -1 when libopus refused the payload
  double rms = 0.0;  // fraction of full scale
  // Power at the tone over the larger of the two neighbours (tone ± 150 Hz).
  double toneRatio = 0.0;
};

// Decodes one stream's payloads in order (the decoder keeps state between
// packets, as a receiver's does).
class OpusPayloadChecker {
 public:
  explicit OpusPayloadChecker(double toneHz);
  ~OpusPayloadChecker();
  OpusPayloadChecker(const OpusPayloadChecker&) = delete;
  OpusPayloadChecker& operator=(const OpusPayloadChecker&) = delete;

  bool Valid() const { return decoder_ != nullptr; }
  DecodedPayload Decode(const std::vector<uint8_t>& payload);

 private:
  const double toneHz_;
  OpusDecoder* decoder_ = nullptr;
  std::vector<float> pcm_;
};

}  // namespace corvane::e2e
