// What flows through a running media connection: received packets routed by
// synchronisation source, video reports, the priority speakers and the
// attenuation they impose, and a voice server's reflected audio turning a
// remote user's speaking on and off.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/voice/connection/connection_test_util.h"
#include "tests/voice/connection/rtp_test_util.h"
#include "voice/connection/connection.h"

namespace corvane::media {
namespace {

using testing::Bytes;
using testing::ConnectionFixture;
using testing::KeyedVoiceServer;
using testing::OpusTone;
using testing::RtpPacket;
using testing::SpeakingReport;

using VideoReport = std::tuple<std::string, uint32_t, std::string>;

class PacketRoutingTest : public ConnectionFixture {};

const Bytes kPayload(40, 0x55);

// What reached each of a user's intakes.
struct Reached {
  uint32_t audio;  // counted by the receive counter
  uint16_t deafenedDrops;
  uint64_t video;
  bool operator==(const Reached&) const = default;
};

Reached Of(const RemoteUser& user) {
  return {user.GetReceiveCounter().GetReceived(), user.GetDeafenedDropCount(),
          user.GetVideoPacketCount()};
}

TEST_F(PacketRoutingTest, RoutingTable) {
  struct Case {
    std::string name;
    int type;
    uint32_t ssrc;
    bool deafened;
    Reached reached;  // by user "a" (10, 11, 12), from nothing
  };
  const std::vector<Case> cases = {
      {"audio", 1, 10, false, {1, 0, 0}},
      {"video", 1, 11, false, {0, 0, 1}},
      {"retransmission", 1, 12, false, {0, 0, 1}},
      {"unknown source", 1, 99, false, {0, 0, 0}},
      {"own audio source", 1, 1000, false, {0, 0, 0}},
      {"own video source", 1, 1001, false, {0, 0, 0}},
      {"RTCP", 2, 10, false, {0, 0, 0}},
      {"RTCP from anyone", 2, 99, false, {0, 0, 0}},
      {"type 3", 3, 10, false, {0, 0, 0}},
      {"deafened audio is counted and dropped", 1, 10, true, {0, 1, 0}},
      {"deafened video is delivered", 1, 11, true, {0, 0, 1}},
  };
  auto connection = Open("me", 1000);
  OnLoop([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      connection->MergeUsers("a", 10, 11, 12);
      connection->GetLocalUser()->SetSelfDeafen(c.deafened);
      const Bytes packet = c.type == 2 ? Bytes{0x80, 201, 0, 1, 0, 0, 0, 10}
                                       : RtpPacket(c.ssrc, 1, 0, kPayload);
      const ReceiveTimes times = testing::Now();
      connection->OnPacketReceived(c.type, packet.data(), packet.size(), &times, c.ssrc);
      EXPECT_EQ(Of(*connection->FindRemoteUser("a")), c.reached);
      connection->DestroyUser("a");
    }
  });
}

// The video callback learns every user at once, local first; later reports
// follow each stream; an empty stream id reports ssrc 0.
TEST_F(PacketRoutingTest, VideoCallbackReports) {
  auto connection = Open("me", 1000);
  std::vector<VideoReport> reports;
  auto record = [&reports](const std::string& userId, uint32_t ssrc, const std::string& id) {
    reports.emplace_back(userId, ssrc, id);
  };
  OnLoop([&] {
    connection->SetVideoCallback(record);
    EXPECT_EQ(reports, std::vector<VideoReport>({{"me", 0, ""}}));

    connection->MergeUsers("a", 10, 11, 12);
    connection->MergeUsers("b", 20, 0, 0);
    const std::string aId = connection->FindRemoteUser("a")->GetVideoStreamId();
    EXPECT_EQ(reports.back(), VideoReport("a", 11, aId));

    reports.clear();
    connection->SetVideoCallback(record);
    EXPECT_EQ(reports,
              std::vector<VideoReport>({{"me", 0, ""}, {"a", 11, aId}, {"b", 0, ""}}));

    reports.clear();
    connection->NotifyVideo("x", 5, "");
    EXPECT_EQ(reports, std::vector<VideoReport>({{"x", 0, ""}}));

    // Cleared: nothing is reported, nothing queued for the next.
    reports.clear();
    connection->SetVideoCallback({});
    connection->DestroyUser("a");
    EXPECT_TRUE(reports.empty());
  });
}

// Priority speakers: a change attenuates everyone else, the same state
// twice sets nothing, a remote speaker bit ducks nobody, and a speaker's
// user leaving brings everyone back.
TEST_F(PacketRoutingTest, PriorityTable) {
  auto connection = Open("me", 1000);
  OnLoop([&] {
    Connection& c = *connection;
    c.MergeUsers("a", 10, 0, 0);
    c.MergeUsers("b", 20, 0, 0);
    RemoteUser* a = c.FindRemoteUser("a").get();
    RemoteUser* b = c.FindRemoteUser("b").get();
    auto attenuations = [&] { return std::vector<float>{a->GetAttenuation(), b->GetAttenuation()}; };
    using F = std::vector<float>;

    // The local user's priority ducks every remote user, and back.
    c.SetPrioritySpeaking(1000, true);
    EXPECT_EQ(attenuations(), F({0.1f, 0.1f}));
    a->SetAttenuation(0.5f);
    c.SetPrioritySpeaking(1000, true);
    EXPECT_EQ(attenuations(), F({0.5f, 0.1f}));
    c.SetPrioritySpeaking(1000, false);
    EXPECT_EQ(attenuations(), F({1.0f, 1.0f}));
    c.SetPrioritySpeaking(1000, false);
    EXPECT_FALSE(c.IsPrioritySpeaker(1000));

    // A peer claiming priority keeps its flag but ducks nobody.
    const Bytes claim = RtpPacket(10, 1, 0, kPayload, {0xBE, 0xDE, 0, 1, 0x90, 0x01, 0, 0});
    const ReceiveTimes times = testing::Now();
    c.OnPacketReceived(1, claim.data(), claim.size(), &times, 10);
    EXPECT_TRUE(a->IsPrioritySpeaking());
    EXPECT_FALSE(c.IsPrioritySpeaker(10));
    EXPECT_EQ(attenuations(), F({1.0f, 1.0f}));

    // A source in the set whose user leaves: nobody stays ducked.
    c.SetPrioritySpeaking(10, true);
    EXPECT_EQ(attenuations(), F({1.0f, 0.1f}));
    c.DestroyUser("a");
    EXPECT_FALSE(c.IsPrioritySpeaker(10));
    EXPECT_EQ(b->GetAttenuation(), 1.0f);
  });
}

// A second client replaces the first: packets of the first are no longer
// routed; the voice server reflects the second's audio under 5678 to "u2",
// who speaks, then stops after a silence frame.
TEST_F(PacketRoutingTest, ReflectedAudioSpeaksThroughTheVoiceServer) {
  KeyedVoiceServer server(5678);
  ASSERT_TRUE(server.Start());
  std::shared_ptr<SocketClient> first = server.Connect(loop_, 1000);
  std::shared_ptr<SocketClient> client = server.Connect(loop_, 1000);
  ASSERT_TRUE(first && client);

  auto connection = Open("me", 1000);
  std::mutex mutex;
  std::vector<SpeakingReport> reports;
  RemoteUser* user = nullptr;
  OnLoop([&] {
    connection->SetSocketClient(first);
    connection->SetSocketClient(client);
    connection->MergeUsers("u2", 5678, 0, 0);
    user = connection->FindRemoteUser("u2").get();
    connection->SetSpeakingCallback(
        [&](const std::string& userId, SpeakingFlags flags, bool priority) {
          std::lock_guard<std::mutex> lock(mutex);
          if (userId == "u2")
            reports.emplace_back(userId, flags, priority);
        });
  });
  auto reported = [&](const SpeakingReport& report) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reports.empty() && reports.back() == report)
          return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };

  OpusTone tone;
  ASSERT_TRUE(tone.Valid());
  // The first client's reflections come to a client nobody listens to.
  const Bytes stray = tone.NextPacket(1000);
  first->SendPacket(stray.data(), static_cast<int>(stray.size()));
  for (int i = 0; i < 10; ++i) {
    const Bytes packet = tone.NextPacket(1000);
    ASSERT_TRUE(client->SendPacket(packet.data(), static_cast<int>(packet.size())));
  }
  EXPECT_TRUE(reported({"u2", 1, false}));
  const Bytes silence = tone.SilencePacket(1000);
  ASSERT_TRUE(client->SendPacket(silence.data(), static_cast<int>(silence.size())));
  EXPECT_TRUE(reported({"u2", 0, false}));

  uint32_t received = 0;
  OnLoop([&] { received = user->GetReceiveCounter().GetReceived(); });
  EXPECT_EQ(received, 11u);  // not the stray packet

  OnLoop([&] {
    connection->SetSocketClient(nullptr);
    first.reset();
    client.reset();
  });
}

}  // namespace
}  // namespace corvane::media
