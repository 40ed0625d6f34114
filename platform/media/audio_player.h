#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace media {

// Why a player could not be made.
struct AudioPlayerError {
  std::string domain;
  int64_t code = 0;
  std::string description;
};

// Plays one decoded sound. Thread-safe. Volume is clamped to [0, 1], pan to
// [-1, 1] and the current time to [0, duration]; a negative loop count loops
// until stopped, n >= 0 plays the sound n + 1 times.
class AudioPlayer {
 public:
  // Called on a thread of the player's own when playback runs to its end
  // (never after stop, pause or destruction ends it).
  using FinishHandler = std::function<void(bool successfully)>;

  virtual ~AudioPlayer() = default;

  virtual double duration() const = 0;
  virtual uint32_t numberOfChannels() const = 0;
  virtual bool prepareToPlay() = 0;
  virtual bool play() = 0;
  virtual void pause() = 0;
  // Stops without moving the current time.
  virtual void stop() = 0;
  virtual bool isPlaying() const = 0;
  virtual double currentTime() const = 0;
  virtual void setCurrentTime(double seconds) = 0;
  virtual float volume() const = 0;
  virtual void setVolume(float volume) = 0;
  virtual float pan() const = 0;
  virtual void setPan(float pan) = 0;
  virtual int64_t numberOfLoops() const = 0;
  virtual void setNumberOfLoops(int64_t loops) = 0;
  virtual void setFinishHandler(FinishHandler handler) = 0;
};

class AudioPlayerFactory {
 public:
  virtual ~AudioPlayerFactory() = default;
  // A player of `file`, or null with `error` filled in.
  virtual std::shared_ptr<AudioPlayer> makePlayer(const std::filesystem::path& file,
                                                  AudioPlayerError* error) = 0;
};

// Where real players render: stereo float frames, volume and pan applied.
// Nothing is heard; the output counts what it was given and keeps the peak
// of each channel. Thread-safe.
class RecordingAudioOutput {
 public:
  void write(const float* stereo, size_t frames);
  uint64_t framesWritten() const;
  float peak(int channel) const;  // 0 left, 1 right
  void reset();

 private:
  mutable std::mutex mutex_;
  uint64_t frames_ = 0;
  float peaks_[2] = {0, 0};
};

// Players that decode MP3 files with libmpg123 and play them against the
// foundation clock into `output`.
std::shared_ptr<AudioPlayerFactory> MakeMp3AudioPlayerFactory(
    std::shared_ptr<RecordingAudioOutput> output);

// The process's factory (MP3 players into a shared output unless a test
// installed another).
std::shared_ptr<AudioPlayerFactory> SharedAudioPlayerFactory();
void SetSharedAudioPlayerFactory(std::shared_ptr<AudioPlayerFactory> factory);

// A player for unit tests: records what it is told; `finish` plays the end
// of playback on the calling thread.
class FakeAudioPlayer : public AudioPlayer {
 public:
  FakeAudioPlayer(std::filesystem::path file, double duration, uint32_t channels);

  double duration() const override { return duration_; }
  uint32_t numberOfChannels() const override { return channels_; }
  bool prepareToPlay() override;
  bool play() override;
  void pause() override;
  void stop() override;
  bool isPlaying() const override;
  double currentTime() const override;
  void setCurrentTime(double seconds) override;
  float volume() const override;
  void setVolume(float volume) override;
  float pan() const override;
  void setPan(float pan) override;
  int64_t numberOfLoops() const override;
  void setNumberOfLoops(int64_t loops) override;
  void setFinishHandler(FinishHandler handler) override;

  // Test hooks. `finish` stops at the end and calls the handler, also when
  // the player was stopped just before (a notice on its way); it does
  // nothing while the player loops forever.
  void finish(bool successfully = true);
  const std::filesystem::path& file() const { return file_; }
  int plays() const;
  int prepares() const;

 private:
  const std::filesystem::path file_;
  const double duration_;
  const uint32_t channels_;
  mutable std::mutex mutex_;
  bool playing_ = false;
  double time_ = 0;
  float volume_ = 1;
  float pan_ = 0;
  int64_t loops_ = 0;
  int plays_ = 0;
  int prepares_ = 0;
  FinishHandler handler_;
};

// Makes fake players (1 s, 2 channels unless a file's stem is given other
// figures) and keeps every player it made, in order.
class FakeAudioPlayerFactory : public AudioPlayerFactory {
 public:
  std::shared_ptr<AudioPlayer> makePlayer(const std::filesystem::path& file,
                                          AudioPlayerError* error) override;

  void setSound(const std::string& stem, double duration, uint32_t channels);
  void setFailure(const std::string& stem, AudioPlayerError error);
  std::vector<std::shared_ptr<FakeAudioPlayer>> players() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<double, uint32_t>> sounds_;
  std::map<std::string, AudioPlayerError> failures_;
  std::vector<std::shared_ptr<FakeAudioPlayer>> players_;
};

}  // namespace media
