#include "voice/audio/input_mode.h"

#include <limits>
#include <utility>

#include "voice/audio/audio_pipeline.h"

namespace corvane::media {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kAlways = std::numeric_limits<int64_t>::max();
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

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
  Register();
}

VoiceActivityInputMode::~VoiceActivityInputMode() { Unregister(); }

void VoiceActivityInputMode::OnCapturedFrame(const webrtc::AudioFrame& frame,
                                             float averageLevel, float level) {
  detector_.OnCapturedFrame(frame, averageLevel, level);
  // A NaN level never qualifies.
  if (detector_.GetLevel() >= threshold_.load(std::memory_order_relaxed)) {
    lastVoiceNs_.store(NowNs(), std::memory_order_relaxed);
    voiced_.store(true, std::memory_order_release);
  }
}

bool VoiceActivityInputMode::IsSpeaking() {
  if (!voiced_.load(std::memory_order_acquire)) return false;
  const int64_t elapsedMs = (NowNs() - lastVoiceNs_.load(std::memory_order_relaxed)) / kNsPerMs;
  // 64 bits: the script's trailing count times 10 can exceed 32 bits; a
  // negative count still means never speaking.
  return elapsedMs < int64_t{trailing_.load(std::memory_order_relaxed)} * 10;
}

void VoiceActivityInputMode::UpdateOptions(const InputModeOptions& options) {
  if (!options.vad) return;
  VadOptions::Merge(options_, *options.vad);
  detector_.SetOptions(*options.vad);
  threshold_.store(*options_.vadThreshold, std::memory_order_relaxed);
  trailing_.store(*options_.vadTrailing, std::memory_order_relaxed);
}

PushToTalkInputMode::PushToTalkInputMode(const PttOptions& options, AudioPipeline* pipeline,
                                         NanoClock clock)
    : InputMode(pipeline, std::move(clock)), speakingUntilNs_(kNever) {
  // Applied before registering: a registered mode is asked at once.
  Apply(options);
  Register();
}

PushToTalkInputMode::~PushToTalkInputMode() { Unregister(); }

int64_t PushToTalkInputMode::ReleaseDelayMs(uint32_t delay) {
  return delay > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ? 0 : delay;
}

void PushToTalkInputMode::Apply(const PttOptions& options) {
  PttOptions::Merge(options_, options);
  if (options_.priority) priority_.store(*options_.priority, std::memory_order_relaxed);
  if (!options_.active) return;
  if (*options_.active) {
    ++activations_;
    speakingUntilNs_.store(kAlways, std::memory_order_relaxed);
    return;
  }
  // Every release application restarts the window, also when `active` was
  // already false; a release before the first activation opens none. The
  // window includes its last whole millisecond: elapsed ms <= delay.
  const int64_t delayMs = ReleaseDelayMs(*options_.pttReleaseDelay);
  const bool window = activations_ > 0 && delayMs > 0;
  speakingUntilNs_.store(window ? NowNs() + (delayMs + 1) * kNsPerMs : kNever,
                         std::memory_order_relaxed);
}

// Reads only: once the window has passed the deadline stays behind the
// clock, so nothing needs clearing, and the capture side never writes state
// the worker loop writes.
bool PushToTalkInputMode::IsSpeaking() {
  const int64_t until = speakingUntilNs_.load(std::memory_order_relaxed);
  if (until == kAlways) return true;
  if (until == kNever) return false;
  return NowNs() < until;
}

void PushToTalkInputMode::UpdateOptions(const InputModeOptions& options) {
  if (options.ptt) Apply(*options.ptt);
}

std::unique_ptr<InputMode> CreateInputMode(int32_t mode, const InputModeOptions& options,
                                           AudioPipeline* pipeline, NanoClock clock) {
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
