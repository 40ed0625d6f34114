// "SoundManager" over fake players, and the real MP3 player on the shipped
// tone under a fake clock.
#include "app/modules/sound_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/media/audio_player.h"
#include "platform/media/audio_session.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using bridge::Bridge;
using bridge::ScriptDriver;
using foundation::MakeArray;
using foundation::Value;
using media::FakeAudioPlayer;

constexpr foundation::Duration kLimit = 20s;
const std::filesystem::path kShippedResources = CORVANE_SOURCE_RESOURCES;

class SoundManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A private folder per test, so prepare resolves sound names against files that only this test
    // created.
    char pattern[] = "/tmp/corvane-sound-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "sounds");
    // The files are empty; the fake factory, not the file contents, decides what each name yields.
    // "missing" has no file, so its refusal is based on the file being absent.
    for (const char* name : {"ding", "beep", "broken"}) std::ofstream(root_ / "sounds" / (std::string(name) + ".mp3"));
    // secret.mp3 lies outside "sounds", so the "../secret" case checks that a name leaving the
    // sounds folder is refused even though the file exists.
    std::ofstream(root_ / "secret.mp3");
    foundation::Bundle::Main().setResourceFolder(root_);
    // These are the duration and channel count that the first test expects back from preparing
    // "beep".
    factory_->setSound("beep", 0.5, 1);
    // The reply code is "E" plus the upper-cased domain plus the number:
    // "ENSOSSTATUSERRORDOMAIN1954115647".
    factory_->setFailure("broken", {"NSOSStatusErrorDomain", 1954115647, "The operation couldn't be completed."});
    // The factory, the resource folder and a reset session are all in place before the bridge is
    // created and started.
    media::SetSharedAudioPlayerFactory(factory_);
    media::AudioSession::Shared().Reset();
    bridge_ = Bridge::Create({"", Value(), {"SoundManager"}});
    bridge_->start();
    driver_ = ScriptDriver::Attach(bridge_);
    // The module's method queue, which Drain synchronises on.
    queue_ = bridge_->methodQueueOf("SoundManager");
  }
  void TearDown() override {
    // The bridge is invalidated and awaited first, so no module work is still running when the
    // factory is cleared and the folder is deleted.
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    media::SetSharedAudioPlayerFactory(nullptr);
    media::AudioSession::Shared().Reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(root_, ec);
  }

  // Calls and waits until the module queue has run it.
  void Call(const char* method, Value args) {
    driver_->call("SoundManager", method, std::move(args));
    Drain();
  }
  // Returns the callback id, which Replies and Reply use to pick this call's answers out of the
  // driver's records.
  int64_t CallBack(const char* method, Value args) {
    int64_t id = driver_->callWithCallback("SoundManager", method, std::move(args));
    Drain();
    return id;
  }
  // Running an empty block synchronously on the module queue makes the test wait for the work
  // queued before it.
  void Drain() { queue_->sync([] {}); }
  // The arguments of every reply to `id`, in order.
  std::vector<Value> Replies(int64_t id) {
    std::vector<Value> replies;
    for (const auto& r : driver_->records())
      if (r.kind == ScriptDriver::Record::Kind::kCallback && r.id == id) replies.push_back(r.payload);
    return replies;
  }
  Value Reply(int64_t id) {
    std::vector<Value> replies = Replies(id);
    // Zero replies or a second reply both fail here. When there is none, a null Value is returned,
    // so the caller's comparison fails instead of indexing an empty vector.
    EXPECT_EQ(replies.size(), 1u) << "call " << id;
    return replies.empty() ? Value() : replies[0];
  }
  // Players are listed in the order the fake factory made them; at() throws if player i was never
  // made.
  std::shared_ptr<FakeAudioPlayer> Player(size_t i) { return factory_->players().at(i); }
  // Ends playback on the player's side, then lets the module queue run.
  void Finish(size_t i, bool ok = true) {
    // Passing ok = false simulates an unsuccessful end, which reaches the play callback as
    // [false].
    Player(i)->finish(ok);
    Drain();
  }

  corvane::testing::PlatformLogCapture logs_;
  std::filesystem::path root_;
  std::shared_ptr<media::FakeAudioPlayerFactory> factory_ =
      std::make_shared<media::FakeAudioPlayerFactory>();
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptDriver> driver_;
  std::shared_ptr<foundation::Queue> queue_;
};

