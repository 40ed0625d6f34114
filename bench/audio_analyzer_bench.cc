// Cost of the level analyzer and the voice detector per 10 ms frame at 48 kHz,
// each next to the bare library call it wraps (KISS FFT, WebRTC's VAD).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "api/audio/audio_frame.h"
#include "bench/ratio_reporter.h"
#include "common_audio/vad/include/webrtc_vad.h"
#include "kiss_fft.h"
#include "tests/support/audio_signals.h"
#include "voice/audio/audio_analyzer.h"
#include "voice/audio/vad_detector.h"

namespace {

// 48000 Hz with 480 samples per channel gives one 10 ms frame.
constexpr int kRate = 48000;
constexpr size_t kFrame = 480;

// Interleaves the mono frame by repeating each sample once per channel through i / channels. With
// 2 channels, out[0] and out[1] are mono[0], out[2] and out[3] are mono[1], and the length is 960.
std::vector<int16_t> Voice(size_t channels) {
  auto mono = corvane::testing::VoiceFrame(kRate, kFrame, 0);
  std::vector<int16_t> out(kFrame * channels);
  for (size_t i = 0; i < out.size(); ++i) out[i] = mono[i / channels];
  return out;
}

void BM_BareKissFft(benchmark::State& state) {
  // A 256-point forward transform whose config is allocated once, outside the timed loop, over a
  // fixed sin/cos input.
  kiss_fft_cfg cfg = kiss_fft_alloc(256, 0, nullptr, nullptr);
  std::vector<kiss_fft_cpx> in(256), out(256);
  for (size_t j = 0; j < in.size(); ++j) in[j] = {float(std::sin(j * 0.1)), float(std::cos(j * 0.3))};
  for (auto _ : state) {
    kiss_fft(cfg, in.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  kiss_fft_free(cfg);
}
BENCHMARK(BM_BareKissFft);

void BM_Analyzer(benchmark::State& state) {
  const size_t channels = state.range(0);
  auto samples = Voice(channels);
  corvane::media::AudioAnalyzer analyzer;
  for (auto _ : state) {
    // The frame count is per channel, so the stereo case handles twice the samples of the mono
    // one.
    analyzer.Process(samples.data(), kFrame, channels);
    benchmark::DoNotOptimize(analyzer.GetLevel());
  }
}
BENCHMARK(BM_Analyzer)->Arg(1)->Arg(2);

void BM_BareVad(benchmark::State& state) {
  auto samples = Voice(1);
  VadInst* vad = WebRtcVad_Create();
  WebRtcVad_Init(vad);
  WebRtcVad_set_mode(vad, 3);
  // The bare VAD always gets the mono frame, so both detector cases are compared against the same
  // baseline.
  for (auto _ : state) benchmark::DoNotOptimize(WebRtcVad_Process(vad, kRate, samples.data(), kFrame));
  WebRtcVad_Free(vad);
}
BENCHMARK(BM_BareVad);

void BM_VadDetector(benchmark::State& state) {
  const size_t channels = state.range(0);
  auto samples = Voice(channels);
  webrtc::AudioFrame frame;
  // The frame is filled once before the loop, so each iteration only processes it.
  frame.UpdateFrame(0, samples.data(), kFrame, kRate, webrtc::AudioFrame::kNormalSpeech,
                    webrtc::AudioFrame::kVadUnknown, channels);
  corvane::media::VadDetector detector;
  corvane::VadOptions options;
  options.vadAutoThreshold = 3;
  // An empty level callback, so whatever the detector reports costs no more than the call itself.
  options.levelCallback = [](float, unsigned) {};
  detector.SetOptions(options);
  for (auto _ : state) {
    detector.OnCapturedFrame(frame, -30.0f, -20.0f);
    benchmark::DoNotOptimize(detector.GetLevel());
  }
}
BENCHMARK(BM_VadDetector)->Arg(1)->Arg(2);

}  // namespace

int main(int argc, char** argv) {
  // Only the analyzer pairs carry a bound, at most 1.3 times the bare FFT. The VAD pairs report
  // their ratio with no limit.
  return corvane::bench::RunWithRatios(argc, argv,
                                       {{"BM_Analyzer/1", "BM_BareKissFft", corvane::bench::AtMost(1.3)},
                                        {"BM_Analyzer/2", "BM_BareKissFft", corvane::bench::AtMost(1.3)},
                                        {"BM_VadDetector/1", "BM_BareVad"},
                                        {"BM_VadDetector/2", "BM_BareVad"}});
}
