/*
 * Input modes observe the audio pipeline's captured frames and decide whether the local user is
 * speaking. Voice activity remembers when the detector level last reached the threshold and stays
 * speaking for the trailing count times 10 ms after that; its settings sit in atomics, so options
 * can change while frames arrive. Push-to-talk reads and changes its state only under the
 * pipeline's observer lock, and after a release it stays speaking for the release delay, but only
 * once it has been activated at least once. Both modes register in their constructors and
 * unregister in their destructors.
 */
#include "src/media/input_mode.h"

#include <limits>
#include <utility>

#include "src/media/audio_pipeline.h"

namespace corvane::media {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

}  // namespace

InputMode::InputMode(AudioPipeline* pipeline, NanoClock clock)
    : pipeline_(pipeline), clock_(OrMonotonic(std::move(clock))) {}

InputMode::~InputMode() = default;

void InputMode::Register() { pipeline_->AddObserver(this, 0); }

void InputMode::Unregister() { pipeline_->RemoveObserver(this); }

VoiceActivityInputMode::VoiceActivityInputMode(const VadOptions& options,
                                               AudioPipeline* pipeline, NanoClock clock)
    : InputMode(pipeline, clock),
      options_(options),
      detector_(clock),
      threshold_(*options_.vadThreshold),
      trailing_(*options_.vadTrailing) {
  // Registration comes last, once the detector and the atomics hold their values.
  Register();
}

VoiceActivityInputMode::~VoiceActivityInputMode() { Unregister(); }

void VoiceActivityInputMode::OnCapturedFrame(const webrtc::AudioFrame& frame,
                                             float averageLevel, float level) {
  detector_.OnCapturedFrame(frame, averageLevel, level);
  // A NaN level never qualifies.
  if (detector_.GetLevel() >= threshold_.load(std::memory_order_relaxed)) {
    // Stored before the release store of voiced_, so a reader that acquires voiced_ as true also
    // sees this time or a later one.
    lastVoiceNs_.store(NowNs(), std::memory_order_relaxed);
    voiced_.store(true, std::memory_order_release);
  }
}

bool VoiceActivityInputMode::IsSpeaking() {
  if (!voiced_.load(std::memory_order_acquire)) return false;
  // Whole milliseconds, truncated. With trailing 20 the limit is 200: at 150 ms, 150 < 200 keeps
  // the user speaking; at 200 ms speaking stops.
  const int64_t elapsedMs = (NowNs() - lastVoiceNs_.load(std::memory_order_relaxed)) / kNsPerMs;
  // 64 bits: the script's trailing count times 10 can exceed 32 bits; a
  // negative count still means never speaking.
  return elapsedMs < int64_t{trailing_.load(std::memory_order_relaxed)} * 10;
}

void VoiceActivityInputMode::UpdateOptions(const InputModeOptions& options) {
  if (!options.vad) return;
  // Threshold and trailing are then read from the merged options_, not from the update itself.
  VadOptions::Merge(options_, *options.vad);
  detector_.SetOptions(*options.vad);
  threshold_.store(*options_.vadThreshold, std::memory_order_relaxed);
  trailing_.store(*options_.vadTrailing, std::memory_order_relaxed);
}

PushToTalkInputMode::PushToTalkInputMode(const PttOptions& options, AudioPipeline* pipeline,
                                         NanoClock clock)
    : InputMode(pipeline, std::move(clock)) {
  // Applied before registering: a registered mode without `active` would be
  // asked for it.
  ApplyLocked(options);
  Register();
}

PushToTalkInputMode::~PushToTalkInputMode() { Unregister(); }

int64_t PushToTalkInputMode::ReleaseDelayMs(uint32_t delay) {
  // Delays above 2147483647 read as 0, which means no release window at all.
  return delay > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? 0 : delay;
}

void PushToTalkInputMode::ApplyLocked(const PttOptions& options) {
  PttOptions::Merge(options_, options);
  // Until some options set `active`, no state changes.
  if (!options_.active) return;
  if (*options_.active) {
    // Counts presses; SpeakingLocked grants a release window only after at least one press.
    ++activations_;
    return;
  }
  // Every release application restarts the window, also when `active` was
  // already false.
  releaseNs_ = NowNs();
  // Only a positive delay opens the window; with 0, speaking ends at the release.
  releasePending_ = ReleaseDelayMs(*options_.pttReleaseDelay) > 0;
}

bool PushToTalkInputMode::SpeakingLocked() {
  if (*options_.active) return true;
  if (!releasePending_ || activations_ == 0) return false;
  // With delay 300 the user is still speaking at 300 ms (300 <= 300). At 301 ms the window closes,
  // and releasePending_ is cleared so later calls return false without reading the clock.
  const int64_t elapsedMs = (NowNs() - releaseNs_) / kNsPerMs;
  if (elapsedMs <= ReleaseDelayMs(*options_.pttReleaseDelay)) return true;
  releasePending_ = false;
  return false;
}

bool PushToTalkInputMode::IsSpeaking() {
  // Taken under the observer lock because SpeakingLocked may clear releasePending_, which
  // UpdateOptions also writes.
  return pipeline_->WithObserverLock([this] { return SpeakingLocked(); });
}

bool PushToTalkInputMode::IsPrioritySpeaking() {
  return pipeline_->WithObserverLock([this] { return *options_.priority; });
}

void PushToTalkInputMode::UpdateOptions(const InputModeOptions& options) {
  if (!options.ptt) return;
  pipeline_->WithObserverLock([&] { ApplyLocked(*options.ptt); });
}

std::unique_ptr<InputMode> CreateInputMode(int32_t mode, const InputModeOptions& options,
                                           AudioPipeline* pipeline, NanoClock clock) {
  // 1 selects voice activity and 2 push-to-talk; any other value gives null. The chosen mode's
  // options are dereferenced, so they must be present.
  switch (mode) {
    case 1:
      return std::make_unique<VoiceActivityInputMode>(*options.vad, pipeline, std::move(clock));
    case 2:
      return std::make_unique<PushToTalkInputMode>(*options.ptt, pipeline, std::move(clock));
    default:
      return nullptr;
  }
}

}  // namespace corvane::media