TEST_F(SoundManagerTest, PrepareReportsTheSoundOrAnError) {
  // On success the reply is [error, info], with a null error first.
  EXPECT_EQ(Reply(CallBack("prepare", MakeArray({"beep", 1}))),
            *Value::ParseJson(R"([null, {"duration": 0.5, "numberOfChannels": 1}])"));
  // The player's own error, and refusals, keep the earlier player of the key.
  struct Case {
    const char* name;
    const char* code;
    const char* message;
  } cases[] = {
      {"broken", "ENSOSSTATUSERRORDOMAIN1954115647", "The operation couldn't be completed."},
      {"missing", "ECVNSOUNDMANAGER1", "sound not found: missing"},
      {"../secret", "ECVNSOUNDMANAGER1", "sound not found: ../secret"},
      {"sounds/ding", "ECVNSOUNDMANAGER1", "sound not found: sounds/ding"},
      {"..", "ECVNSOUNDMANAGER1", "sound not found: .."},
      {"", "ECVNSOUNDMANAGER1", "sound not found: "},
  };
  // Each refused prepare replies with a one-element array that holds only the error object.
  for (const Case& c : cases) {
    Value reply = Reply(CallBack("prepare", MakeArray({c.name, 1})));
    ASSERT_TRUE(reply.isArray()) << c.name;
    EXPECT_EQ(reply.array()->size(), 1u) << c.name;
    EXPECT_EQ(reply[0]["code"], Value(c.code)) << c.name;
    EXPECT_EQ(reply[0]["message"], Value(c.message)) << c.name;
  }
  // The name is five bytes long, with a NUL byte in the middle; it is refused with the same code
  // as unknown names.
  std::string nul("di\0ng", 5);
  EXPECT_EQ(Reply(CallBack("prepare", MakeArray({Value(nul), 1})))[0]["code"], Value("ECVNSOUNDMANAGER1"));
  // Only the "beep" prepare left a player, and key 1 still maps to it: getCurrentTime answers
  // [time, false] rather than [-1, 0].
  EXPECT_EQ(factory_->players().size(), 1u);
  EXPECT_EQ(Reply(CallBack("getCurrentTime", MakeArray({1})))[1], Value(false));

  // Preparing again under the key drops the first player and silences it.
  Call("play", MakeArray({1}));
  EXPECT_TRUE(Player(0)->isPlaying());
  Reply(CallBack("prepare", MakeArray({"ding", 1})));
  EXPECT_FALSE(Player(0)->isPlaying());
  // Player(1) is the "ding" player that replaced key 1's first one.
  EXPECT_EQ(Player(1)->prepares(), 1);
  int64_t play = CallBack("play", MakeArray({1}));
  EXPECT_EQ(Player(1)->plays(), 1);
  Finish(0);  // a late end of the dropped player reaches nobody
  EXPECT_TRUE(Replies(play).empty());
  Finish(1);
  // A successful end answers the latest play callback with [true].
  EXPECT_EQ(Reply(play), MakeArray({true}));
}

