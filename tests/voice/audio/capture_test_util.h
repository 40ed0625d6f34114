/*
 * Shared helpers for the capture tests: a clock unit, a bounded poll, a transport and an observer
 * that record what reaches them, a frame filler, and a fixture that installs a pipeline between a
 * hand-pumped synthetic device and the recording transport. Tests read the transport's counters to
 * tell whether a block passed the gate, and the observer's fields to see what levels and averages
 * it was given.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/audio/audio_frame.h"
#include "modules/audio_device/include/audio_device_defines.h"
#include "voice/audio/audio_pipeline.h"
#include "voice/audio/capture_observer.h"
#include "voice/audio/device/synthetic_audio_device.h"

namespace corvane::media::testing {

inline constexpr int64_t kMs = 1'000'000;  // in clock nanoseconds

// Waits (bounded, about 5 s unless told otherwise) until `done` holds.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  // Polls every 5 ms. `done` is checked once more after the loop, so a condition that became true
  // during the last sleep still counts.
  for (auto waited = std::chrono::milliseconds(0); waited < bound && !done();
       waited += std::chrono::milliseconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// A transport that counts what reaches it, one counter per recorded-data form.
// `onRecorded` runs inside each recorded call (a test can hand a frame on).
class RecordingTransport : public webrtc::AudioTransport {
 public:
  // Distinct constants, so a test can tell a forwarded result and mic level from ones the caller
  // set itself.
  static constexpr int32_t kResult = 7;
  static constexpr uint32_t kNewMicLevel = 42;

  int32_t RecordedDataIsAvailable(const void* samples, size_t nSamples, size_t bytesPerSample,
                                  size_t channels, uint32_t rate, uint32_t, int32_t, uint32_t,
                                  bool, uint32_t& newMicLevel) override {
    // Each overload has its own counter, so a test can check which form was forwarded.
    recorded10.fetch_add(1);
    Remember(samples, nSamples, bytesPerSample, channels, rate);
    newMicLevel = kNewMicLevel;
    return kResult;
  }
  int32_t RecordedDataIsAvailable(const void* samples, size_t nSamples, size_t bytesPerSample,
                                  size_t channels, uint32_t rate, uint32_t, int32_t, uint32_t,
                                  bool, uint32_t& newMicLevel, int64_t captureTimeNs) override {
    recorded11.fetch_add(1);
    lastCaptureTimeNs = captureTimeNs;
    Remember(samples, nSamples, bytesPerSample, channels, rate);
    newMicLevel = kNewMicLevel;
    return kResult;
  }
  int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& out, int64_t*,
                           int64_t*) override {
    played.fetch_add(1);
    // Reports that no playout bytes were written.
    out = 0;
    return kResult;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {
    pulled.fetch_add(1);
  }

  int Recorded() const { return recorded10.load() + recorded11.load(); }

  std::atomic<int> recorded10{0};
  std::atomic<int> recorded11{0};
  std::atomic<int> played{0};
  std::atomic<int> pulled{0};
  int64_t lastCaptureTimeNs = 0;
  size_t lastSamples = 0, lastBytesPerSample = 0, lastChannels = 0;
  uint32_t lastRate = 0;
  bool lastAllZero = false;
  std::function<void(const void* samples, size_t nSamples, size_t channels, uint32_t rate)>
      onRecorded;

 private:
  void Remember(const void* samples, size_t nSamples, size_t bytesPerSample, size_t channels,
                uint32_t rate) {
    lastSamples = nSamples;
    lastBytesPerSample = bytesPerSample;
    lastChannels = channels;
    lastRate = rate;
    const auto* s = static_cast<const int16_t*>(samples);
    lastAllZero = true;
    // Reads nSamples × channels int16 values: 480 for a mono 10 ms block at 48 kHz, 882 for a
    // 441-sample stereo silent block.
    for (size_t i = 0; i < nSamples * channels; ++i) lastAllZero = lastAllZero && s[i] == 0;
    // Runs after the fields are updated, so the hook sees them already set for this call.
    if (onRecorded) onRecorded(samples, nSamples, channels, rate);
  }
};

// An observer with a settable wish that records the levels it is given.
class RecordingObserver : public CaptureObserver {
 public:
  explicit RecordingObserver(bool wants = true) : wants(wants) {}
  bool WantsCapture() override {
    // Every call counts, so a test can check whether the gate consulted the observer at all.
    asked.fetch_add(1);
    return wants.load();
  }
  void OnCapturedFrame(const webrtc::AudioFrame&, float average, float level) override {
    frames.fetch_add(1);
    lastAverage = average;
    lastLevel = level;
  }

  std::atomic<bool> wants;
  std::atomic<int> asked{0};
  std::atomic<int> frames{0};
  float lastAverage = 0.0f;
  float lastLevel = 0.0f;
};

// A 10 ms frame of the given interleaved samples.
inline void FillFrame(webrtc::AudioFrame& frame, const std::vector<int16_t>& samples, int rate,
                      size_t channels = 1) {
  // Samples per channel are size / channels; e.g. 480 mono samples at 48000 Hz make one 10 ms
  // frame, with timestamp 0.
  frame.UpdateFrame(0, samples.data(), samples.size() / channels, rate,
                    webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadUnknown, channels);
}

// A pipeline installed on a hand-pumped synthetic device in front of a
// recording transport, on a hand-driven clock.
class PumpedPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SyntheticAudioDeviceConfig config;
    // Not clock-driven: the device records only when a test calls PumpCapture.
    config.clockDriven = false;
    device = SyntheticAudioDevice::Create(config);
    adm = device;
    ASSERT_EQ(device->Init(), 0);
    // Installed before recording starts, so even the first block goes through the proxy.
    pipeline.Install(adm, &transport);
    ASSERT_EQ(device->InitRecording(), 0);
    ASSERT_EQ(device->StartRecording(), 0);
  }
  void TearDown() override { device->Terminate(); }

  // Whether one more recorded block passes the gate.
  bool PumpPasses() {
    int before = transport.Recorded();
    // Each pump must produce exactly one block; a pass shows as a rise in the transport's combined
    // count.
    EXPECT_EQ(device->PumpCapture(1), 1);
    return transport.Recorded() > before;
  }

  // Read by the pipeline's clock lambda. `now` and the transport are declared before the pipeline,
  // so they are built before it and destroyed after it.
  std::atomic<int64_t> now{0};
  RecordingTransport transport;
  AudioPipeline pipeline{[this] { return now.load(); }};
  rtc::scoped_refptr<SyntheticAudioDevice> device;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm;
};

}  // namespace corvane::media::testing
