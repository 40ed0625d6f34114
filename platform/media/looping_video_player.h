#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace media {

enum class PlayerStatus { kUnknown, kReadyToPlay, kFailed };

// Plays one item over and over (a queue player with a looper over a
// template item). Main thread only (checked); the status observer runs on
// main after each change of status.
class LoopingVideoPlayer {
 public:
  using StatusObserver = std::function<void()>;

  virtual ~LoopingVideoPlayer() = default;

  virtual const std::string& url() const = 0;
  virtual PlayerStatus status() const = 0;
  virtual bool isMuted() const = 0;
  virtual void setMuted(bool muted) = 0;
  // Null stops observing; a player dropped with its observer set never
  // calls it again.
  virtual void setStatusObserver(StatusObserver observer) = 0;
  virtual void play() = 0;
  virtual void pause() = 0;
};

class LoopingVideoPlayerFactory {
 public:
  virtual ~LoopingVideoPlayerFactory() = default;
  // A player of the item at `url` (not yet playing, status unknown).
  virtual std::shared_ptr<LoopingVideoPlayer> makePlayer(const std::string& url) = 0;
};

// There is no video decoder here: the default players show nothing and turn
// ready to play on the next turn of the main run loop.
std::shared_ptr<LoopingVideoPlayerFactory> MakeBlankVideoPlayerFactory();

// The process's factory (blank players unless a test installed another).
// Any thread.
std::shared_ptr<LoopingVideoPlayerFactory> SharedLoopingVideoPlayerFactory();
void SetSharedLoopingVideoPlayerFactory(std::shared_ptr<LoopingVideoPlayerFactory> factory);

// A player for unit tests: the test sets its status (the observer runs at
// once) and reads how often it was told to play and pause.
class FakeLoopingVideoPlayer : public LoopingVideoPlayer {
 public:
  explicit FakeLoopingVideoPlayer(std::string url) : url_(std::move(url)) {}

  const std::string& url() const override { return url_; }
  PlayerStatus status() const override { return status_; }
  bool isMuted() const override { return muted_; }
  void setMuted(bool muted) override { muted_ = muted; }
  void setStatusObserver(StatusObserver observer) override;
  void play() override;
  void pause() override;

  // Test hooks.
  void setStatus(PlayerStatus status);
  bool isPlaying() const { return playing_; }
  bool hasStatusObserver() const { return static_cast<bool>(observer_); }
  int plays() const { return plays_; }
  int pauses() const { return pauses_; }

 private:
  const std::string url_;
  PlayerStatus status_ = PlayerStatus::kUnknown;
  bool muted_ = false;
  bool playing_ = false;
  int plays_ = 0;
  int pauses_ = 0;
  StatusObserver observer_;
};

// Makes fake players and keeps every one it made, in order.
class FakeLoopingVideoPlayerFactory : public LoopingVideoPlayerFactory {
 public:
  std::shared_ptr<LoopingVideoPlayer> makePlayer(const std::string& url) override;
  const std::vector<std::shared_ptr<FakeLoopingVideoPlayer>>& players() const { return players_; }

 private:
  std::vector<std::shared_ptr<FakeLoopingVideoPlayer>> players_;
};

}  // namespace media
