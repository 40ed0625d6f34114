// The user base of a media connection: speaking reports, the idle flush hook,
// ids from the engine's counter and the codec options copy.

#include "voice/connection/user.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/voice/connection/connection_test_util.h"

namespace corvane::media {
namespace {

using testing::ConnectionFixture;
using testing::SpeakingReport;

// A user whose mute the test sets and whose flush hook counts.
class TestUser : public User {
 public:
  TestUser(Connection* connection, std::string userId)
      : User(connection, std::move(userId), 50, 51, 52) {}
  void OnSpeakingStopped() override { ++stopped; }
  void SetMuted(bool muted) { muted_ = muted; }
  int stopped = 0;
};

class TestSource : public AdaptedVideoSource {};

class UserTest : public ConnectionFixture {};

// Same flags twice report once; a muted user can stop but not start; the
// flush hook runs once per fall to 0, only while the engine's option is on.
TEST_F(UserTest, SetSpeakingTable) {
  struct Step {
    bool muted;
    SpeakingFlags flags;
    bool reported;
    bool stopped;  // with the idle flush on
  };
  const Step steps[] = {
      {false, 1, true, false},  {false, 1, false, false}, {false, 5, true, false},
      {false, 0, true, true},   {false, 0, false, false}, {false, 1, true, false},
      {true, 0, true, true},    {true, 1, false, false},  {true, 1, false, false},
      {false, 1, true, false},  {false, 0, true, true},
  };
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flush on" : "flush off");
    auto connection = Open();
    std::vector<SpeakingReport>& reports = RecordSpeaking(*connection);
    OnLoop([&] {
      engine().SetIdleJitterBufferFlush(flush);
      reports.clear();
      TestUser user(connection.get(), "u");
      for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const Step& step = steps[i];
        const size_t before = reports.size();
        const int stoppedBefore = user.stopped;
        user.SetMuted(step.muted);
        user.SetSpeaking(step.flags);
        ASSERT_EQ(reports.size(), before + (step.reported ? 1 : 0));
        if (step.reported) {
          EXPECT_EQ(reports.back(), SpeakingReport("u", step.flags, false));
          EXPECT_EQ(user.GetSpeakingFlags(), step.flags);
        }
        EXPECT_EQ(user.stopped - stoppedBefore, flush && step.stopped ? 1 : 0);
      }
      // Leaving while speaking reports nothing.
      const size_t before = reports.size();
      {
        TestUser speaking(connection.get(), "v");
        speaking.SetSpeaking(1);
      }
      EXPECT_EQ(reports.size(), before + 1);
    });
    Close(connection);
  }
}

// A new speaking callback learns the local user's state at once, also when
// it is silent; an empty one hears nothing. The steps after the first share
// one loop turn: the silent device's own voice activity may report 0 between
// turns.
TEST_F(UserTest, SpeakingCallbackLearnsTheLocalState) {
  auto connection = Open("me");
  std::vector<SpeakingReport>& reports = RecordSpeaking(*connection);
  std::vector<SpeakingReport> later;
  OnLoop([&] {
    EXPECT_EQ(reports, std::vector<SpeakingReport>({{"me", 0, false}}));
    connection->GetLocalUser()->SetSpeaking(1);
    EXPECT_EQ(reports.size(), 2u);
    connection->SetSpeakingCallback(
        [&later](const std::string& userId, SpeakingFlags flags, bool priority) {
          later.emplace_back(userId, flags, priority);
        });
    EXPECT_EQ(later, std::vector<SpeakingReport>({{"me", 1, false}}));
    connection->SetSpeakingCallback({});
    connection->GetLocalUser()->SetSpeaking(0);
    EXPECT_EQ(later.size(), 1u);
  });
}

// Attenuation ids and video stream ids come from one counter.
TEST_F(UserTest, AttenuationAndStreamIdsShareOneCounter) {
  auto connection = Open();
  OnLoop([&] {
    TestUser first(connection.get(), "a");
    const std::string streamId =
        engine().RegisterVideoStream(std::make_shared<TestSource>());
    TestUser second(connection.get(), "b");
    EXPECT_EQ(streamId, std::to_string(first.GetAttenuationId() + 1));
    EXPECT_EQ(second.GetAttenuationId(), first.GetAttenuationId() + 2);
    engine().UnregisterVideoStream(streamId);
  });
}

// The user's copy starts as the connection's; a partial record changes only
// its present members.
TEST_F(UserTest, CodecOptionsMergeOnlyWhatIsPresent) {
  auto connection = Open();
  OnLoop([&] {
    TestUser user(connection.get(), "u");
    const CodecOptions& options = user.GetCodecOptions();
    ASSERT_TRUE(options.audioCodec && options.videoCodec);
    EXPECT_EQ(options.audioCodec->name, "opus");

    user.SetCodecOptions(CodecOptions());
    EXPECT_EQ(user.GetCodecOptions().videoCodec->name, "VP8");

    CodecOptions video;
    VideoCodecDescription h264 = *kDefaultCodecOptions.videoCodec;
    h264.name = "H264";
    video.videoCodec = h264;
    user.SetCodecOptions(video);
    EXPECT_EQ(user.GetCodecOptions().videoCodec->name, "H264");
    EXPECT_EQ(user.GetCodecOptions().audioCodec->name, "opus");
    EXPECT_EQ(connection->GetCodecOptions().videoCodec->name, "VP8");
  });
}

}  // namespace
}  // namespace corvane::media