TEST_F(SoundManagerTest, PlaybackControlsAndTheEndOfPlayback) {
  Reply(CallBack("prepare", MakeArray({"ding", 7})));
  auto player = Player(0);

  // No player under the key: nothing happens, no reply but getCurrentTime's.
  int64_t orphan = CallBack("play", MakeArray({8}));
  // With no player under the key, getCurrentTime replies [-1, 0].
  EXPECT_EQ(Reply(CallBack("getCurrentTime", MakeArray({8}))), MakeArray({-1, 0}));
  // A freshly prepared player reports time 0 and not playing.
  EXPECT_EQ(Reply(CallBack("getCurrentTime", MakeArray({7}))), MakeArray({0.0, false}));

  // Pause keeps the time, stop rewinds; neither reports.
  int64_t first = CallBack("play", MakeArray({7}));
  Call("setCurrentTime", MakeArray({7, 0.25}));
  Call("pause", MakeArray({7}));
  EXPECT_EQ(Reply(CallBack("getCurrentTime", MakeArray({7}))), MakeArray({0.25, false}));
  Call("play", MakeArray({7}));
  // The second play resumes from the paused position instead of rewinding.
  EXPECT_EQ(player->currentTime(), 0.25);
  Call("stop", MakeArray({7}));
  EXPECT_EQ(Reply(CallBack("getCurrentTime", MakeArray({7}))), MakeArray({0.0, false}));
  EXPECT_TRUE(Replies(first).empty());

  // Only the latest play's callback is called, once per end.
  int64_t latest = CallBack("play", MakeArray({7}));
  // The end answers only `latest`, with [false] because ok was false. `first` was replaced by the
  // later play.
  Finish(0, false);
  EXPECT_TRUE(Replies(first).empty());
  EXPECT_EQ(Reply(latest), MakeArray({false}));

  // Settings: outside numbers are ignored, loop counts clamped.
  Call("setVolume", MakeArray({7, 0.5}));
  Call("setPan", MakeArray({7, -0.5}));
  Call("setNumberOfLoops", MakeArray({7, 3}));
  Call("setCurrentTime", MakeArray({7, 0.75}));
  // (The script's NaN crosses as null; native callers can still pass one.)
  auto manager = bridge_->moduleAs<CVNSoundManager>("SoundManager");
  queue_->sync([&] {
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
      manager->setVolume(7, bad);
      manager->setPan(7, bad);
      manager->setCurrentTime(7, bad);
      manager->setNumberOfLoops(7, std::nan(""));
    }
  });
  // Every non-finite value was ignored, so the values set through the script remain.
  EXPECT_EQ(player->volume(), 0.5f);
  EXPECT_EQ(player->pan(), -0.5f);
  EXPECT_EQ(player->currentTime(), 0.75);
  EXPECT_EQ(player->numberOfLoops(), 3);
  Call("setNumberOfLoops", MakeArray({7, -5}));
  // -5 is clamped to -1, the value that LoopsAndPauses uses for endless looping on the real
  // player.
  EXPECT_EQ(player->numberOfLoops(), -1);
  Call("setNumberOfLoops", MakeArray({7, 1e300}));
  // 1e300 does not fit an int32, so it is clamped to INT32_MAX.
  EXPECT_EQ(player->numberOfLoops(), INT32_MAX);

  // Release drops the player and the pending callback, also when the end
  // was already on its way to the module's queue.
  int64_t released = CallBack("play", MakeArray({7}));
  // Both steps run in one block on the module queue. The end raised by finish() can only be
  // handled after this block, by which time release(7) has already removed the player.
  queue_->sync([&] {
    player->finish();
    manager->release(7);
  });
  Drain();
  EXPECT_FALSE(player->isPlaying());
  // A further end after the release also reaches no callback.
  Finish(0);
  EXPECT_TRUE(Replies(released).empty());
  CallBack("play", MakeArray({7}));
  // Still 4 plays (the three plays before the release plus `released`): play on a released key
  // does not reach the old player.
  EXPECT_EQ(player->plays(), 4);
  EXPECT_EQ(Reply(CallBack("getCurrentTime", MakeArray({7}))), MakeArray({-1, 0}));
  // The play under key 8, which never had a player, was never answered.
  EXPECT_TRUE(Replies(orphan).empty());
}

TEST_F(SoundManagerTest, SessionCategories) {
  using media::AudioSessionCategory;
  auto& session = media::AudioSession::Shared();
  // enable(true) selects Ambient and activates the session.
  Call("enable", MakeArray({true}));
  EXPECT_EQ(session.Category(), AudioSessionCategory::kAmbient);
  EXPECT_TRUE(session.IsActive());
  // Even with false, the category becomes Playback, and the session is inactive afterwards.
  Call("enableInSilenceMode", MakeArray({false}));
  EXPECT_EQ(session.Category(), AudioSessionCategory::kPlayback);
  EXPECT_FALSE(session.IsActive());
  struct Case {
    const char* name;
    AudioSessionCategory expected;
  } cases[] = {
      {"SoloAmbient", AudioSessionCategory::kSoloAmbient},
      {"playback", AudioSessionCategory::kSoloAmbient},  // names are exact
      {"Record", AudioSessionCategory::kRecord},
      {"PlayAndRecord", AudioSessionCategory::kPlayAndRecord},
      {"AudioProcessing", AudioSessionCategory::kAudioProcessing},
      {"MultiRoute", AudioSessionCategory::kMultiRoute},
      {"Ambient", AudioSessionCategory::kAmbient},
      {"", AudioSessionCategory::kAmbient},
  };
  // Names are matched exactly, and an unknown name keeps the previous category. "playback" stays
  // SoloAmbient, and "" stays Ambient after "Ambient".
  for (const Case& c : cases) {
    Call("setCategory", MakeArray({0, c.name}));
    EXPECT_EQ(session.Category(), c.expected) << c.name;
  }
  // None of the setCategory calls activated the session.
  EXPECT_FALSE(session.IsActive());
}

