/*
 * Supplies looping video players through a process-wide factory slot, whose default is the blank
 * factory and needs no decoder. Blank players report ready on the next main-queue turn through a
 * weakly held task. Fake players and their factory let tests set status by hand and count play and
 * pause calls. Methods using MEDIA_CHECK_MAIN_THREAD insist on the main thread.
 */
#include "platform/media/looping_video_player.h"

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/shared_slot.h"

#define MEDIA_CHECK_MAIN_THREAD() FOUNDATION_CHECK(::foundation::IsMainThread())

namespace media {
namespace {

class BlankVideoPlayer : public LoopingVideoPlayer, public std::enable_shared_from_this<BlankVideoPlayer> {
 public:
  explicit BlankVideoPlayer(std::string url) : url_(std::move(url)) {}

  // Ready on the next main turn, as a player is once its item's first
  // frames are in; held weakly so a dropped player stays quiet.
  void start() {
    // weak_from_this is filled only once a shared_ptr owns the player, so start must follow
    // make_shared, as makePlayer does; called from the constructor, the task would find nothing
    // and never report ready.
    foundation::Queue::Main()->async([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->status_ = PlayerStatus::kReadyToPlay;
      // The observer is copied before the call so it may replace or clear itself while running.
      if (auto observer = self->observer_) observer();
    });
  }

  const std::string& url() const override { return url_; }
  PlayerStatus status() const override {
    MEDIA_CHECK_MAIN_THREAD();
    return status_;
  }
  bool isMuted() const override { return muted_; }
  void setMuted(bool muted) override {
    MEDIA_CHECK_MAIN_THREAD();
    muted_ = muted;
  }
  void setStatusObserver(StatusObserver observer) override {
    MEDIA_CHECK_MAIN_THREAD();
    observer_ = std::move(observer);
  }
  void play() override { MEDIA_CHECK_MAIN_THREAD(); }
  void pause() override { MEDIA_CHECK_MAIN_THREAD(); }

 private:
  const std::string url_;
  PlayerStatus status_ = PlayerStatus::kUnknown;
  bool muted_ = false;
  StatusObserver observer_;
};

class BlankVideoPlayerFactory : public LoopingVideoPlayerFactory {
 public:
  std::shared_ptr<LoopingVideoPlayer> makePlayer(const std::string& url) override {
    auto player = std::make_shared<BlankVideoPlayer>(url);
    player->start();
    return player;
  }
};

// Allocated once and never freed; the slot is handed MakeBlankVideoPlayerFactory for its default.
foundation::SharedSlot<LoopingVideoPlayerFactory>& FactorySlot() {
  static auto* slot = new foundation::SharedSlot<LoopingVideoPlayerFactory>(&MakeBlankVideoPlayerFactory);
  return *slot;
}

}  // namespace

std::shared_ptr<LoopingVideoPlayerFactory> MakeBlankVideoPlayerFactory() {
  return std::make_shared<BlankVideoPlayerFactory>();
}

std::shared_ptr<LoopingVideoPlayerFactory> SharedLoopingVideoPlayerFactory() { return FactorySlot().get(); }

void SetSharedLoopingVideoPlayerFactory(std::shared_ptr<LoopingVideoPlayerFactory> factory) {
  FactorySlot().exchange(std::move(factory));
}

void FakeLoopingVideoPlayer::setStatusObserver(StatusObserver observer) {
  MEDIA_CHECK_MAIN_THREAD();
  observer_ = std::move(observer);
}

void FakeLoopingVideoPlayer::play() {
  MEDIA_CHECK_MAIN_THREAD();
  playing_ = true;
  ++plays_;
}

void FakeLoopingVideoPlayer::pause() {
  MEDIA_CHECK_MAIN_THREAD();
  playing_ = false;
  ++pauses_;
}

void FakeLoopingVideoPlayer::setStatus(PlayerStatus status) {
  MEDIA_CHECK_MAIN_THREAD();
  status_ = status;
  // Runs the observer synchronously, inside the test's call, through a copy so it may reset
  // itself.
  if (auto observer = observer_) observer();
}

std::shared_ptr<LoopingVideoPlayer> FakeLoopingVideoPlayerFactory::makePlayer(const std::string& url) {
  auto player = std::make_shared<FakeLoopingVideoPlayer>(url);
  // Strong references keep every fake alive for the test even after the caller drops it.
  players_.push_back(player);
  return player;
}

}  // namespace media
