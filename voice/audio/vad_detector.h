#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "native/core/options.h"
#include "voice/audio/capture_observer.h"
#include "voice/audio/media_clock.h"

typedef struct WebRtcVadInst VadInst;

namespace corvane::media {

// Wraps WebRTC's voice activity detector: classifies each frame (while
// vadAutoThreshold is 0..3), keeps a per-frame level for its owner and reports
// the frame level through the level callback at most every 100 ms.
//
// Threads: OnCapturedFrame, WantsCapture and GetLevel run on the capture
// side; SetOptions runs on the worker loop. The detector serialises the two
// with its own short lock, so options may change while frames arrive, and
// WantsCapture reads an atomic. The level callback runs on the capture side
// outside that lock (and outside any lock of the pipeline). Replacing the
// callback waits for a report under way, so once SetOptions returns the old
// callback is not running and never runs again; the callback therefore must
// not wait for the worker loop.
class VadDetector : public CaptureObserver {
 public:
  // Monotonic time in nanoseconds.
  using Clock = NanoClock;
  static constexpr int64_t kEmitIntervalNs = 100'000'000;
  static constexpr float kVoicedLevel = 0.0f;
  static constexpr float kUnvoicedLevel = -100.0f;

  explicit VadDetector(Clock clock = {});
  ~VadDetector() override;
  VadDetector(const VadDetector&) = delete;
  VadDetector& operator=(const VadDetector&) = delete;

  bool WantsCapture() override { return true; }
  void OnCapturedFrame(const webrtc::AudioFrame& frame, float averageLevel, float level) override;

  // Merges the present fields; a present vadAutoThreshold switches the VAD on
  // with that mode (0..3) or off (anything else).
  void SetOptions(const VadOptions& options);

  // With the VAD on: 0.0 for a voiced frame, -100.0 otherwise; with it off:
  // the frame level. 0.0 before the first frame.
  float GetLevel() const;

 protected:
  bool HasLevelCallback() const;

 private:
  using LevelCallback = std::function<void(float level, unsigned speaking)>;

  // Runs the VAD on one frame: 1 voice, 0 none, -1 a frame it cannot take.
  int Classify(const webrtc::AudioFrame& frame);

  const Clock clock_;
  mutable std::mutex mutex_;
  VadOptions options_;
  bool vadEnabled_ = false;
  float level_ = 0.0f;
  VadInst* vad_ = nullptr;
  std::optional<int64_t> lastEmitNs_;  // none: the next frame emits
  // One channel of a multi-channel frame; 30 ms at 48 kHz is the longest the VAD takes.
  std::array<int16_t, 1440> mono_{};

  // Held while the level callback runs, and to replace it.
  std::mutex reportMutex_;
  LevelCallback callback_;
  std::atomic<bool> hasCallback_{false};
};

// The engine's voice-level reporter: asks for captured audio only while it
// has a callback to report to.
class VadLevelEmitter : public VadDetector {
 public:
  using VadDetector::VadDetector;
  bool WantsCapture() override { return HasLevelCallback(); }
};

// The engine's no-input detector. It never asks for captured audio; nothing
// in this system consumes its result, so it only keeps the threshold the
// script sets.
class NoInputDetector : public CaptureObserver {
 public:
  static constexpr float kDefaultThresholdDb = -100.0f;

  bool WantsCapture() override { return false; }
  void OnCapturedFrame(const webrtc::AudioFrame&, float, float) override {}

  // Worker loop; read on the capture thread, hence atomic.
  void SetThreshold(float thresholdDb) { threshold_.store(thresholdDb, std::memory_order_relaxed); }
  float GetThreshold() const { return threshold_.load(std::memory_order_relaxed); }

 private:
  std::atomic<float> threshold_{kDefaultThresholdDb};
};

}  // namespace corvane::media
