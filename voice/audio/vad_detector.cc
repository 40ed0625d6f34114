/*
 * Runs one WebRTC VAD instance over captured frames. OnCapturedFrame classifies each frame, or
 * passes the pipeline's level through while the VAD is off, and decides under mutex_ whether a
 * report is due; SetOptions merges options and switches the mode under the same lock. The report
 * runs after mutex_ is released, under reportMutex_, which SetOptions takes separately to swap the
 * callback.
 */
#include "voice/audio/vad_detector.h"

#include <utility>

#include "api/audio/audio_frame.h"
#include "common_audio/vad/include/webrtc_vad.h"
#include "native/core/check.h"
#include "voice/audio/media_clock.h"

namespace corvane::media {
namespace {

bool IsVadMode(int32_t mode) { return mode >= 0 && mode <= 3; }

}  // namespace

VadDetector::VadDetector(Clock clock)
    : clock_(OrMonotonic(std::move(clock))), options_(kDefaultVadOptions) {
  vad_ = WebRtcVad_Create();
  CORVANE_CHECK(vad_ != nullptr);
  // A failed init or mode only makes every frame read "no voice".
  WebRtcVad_Init(vad_);
  // vadEnabled_ stays false here, so frames pass their level through until SetOptions receives a
  // vadAutoThreshold.
  WebRtcVad_set_mode(vad_, *options_.vadAutoThreshold);
}

VadDetector::~VadDetector() { WebRtcVad_Free(vad_); }

void VadDetector::SetOptions(const VadOptions& options) {
  if (options.levelCallback) {
    // Copied before and destroyed after the lock: a report never waits on
    // an allocation.
    LevelCallback callback = *options.levelCallback;
    std::lock_guard<std::mutex> lock(reportMutex_);
    std::swap(callback_, callback);
    hasCallback_.store(static_cast<bool>(callback_), std::memory_order_relaxed);
  }

  std::lock_guard<std::mutex> lock(mutex_);
  VadOptions::Merge(options_, options);
  // Without vadAutoThreshold the on/off state and mode are left as they were.
  if (!options.vadAutoThreshold) return;
  const int32_t mode = *options_.vadAutoThreshold;
  vadEnabled_ = IsVadMode(mode);
  if (vadEnabled_) WebRtcVad_set_mode(vad_, mode);
}

float VadDetector::GetLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

bool VadDetector::HasLevelCallback() const {
  return hasCallback_.load(std::memory_order_relaxed);
}

int VadDetector::Classify(const webrtc::AudioFrame& frame) {
  const size_t n = frame.samples_per_channel();
  const size_t channels = frame.num_channels();
  if (channels == 0 || WebRtcVad_ValidRateAndFrameLength(frame.sample_rate_hz(), n) != 0) {
    return -1;
  }
  const int16_t* samples = frame.data();
  // Channels are averaged per sample, truncating toward zero: a stereo pair 100 and -51 sums to 49
  // and becomes 24.
  if (channels > 1) {
    // The VAD reads one channel; never hand it interleaved samples.
    if (n > mono_.size()) return -1;
    for (size_t i = 0; i < n; ++i) {
      int32_t sum = 0;
      for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
      mono_[i] = static_cast<int16_t>(sum / static_cast<int32_t>(channels));
    }
    samples = mono_.data();
  }
  return WebRtcVad_Process(vad_, frame.sample_rate_hz(), samples, n);
}

void VadDetector::OnCapturedFrame(const webrtc::AudioFrame& frame, float averageLevel,
                                  float level) {
  bool emit = false;
  // Stays 0 while the VAD is off or rejects the frame, so those reports say not speaking.
  int voiced = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (vadEnabled_) {
      voiced = Classify(frame);
      level_ = voiced == 1 ? kVoicedLevel : kUnvoicedLevel;
    } else {
      level_ = level;
    }
    if (HasLevelCallback()) {
      const int64_t now = clock_();
      // With a frame every 10 ms from time 0, reports go out at 0, 100 and 200 ms: the first
      // because lastEmitNs_ is empty, the rest once 100 ms have passed.
      if (!lastEmitNs_ || now - *lastEmitNs_ >= kEmitIntervalNs) {
        lastEmitNs_ = now;
        emit = true;
      }
    }
  }
  if (!emit) return;
  // The report carries the pipeline's frame level, also while the VAD decides.
  std::lock_guard<std::mutex> lock(reportMutex_);
  // Checked again: SetOptions may have swapped in an empty callback after mutex_ was released.
  if (callback_) callback_(level, voiced == 1 ? 1u : 0u);
}

}  // namespace corvane::media
