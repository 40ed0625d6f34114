#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "native/core/options.h"
#include "voice/audio/capture_observer.h"
#include "voice/audio/media_clock.h"
#include "voice/audio/vad_detector.h"

namespace corvane::media {

class AudioPipeline;

// Decides for the local user of one connection whether it speaks now (its
// captured audio is transmitted) and whether as a priority speaker. A mode is
// a capture observer registered with the pipeline (kind 0) for its lifetime.
//
// Threads: creation, destruction, UpdateOptions, IsSpeaking and
// IsPrioritySpeaking run on the worker loop; WantsCapture and OnCapturedFrame
// on the capture side, concurrently with them: what both sides touch is
// atomic, and WantsCapture never waits.
class InputMode : public CaptureObserver {
 public:
  ~InputMode() override;

  virtual bool IsSpeaking() = 0;
  virtual bool IsPrioritySpeaking() = 0;
  // Applies the record that belongs to the mode; an absent one changes nothing.
  virtual void UpdateOptions(const InputModeOptions& options) = 0;

 protected:
  InputMode(AudioPipeline* pipeline, NanoClock clock);
  // A subclass registers as the last step of its constructor and unregisters
  // as the first step of its destructor: the capture side never sees a
  // half-built or half-destroyed mode.
  void Register();
  void Unregister();
  int64_t NowNs() const { return clock_(); }

  AudioPipeline* const pipeline_;

 private:
  const NanoClock clock_;
};

// Speaking while the detected level reaches vadThreshold and for vadTrailing
// x 10 ms after the last frame that did.
class VoiceActivityInputMode final : public InputMode {
 public:
  VoiceActivityInputMode(const VadOptions& options, AudioPipeline* pipeline,
                         NanoClock clock = {});
  ~VoiceActivityInputMode() override;

  bool WantsCapture() override { return detector_.WantsCapture(); }
  void OnCapturedFrame(const webrtc::AudioFrame& frame, float averageLevel,
                       float level) override;
  bool IsSpeaking() override;
  bool IsPrioritySpeaking() override { return false; }
  void UpdateOptions(const InputModeOptions& options) override;

 private:
  VadOptions options_;  // worker loop only
  VadDetector detector_;
  // Copies of the options the capture side reads.
  std::atomic<float> threshold_;
  std::atomic<int32_t> trailing_;
  // Written on the capture side: the time first, then the flag.
  std::atomic<int64_t> lastVoiceNs_{0};
  std::atomic<bool> voiced_{false};
};

// Speaking while the key is held and for pttReleaseDelay ms after release.
// Asks for captured audio only while speaking. The worker loop applies the
// options; what the capture side needs is published as one atomic deadline,
// so the gate answers without a lock and sees a press at the next block.
class PushToTalkInputMode final : public InputMode {
 public:
  PushToTalkInputMode(const PttOptions& options, AudioPipeline* pipeline,
                      NanoClock clock = {});
  ~PushToTalkInputMode() override;

  bool WantsCapture() override { return IsSpeaking(); }
  void OnCapturedFrame(const webrtc::AudioFrame&, float, float) override {}
  bool IsSpeaking() override;
  bool IsPrioritySpeaking() override { return priority_.load(std::memory_order_relaxed); }
  void UpdateOptions(const InputModeOptions& options) override;

  // The release delay in ms. The script's number arrives unsigned: values
  // beyond the signed range are negative numbers and mean no delay.
  static int64_t ReleaseDelayMs(uint32_t delay);

 private:
  void Apply(const PttOptions& options);

  // Worker loop only.
  PttOptions options_;
  uint32_t activations_ = 0;
  // Speaking while the clock reads less than this: the largest value while
  // the key is held, the end of the release window after a release, the
  // smallest when no window is open.
  std::atomic<int64_t> speakingUntilNs_;
  std::atomic<bool> priority_{false};
};

// 1: voice activity from options.vad; 2: push to talk from options.ptt; any
// other number: none.
std::unique_ptr<InputMode> CreateInputMode(int32_t mode, const InputModeOptions& options,
                                           AudioPipeline* pipeline, NanoClock clock = {});

}  // namespace corvane::media
