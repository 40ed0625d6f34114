/*
 * Keeps the process's audio session state in memory behind one mutex, with no hardware underneath.
 * Each of the four fallible setters first bumps its call counter, then returns false without a
 * change if its fault flag is set, so tests can count attempts and force failures. Getters only
 * read under the same lock. Interruption handlers are stored with increasing ids; posting copies
 * them out under the lock and calls each one unlocked.
 */
#include "platform/media/audio_session.h"

#include <algorithm>

namespace media {
namespace {

constexpr double kHardwareSampleRate = 48000.0;

}  // namespace

// Allocated once and never deleted, so every caller shares one instance that stays valid through
// static destruction.
AudioSession& AudioSession::Shared() {
  static AudioSession* session = new AudioSession();
  return *session;
}

// Reset sets the starting state, including the single built-in speaker route, so a fresh session
// and a reset one match.
AudioSession::AudioSession() {
  Reset();
}

bool AudioSession::SetPreferredSampleRate(double hz) {
  std::lock_guard lock(mutex_);
  ++calls_.preferredSampleRate;
  // The negated comparison rejects zero, negatives and NaN alike; the call is counted either way.
  if (faults_.preferredSampleRate || !(hz > 0))
    return false;
  preferredSampleRate_ = hz;
  return true;
}

double AudioSession::PreferredSampleRate() const {
  std::lock_guard lock(mutex_);
  return preferredSampleRate_;
}

double AudioSession::SampleRate() const {
  std::lock_guard lock(mutex_);
  // Zero means no preference: after SetPreferredSampleRate(16000) this gives 16000, before any
  // successful call 48000.
  return preferredSampleRate_ > 0 ? preferredSampleRate_ : kHardwareSampleRate;
}

bool AudioSession::SetMode(AudioSessionMode mode) {
  std::lock_guard lock(mutex_);
  ++calls_.mode;
  if (faults_.mode)
    return false;
  mode_ = mode;
  return true;
}

AudioSessionMode AudioSession::Mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void AudioSession::SetDefaultConfigurationMode(AudioSessionMode mode) {
  std::lock_guard lock(mutex_);
  defaultConfigurationMode_ = mode;
}

AudioSessionMode AudioSession::DefaultConfigurationMode() const {
  std::lock_guard lock(mutex_);
  return defaultConfigurationMode_;
}

bool AudioSession::SetCategory(AudioSessionCategory category) {
  std::lock_guard lock(mutex_);
  ++calls_.category;
  if (faults_.category)
    return false;
  category_ = category;
  return true;
}

AudioSessionCategory AudioSession::Category() const {
  std::lock_guard lock(mutex_);
  return category_;
}

void AudioSession::AddCategoryOptions(uint32_t options) {
  std::lock_guard lock(mutex_);
  // Bits only accumulate: adding 1 and then 8 leaves 9.
  categoryOptions_ |= options;
}

uint32_t AudioSession::CategoryOptions() const {
  std::lock_guard lock(mutex_);
  return categoryOptions_;
}

bool AudioSession::SetActive(bool active) {
  std::lock_guard lock(mutex_);
  ++calls_.activation;
  if (faults_.activation)
    return false;
  active_ = active;
  return true;
}

bool AudioSession::IsActive() const {
  std::lock_guard lock(mutex_);
  return active_;
}

double AudioSession::OutputLatency() const {
  std::lock_guard lock(mutex_);
  return outputLatency_;
}

double AudioSession::InputLatency() const {
  std::lock_guard lock(mutex_);
  return inputLatency_;
}

double AudioSession::IOBufferDuration() const {
  std::lock_guard lock(mutex_);
  return ioBufferDuration_;
}

std::vector<AudioSessionPort> AudioSession::CurrentRouteOutputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

AudioSession::ObserverId AudioSession::AddInterruptionObserver(
    InterruptionHandler handler) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow; Reset leaves this counter alone, so an id from before a reset
  // never matches a later observer.
  ObserverId id = nextObserverId_++;
  handlers_.emplace_back(id, std::move(handler));
  return id;
}

void AudioSession::RemoveInterruptionObserver(ObserverId id) {
  std::lock_guard lock(mutex_);
  // An id never registered, or already removed, matches nothing and is ignored.
  std::erase_if(handlers_, [id](const auto& entry) { return entry.first == id; });
}

void AudioSession::SetFaults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

AudioSession::Calls AudioSession::CallCounts() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void AudioSession::SetLatencies(double outputSeconds,
                                double inputSeconds,
                                double ioBufferSeconds) {
  std::lock_guard lock(mutex_);
  outputLatency_ = outputSeconds;
  inputLatency_ = inputSeconds;
  ioBufferDuration_ = ioBufferSeconds;
}

void AudioSession::SetRouteOutputs(std::vector<AudioSessionPort> outputs) {
  std::lock_guard lock(mutex_);
  outputs_ = std::move(outputs);
}

// Works on a snapshot: a handler added or removed by another handler during this pass does not
// change who is called in it.
void AudioSession::PostInterruption(uint64_t type) {
  // Handlers run outside the lock: they may call back into the session.
  for (const InterruptionHandler& handler : InterruptionHandlers())
    handler(type);
}

std::vector<AudioSession::InterruptionHandler>
AudioSession::InterruptionHandlers() const {
  std::lock_guard lock(mutex_);
  std::vector<InterruptionHandler> handlers;
  // Only the callables are copied out; the ids stay behind.
  for (const auto& entry : handlers_)
    handlers.push_back(entry.second);
  return handlers;
}

void AudioSession::Reset() {
  std::lock_guard lock(mutex_);
  faults_ = {};
  calls_ = {};
  preferredSampleRate_ = 0;
  mode_ = AudioSessionMode::kDefault;
  defaultConfigurationMode_ = AudioSessionMode::kDefault;
  category_ = AudioSessionCategory::kSoloAmbient;
  categoryOptions_ = 0;
  active_ = false;
  outputLatency_ = 0;
  inputLatency_ = 0;
  ioBufferDuration_ = 0;
  outputs_ = {{"Speaker", "Built-In Speaker"}};
  handlers_.clear();
}

}  // namespace media
