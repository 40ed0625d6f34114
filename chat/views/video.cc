/*
 * Wraps a looping video player in a view and plays it only when three flags agree. initWithFrame
 * sets the frame and URL, makes the player, sets the audio session and observes the background
 * notification; the player's status callback then runs configurePlayer, which records readiness
 * and tries to play. play checks the playing, on-screen and ready flags, so onScreenPlay and the
 * ready status can arrive in either order and the later one starts playback. The destructor undoes
 * the setup: observer, playback, status callback, then the player.
 */
#include "chat/views/video.h"

#include "chat/images/image_view.h"
#include "platform/media/audio_session.h"
#include "platform/ui/main_thread.h"

namespace cvn {

std::shared_ptr<CVNVideo> CVNVideo::initWithFrame(const graphics::Rect& frame, std::string_view url) {
  auto video = ui::Make<CVNVideo>();
  video->setFrame(frame);
  // Set before configureSource, which reads it.
  video->sourceUrl_ = URLWithString(url);
  video->configureSource();
  video->checkAVAudioSession();
  // The centre stops calling once the destructor removes this observer.
  CVNVideo* self = video.get();
  foundation::NotificationCenter::Default().addObserver(
      self, foundation::kApplicationDidEnterBackground,
      [self](const foundation::Notification& notification) { self->applicationDidEnterBackground(notification); });
  return video;
}

CVNVideo::~CVNVideo() {
  UI_CHECK_MAIN_THREAD();
  foundation::NotificationCenter::Default().removeObserver(this);
  offScreenPause();
  if (player_) player_->setStatusObserver(nullptr);
  cleanup();
}

void CVNVideo::configureSource() {
  UI_CHECK_MAIN_THREAD();
  // With no URL, or a null result from the factory, player_ stays null, so readyToPlay_ never
  // becomes true and play always returns early.
  if (!sourceUrl_) return;
  player_ = media::SharedLoopingVideoPlayerFactory()->makePlayer(*sourceUrl_);
  if (!player_) return;
  player_->setMuted(true);
  // A weak capture stops the status callback from keeping the view alive; a status change after
  // the view is gone is ignored.
  std::weak_ptr<CVNVideo> weak = std::static_pointer_cast<CVNVideo>(shared());
  player_->setStatusObserver([weak] {
    if (auto self = weak.lock()) self->configurePlayer();
  });
}

void CVNVideo::configurePlayer() {
  UI_CHECK_MAIN_THREAD();
  // Recomputed on every status change, so a later non-ready status clears it, but a playing video
  // is not paused here and playing_ stays set.
  readyToPlay_ = player_ && player_->status() == media::PlayerStatus::kReadyToPlay;
  if (readyToPlay_) play();
}

void CVNVideo::play() {
  UI_CHECK_MAIN_THREAD();
  // The playing_ test stops repeated calls from calling the player's play more than once.
  if (playing_ || !onScreen_ || !readyToPlay_ || !player_) return;
  playing_ = true;
  player_->play();
}

void CVNVideo::onScreenPlay() {
  UI_CHECK_MAIN_THREAD();
  onScreen_ = true;
  play();
}

void CVNVideo::offScreenPause() {
  UI_CHECK_MAIN_THREAD();
  // Only a started video gets a pause call; onScreen_ is cleared either way, so a later ready
  // status does not start playback.
  if (playing_) {
    playing_ = false;
    if (player_) player_->pause();
  }
  onScreen_ = false;
}

void CVNVideo::checkAVAudioSession() {
  media::AudioSession& session = media::AudioSession::Shared();
  // A failure leaves the session as it was; the video is muted anyway.
  if (session.CategoryOptions() == 0) session.SetCategory(media::AudioSessionCategory::kAmbient);
}

void CVNVideo::cleanup() {
  UI_CHECK_MAIN_THREAD();
  // After this player_ is null, and the null tests in play and offScreenPause keep later calls
  // harmless.
  player_.reset();
}

void CVNVideo::applicationDidEnterBackground(const foundation::Notification&) { offScreenPause(); }

void CVNVideo::describe(foundation::Dictionary& entry) {
  // An absent URL is written as an empty Value, not left out.
  entry.set("url", sourceUrl_ ? foundation::Value(*sourceUrl_) : foundation::Value());
  entry.set("readyToPlay", readyToPlay_);
  entry.set("onScreen", onScreen_);
  entry.set("playing", playing_);
}

}  // namespace cvn
