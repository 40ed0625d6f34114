// The inline video's state table on a fake player, the audio session rule,
// teardown, and the blank default player.
#include <gtest/gtest.h>

#include "chat/views/video.h"
#include "platform/media/audio_session.h"
#include "platform/media/looping_video_player.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using media::PlayerStatus;

// Drives CVNVideo against a fake looping player installed through the shared factory. It checks
// how on-screen and off-screen calls, player status and the background notification combine into
// play and pause calls on the player. Each fixture resets the shared audio session and installs
// the fake factory, and undoes both afterwards, because both are process-wide. Further tests cover
// the muted player for the URL, an unparsable URL, the ambient audio rule, teardown, and the
// built-in player used when no factory is set.
constexpr char kUrl[] = "https://cdn.example/clip.mp4";

class CVNVideoTest : public ChatFixture {
 protected:
  CVNVideoTest() {
    media::AudioSession::Shared().Reset();
    media::SetSharedLoopingVideoPlayerFactory(factory_);
  }
  ~CVNVideoTest() override {
    media::SetSharedLoopingVideoPlayerFactory(nullptr);
    media::AudioSession::Shared().Reset();
  }

  // The fake player created most recently, or null if no video has made one.
  std::shared_ptr<media::FakeLoopingVideoPlayer> LastPlayer() {
    return factory_->players().empty() ? nullptr : factory_->players().back();
  }

  std::shared_ptr<media::FakeLoopingVideoPlayerFactory> factory_ =
      std::make_shared<media::FakeLoopingVideoPlayerFactory>();
};

