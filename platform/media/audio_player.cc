/*
 * Keeps the process-wide player factory behind a lock, by default MP3 players writing into a fresh
 * recording output, and implements that output and the test fakes. Each fake keeps its state under
 * its own mutex. The fake factory checks a file's stem for a configured failure, then for a
 * configured sound, else uses 1 s and 2 channels, and records every player it returns.
 */
#include "platform/media/audio_player.h"

#include <algorithm>
#include <cmath>

namespace media {
namespace {

// Allocated and never deleted, so the mutex and slot outlive static destruction and stay usable
// from code running at exit.
std::mutex& SharedFactoryMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<AudioPlayerFactory>& SharedFactorySlot() {
  static auto* slot = new std::shared_ptr<AudioPlayerFactory>();
  return *slot;
}

}  // namespace

void RecordingAudioOutput::write(const float* stereo, size_t frames) {
  std::lock_guard lock(mutex_);
  // frames counts stereo frames; stereo holds 2 × frames interleaved floats, left first.
  frames_ += frames;
  for (size_t i = 0; i < frames; ++i) {
    // Peaks are absolute values, kept as running maxima until reset.
    peaks_[0] = std::max(peaks_[0], std::fabs(stereo[2 * i]));
    peaks_[1] = std::max(peaks_[1], std::fabs(stereo[2 * i + 1]));
  }
}

uint64_t RecordingAudioOutput::framesWritten() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

float RecordingAudioOutput::peak(int channel) const {
  std::lock_guard lock(mutex_);
  // Any channel other than 0 reads the right peak.
  return peaks_[channel == 0 ? 0 : 1];
}

void RecordingAudioOutput::reset() {
  std::lock_guard lock(mutex_);
  frames_ = 0;
  peaks_[0] = peaks_[1] = 0;
}

std::shared_ptr<AudioPlayerFactory> SharedAudioPlayerFactory() {
  std::lock_guard lock(SharedFactoryMutex());
  std::shared_ptr<AudioPlayerFactory>& slot = SharedFactorySlot();
  // Built on first use; a factory set earlier by SetSharedAudioPlayerFactory is returned instead,
  // and setting null makes the next call build a new default.
  if (!slot) slot = MakeMp3AudioPlayerFactory(std::make_shared<RecordingAudioOutput>());
  return slot;
}

void SetSharedAudioPlayerFactory(std::shared_ptr<AudioPlayerFactory> factory) {
  std::lock_guard lock(SharedFactoryMutex());
  SharedFactorySlot() = std::move(factory);
}

FakeAudioPlayer::FakeAudioPlayer(std::filesystem::path file, double duration, uint32_t channels)
    : file_(std::move(file)), duration_(duration), channels_(channels) {}

bool FakeAudioPlayer::prepareToPlay() {
  std::lock_guard lock(mutex_);
  ++prepares_;
  return true;
}

bool FakeAudioPlayer::play() {
  std::lock_guard lock(mutex_);
  playing_ = true;
  ++plays_;
  return true;
}

void FakeAudioPlayer::pause() {
  std::lock_guard lock(mutex_);
  playing_ = false;
}

void FakeAudioPlayer::stop() {
  std::lock_guard lock(mutex_);
  playing_ = false;
}

bool FakeAudioPlayer::isPlaying() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

double FakeAudioPlayer::currentTime() const {
  std::lock_guard lock(mutex_);
  return time_;
}

void FakeAudioPlayer::setCurrentTime(double seconds) {
  std::lock_guard lock(mutex_);
  // Clamped to the duration the factory gave, so seeking past the end lands at the end.
  time_ = std::clamp(seconds, 0.0, duration_);
}

float FakeAudioPlayer::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

void FakeAudioPlayer::setVolume(float volume) {
  std::lock_guard lock(mutex_);
  volume_ = std::clamp(volume, 0.0f, 1.0f);
}

float FakeAudioPlayer::pan() const {
  std::lock_guard lock(mutex_);
  return pan_;
}

void FakeAudioPlayer::setPan(float pan) {
  std::lock_guard lock(mutex_);
  pan_ = std::clamp(pan, -1.0f, 1.0f);
}

int64_t FakeAudioPlayer::numberOfLoops() const {
  std::lock_guard lock(mutex_);
  return loops_;
}

void FakeAudioPlayer::setNumberOfLoops(int64_t loops) {
  std::lock_guard lock(mutex_);
  loops_ = loops;
}

void FakeAudioPlayer::setFinishHandler(FinishHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void FakeAudioPlayer::finish(bool successfully) {
  FinishHandler handler;
  {
    std::lock_guard lock(mutex_);
    // A negative loop count loops forever, so no end arrives: nothing changes and the handler is
    // not called.
    if (loops_ < 0) return;
    playing_ = false;
    time_ = 0;
    // The handler is copied under the lock and called after it is released, so it may call back
    // into this player without deadlock.
    handler = handler_;
  }
  if (handler) handler(successfully);
}

int FakeAudioPlayer::plays() const {
  std::lock_guard lock(mutex_);
  return plays_;
}

int FakeAudioPlayer::prepares() const {
  std::lock_guard lock(mutex_);
  return prepares_;
}

std::shared_ptr<AudioPlayer> FakeAudioPlayerFactory::makePlayer(const std::filesystem::path& file,
                                                                AudioPlayerError* error) {
  std::lock_guard lock(mutex_);
  std::string stem = file.stem().string();
  // A configured failure wins over any sound for the same stem, and the failed request records no
  // player.
  if (auto failure = failures_.find(stem); failure != failures_.end()) {
    if (error) *error = failure->second;
    return nullptr;
  }
  std::pair<double, uint32_t> sound{1.0, 2};
  if (auto found = sounds_.find(stem); found != sounds_.end()) sound = found->second;
  auto player = std::make_shared<FakeAudioPlayer>(file, sound.first, sound.second);
  players_.push_back(player);
  return player;
}

void FakeAudioPlayerFactory::setSound(const std::string& stem, double duration, uint32_t channels) {
  std::lock_guard lock(mutex_);
  sounds_[stem] = {duration, channels};
}

void FakeAudioPlayerFactory::setFailure(const std::string& stem, AudioPlayerError error) {
  std::lock_guard lock(mutex_);
  failures_[stem] = std::move(error);
}

std::vector<std::shared_ptr<FakeAudioPlayer>> FakeAudioPlayerFactory::players() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can iterate while other threads make players.
  return players_;
}

}  // namespace media