// The real player on the shipped tone (0.25 s, mono).
class AudioPlayerTest : public ::testing::Test {
 protected:
  // Opens the shipped tone with the real MP3 factory. The finish handler may run on another
  // thread, so it records under mutex_ and wakes WaitForFinishes.
  std::shared_ptr<media::AudioPlayer> Open() {
    media::AudioPlayerError error;
    auto player = factory_->makePlayer(kShippedResources / "sounds" / "tone.mp3", &error);
    EXPECT_TRUE(player) << error.description;
    if (player) {
      player->setFinishHandler([this](bool ok) {
        std::lock_guard lock(mutex_);
        finishes_.push_back(ok);
        cv_.notify_all();
      });
    }
    return player;
  }
  bool WaitForFinishes(size_t count) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than `count` finishes arrive within kLimit.
    return cv_.wait_for(lock, kLimit, [&] { return finishes_.size() >= count; });
  }
  size_t Finishes() {
    std::lock_guard lock(mutex_);
    return finishes_.size();
  }

  // Playback time moves only when the test advances this clock; 100 ms of advance shows up as 0.1
  // s of currentTime.
  foundation::ScopedFakeClock clock_;
  // Records how many frames were written and the peak level of each channel, for checking the pan
  // and the number of frames.
  std::shared_ptr<media::RecordingAudioOutput> output_ = std::make_shared<media::RecordingAudioOutput>();
  std::shared_ptr<media::AudioPlayerFactory> factory_ = media::MakeMp3AudioPlayerFactory(output_);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<bool> finishes_;
};

TEST_F(AudioPlayerTest, PlaysTheShippedToneToItsEndOnce) {
  auto player = Open();
  ASSERT_TRUE(player);
  EXPECT_NEAR(player->duration(), 0.25, 0.002);
  EXPECT_EQ(player->numberOfChannels(), 1u);
  // A pan of -1 should leave channel 1 silent, as checked below.
  player->setPan(-1);
  player->play();
  clock_.advance(100ms);
  EXPECT_NEAR(player->currentTime(), 0.1, 1e-6);
  EXPECT_TRUE(player->isPlaying());
  EXPECT_EQ(Finishes(), 0u);
  // A total of 300 ms passes the 0.25 s end, so exactly one successful finish is expected.
  clock_.advance(200ms);
  ASSERT_TRUE(WaitForFinishes(1));
  EXPECT_EQ(finishes_, std::vector<bool>{true});
  EXPECT_FALSE(player->isPlaying());
  // At the end the player stops and rewinds to 0.
  EXPECT_EQ(player->currentTime(), 0.0);
  // Every frame once, panned hard left.
  EXPECT_EQ(output_->framesWritten(), static_cast<uint64_t>(player->duration() * 44100 + 0.5));
  EXPECT_GT(output_->peak(0), 0.3f);
  EXPECT_EQ(output_->peak(1), 0.0f);
  // More time after the end must not produce a second finish.
  clock_.advance(1s);
  EXPECT_EQ(Finishes(), 1u);
}

TEST_F(AudioPlayerTest, LoopsAndPauses) {
  auto player = Open();
  ASSERT_TRUE(player);
  // -1 loops without end.
  player->setNumberOfLoops(-1);
  player->play();
  // 2 s of playback in 100 ms steps; the position must have wrapped back to 2.0 modulo the
  // duration.
  for (int i = 0; i < 20; ++i) clock_.advance(100ms);
  EXPECT_TRUE(player->isPlaying());
  EXPECT_NEAR(player->currentTime(), std::fmod(2.0, player->duration()), 1e-3);
  player->pause();
  double at = player->currentTime();
  // While paused, advancing the clock leaves the position unchanged.
  clock_.advance(10s);
  EXPECT_EQ(player->currentTime(), at);

  // Two loops play the sound three times, then end.
  player->stop();
  player->setCurrentTime(0);
  player->setNumberOfLoops(2);
  player->play();
  // Three plays of about 0.25 s take about 0.75 s, so no finish at 700 ms and one by 800 ms.
  clock_.advance(700ms);
  EXPECT_EQ(Finishes(), 0u);
  clock_.advance(100ms);
  ASSERT_TRUE(WaitForFinishes(1));
}

TEST_F(AudioPlayerTest, FilesThatAreNoMp3AreRefused) {
  char pattern[] = "/tmp/corvane-notmp3-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path folder = pattern;
  std::ofstream(folder / "text.mp3") << "not a sound at all";
  // A file that is not MP3 data and a file that does not exist both fail at creation, with the
  // error domain "mpg123" and a non-empty description.
  for (auto path : {folder / "text.mp3", folder / "absent.mp3"}) {
    media::AudioPlayerError error;
    EXPECT_FALSE(factory_->makePlayer(path, &error)) << path;
    EXPECT_EQ(error.domain, "mpg123") << path;
    EXPECT_FALSE(error.description.empty()) << path;
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace cvn