// Each case replays its letters in order on a fresh video and player. It then checks the video's
// three flags and how many times the player was told to play or pause.
TEST_F(CVNVideoTest, StateTable) {
  // S on screen, O off screen, R ready, F failed status, B background.
  struct Case {
    const char* events;
    bool onScreen;
    bool ready;
    bool playing;
    int plays;
    int pauses;
  };
  const Case cases[] = {
      {"", false, false, false, 0, 0},
      {"SR", true, true, true, 1, 0},     // play before ready starts once ready
      {"RS", true, true, true, 1, 0},     // play after ready
      {"SOR", false, true, false, 0, 0},  // pause before ready: ready later does not start
      {"RSS", true, true, true, 1, 0},    // two plays tell the player once
      {"RSB", false, true, false, 1, 1},  // background pauses and marks off screen
      {"RSBS", true, true, true, 2, 1},   // only the next on-screen mark resumes
      {"RSF", true, false, true, 1, 0},   // a failing status does not pause
      {"RSFO", false, false, false, 1, 1},
      {"RSFS", true, false, true, 1, 0},
      {"O", false, false, false, 0, 0},
      {"RSOS", true, true, true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    auto video = CVNVideo::initWithFrame({0, 0, 160, 90}, kUrl);
    auto player = LastPlayer();
    ASSERT_TRUE(player);
    for (const char* e = c.events; *e; ++e) {
      switch (*e) {
        case 'S': video->onScreenPlay(); break;
        case 'O': video->offScreenPause(); break;
        case 'R': player->setStatus(PlayerStatus::kReadyToPlay); break;
        case 'F': player->setStatus(PlayerStatus::kFailed); break;
        case 'B': foundation::NotificationCenter::Default().post(foundation::kApplicationDidEnterBackground); break;
      }
    }
    EXPECT_EQ(video->isOnScreen(), c.onScreen);
    EXPECT_EQ(video->isReadyToPlay(), c.ready);
    EXPECT_EQ(video->isPlaying(), c.playing);
    EXPECT_EQ(player->plays(), c.plays);
    EXPECT_EQ(player->pauses(), c.pauses);
  }
}

TEST_F(CVNVideoTest, AMutedPlayerOfTheUrl) {
  auto video = CVNVideo::initWithFrame({0, 0, 160, 90}, kUrl);
  EXPECT_EQ(video->frame(), (graphics::Rect{0, 0, 160, 90}));
  ASSERT_EQ(factory_->players().size(), 1u);
  EXPECT_EQ(LastPlayer()->url(), kUrl);
  EXPECT_TRUE(LastPlayer()->isMuted());
  EXPECT_EQ(video->sourceUrl(), std::string(kUrl));
}

// A space makes the URL fail to parse, so no player is made and each later call does nothing.
TEST_F(CVNVideoTest, AnUnparsableUrlMakesNoPlayerAndNeverPlays) {
  auto video = CVNVideo::initWithFrame({0, 0, 160, 90}, "https://cdn.example/a clip.mp4");
  EXPECT_TRUE(factory_->players().empty());
  EXPECT_EQ(video->player(), nullptr);
  video->onScreenPlay();
  video->configurePlayer();
  EXPECT_FALSE(video->isReadyToPlay());
  EXPECT_FALSE(video->isPlaying());
  video->offScreenPause();
}

// The video sets the shared session to ambient only when it has no options. A session already set
// up with options keeps its category. An injected fault on the change leaves the reset default,
// and the player is still created.
TEST_F(CVNVideoTest, TheAudioSessionGoesAmbientOnlyWithoutOptions) {
  media::AudioSession& session = media::AudioSession::Shared();
  auto first = CVNVideo::initWithFrame({0, 0, 10, 10}, kUrl);
  EXPECT_EQ(session.Category(), media::AudioSessionCategory::kAmbient);
  EXPECT_EQ(session.CategoryOptions(), 0u);

  session.Reset();
  session.SetCategory(media::AudioSessionCategory::kPlayAndRecord);
  session.AddCategoryOptions(media::kAudioSessionCategoryOptionAllowBluetooth);
  auto second = CVNVideo::initWithFrame({0, 0, 10, 10}, kUrl);
  EXPECT_EQ(session.Category(), media::AudioSessionCategory::kPlayAndRecord);

  // A failing category change is ignored.
  session.Reset();
  session.SetFaults({.category = true});
  auto third = CVNVideo::initWithFrame({0, 0, 10, 10}, kUrl);
  EXPECT_EQ(session.Category(), media::AudioSessionCategory::kSoloAmbient);
  EXPECT_TRUE(third->player());
}

// Dropping the last reference pauses the player once and removes the status observer, so later
// status changes and background posts leave the counts as they were.
TEST_F(CVNVideoTest, NothingRunsAfterTeardown) {
  auto video = CVNVideo::initWithFrame({0, 0, 160, 90}, kUrl);
  auto player = LastPlayer();
  player->setStatus(PlayerStatus::kReadyToPlay);
  video->onScreenPlay();
  ASSERT_TRUE(player->isPlaying());
  video.reset();
  // Paused on the way out, the status no longer observed.
  EXPECT_FALSE(player->isPlaying());
  EXPECT_EQ(player->pauses(), 1);
  EXPECT_FALSE(player->hasStatusObserver());
  player->setStatus(PlayerStatus::kReadyToPlay);
  foundation::NotificationCenter::Default().post(foundation::kApplicationDidEnterBackground);
  EXPECT_EQ(player->plays(), 1);
  EXPECT_EQ(player->pauses(), 1);
}

// With no factory set, the built-in player is used. It becomes ready only once pending main-thread
// work runs, and a play requested before that starts then.
TEST_F(CVNVideoTest, TheBlankDefaultPlayerIsReadyOnTheNextMainTurn) {
  media::SetSharedLoopingVideoPlayerFactory(nullptr);
  auto video = CVNVideo::initWithFrame({0, 0, 160, 90}, kUrl);
  video->onScreenPlay();
  EXPECT_FALSE(video->isReadyToPlay());
  // One dropped before its turn stays quiet.
  auto dropped = CVNVideo::initWithFrame({0, 0, 160, 90}, kUrl);
  dropped.reset();
  RunPending();
  EXPECT_TRUE(video->isReadyToPlay());
  EXPECT_TRUE(video->isPlaying());
}

}  // namespace
}  // namespace cvn
