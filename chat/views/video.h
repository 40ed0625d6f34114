#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/notification_center.h"
#include "platform/graphics/geometry.h"
#include "platform/media/looping_video_player.h"
#include "platform/ui/view.h"

namespace cvn {

// A muted video looping over a thumbnail. It plays only while it is both
// marked on screen (the message list's autoplay marks it) and ready;
// entering the background pauses it and marks it off screen. No controls,
// nothing reported. Main thread.
//
//   state             onScreen  ready  playing   event -> next
//   loading, hidden   no        no     no        onScreenPlay -> loading, visible; ready -> ready, hidden
//   loading, visible  yes       no     no        ready -> playing; offScreenPause -> loading, hidden
//   ready, hidden     no        yes    no        onScreenPlay -> playing
//   playing           yes       yes    yes       offScreenPause or background -> ready, hidden
// A status other than ready clears `ready` without pausing a playing video.
// A string that is no URL makes no player: never ready, the image under it
// stays.
class CVNVideo : public ui::View {
 public:
  std::string className() const override { return "CVNVideo"; }

  // `initWithFrame:WithUrl:`: the player is made (muted, looping), the
  // audio session checked and the background notification observed.
  static std::shared_ptr<CVNVideo> initWithFrame(const graphics::Rect& frame, std::string_view url);
  // Stops observing the notification, pauses, stops observing the status,
  // then drops the player.
  ~CVNVideo() override;

  // The row holding the view became visible / left the screen.
  void onScreenPlay();
  void offScreenPause();

  // Steps (public as the list and tests drive them).
  // Plays when on screen and ready and not playing yet.
  void play();
  // The player's status changed.
  void configurePlayer();
  void configureSource();
  // An audio session without category options goes ambient, so a muted
  // video never stops other audio.
  void checkAVAudioSession();
  void cleanup();
  void applicationDidEnterBackground(const foundation::Notification& notification);

  const std::optional<std::string>& sourceUrl() const { return sourceUrl_; }
  bool isPlaying() const { return playing_; }
  bool isOnScreen() const { return onScreen_; }
  bool isReadyToPlay() const { return readyToPlay_; }
  const std::shared_ptr<media::LoopingVideoPlayer>& player() const { return player_; }

  void describe(foundation::Dictionary& entry) override;

 private:
  std::optional<std::string> sourceUrl_;
  // Set when the player was told to play while on screen and ready, and
  // not told to pause since.
  bool playing_ = false;
  bool onScreen_ = false;
  bool readyToPlay_ = false;
  // Null when the URL did not parse, and after cleanup.
  std::shared_ptr<media::LoopingVideoPlayer> player_;
};

}  // namespace cvn
