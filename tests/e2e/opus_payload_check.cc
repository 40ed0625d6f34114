/*
 * Decodes one stream's Opus payloads into mono 48 kHz floats, then reports each packet's sample
 * count, RMS level and how strongly the tone stands above frequencies 150 Hz to either side. The
 * constructor makes one decoder that every Decode call shares, so payloads must arrive in stream
 * order. If the decoder could not be made, Decode returns the defaults. The pcm_ buffer is reused
 * for every packet.
 */
#include "tests/e2e/opus_payload_check.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvane::e2e {
namespace {

// 120 ms, the longest Opus packet.
constexpr int kMaxSamples = kOpusSampleRateHz * 120 / 1000;
// Far enough from the tone that a Hann window's main lobe (two bins of 50 Hz
// for 20 ms) has fallen away.
constexpr double kNeighbourHz = 150.0;

}  // namespace

double GoertzelPower(const float* samples, size_t count, double hz, int sampleRateHz) {
  if (count < 2)
    return 0.0;
  const double w = 2.0 * std::numbers::pi * hz / sampleRateHz;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0, windowSum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    // The Hann window divides by count - 1, which is why a count below 2 returns early.
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (count - 1));
    windowSum += window;
    const double s0 = samples[i] * window + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // The two final Goertzel states give the squared magnitude at `hz`. Dividing by windowSum
  // squared, about count / 2 squared, removes the dependence on length.
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // Scaled so the result does not depend on the length.
  return power / (windowSum * windowSum);
}

OpusPayloadChecker::OpusPayloadChecker(double toneHz) : toneHz_(toneHz), pcm_(kMaxSamples) {
  int error = 0;
  // If creation fails, decoder_ stays null, so Valid() is false.
  decoder_ = opus_decoder_create(kOpusSampleRateHz, 1, &error);
  if (error != OPUS_OK)
    decoder_ = nullptr;
}

OpusPayloadChecker::~OpusPayloadChecker() {
  if (decoder_ != nullptr)
    opus_decoder_destroy(decoder_);
}

DecodedPayload OpusPayloadChecker::Decode(const std::vector<uint8_t>& payload) {
  DecodedPayload result;
  if (decoder_ == nullptr || payload.empty())
    return result;
  // pcm_ holds kMaxSamples = 48000 * 120 / 1000 = 5760 samples, enough for any packet.
  const int samples = opus_decode_float(decoder_, payload.data(), static_cast<opus_int32>(payload.size()),
                                        pcm_.data(), kMaxSamples, 0);
  // A negative return is a libopus error, and samples then keeps -1.
  if (samples <= 0)
    return result;
  result.samples = samples;
  double sum = 0.0;
  for (int i = 0; i < samples; ++i)
    sum += double{pcm_[i]} * pcm_[i];
  result.rms = std::sqrt(sum / samples);
  const size_t n = static_cast<size_t>(samples);
  const double tone = GoertzelPower(pcm_.data(), n, toneHz_, kOpusSampleRateHz);
  const double neighbour =
      std::max(GoertzelPower(pcm_.data(), n, toneHz_ - kNeighbourHz, kOpusSampleRateHz),
               GoertzelPower(pcm_.data(), n, toneHz_ + kNeighbourHz, kOpusSampleRateHz));
  // When both neighbours are zero, a nonzero tone reports 1e12 and silence reports 0.
  result.toneRatio = neighbour > 0.0 ? tone / neighbour : (tone > 0.0 ? 1e12 : 0.0);
  return result;
}

}  // namespace corvane::e2e
