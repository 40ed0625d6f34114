// The media connection on the worker loop with a real WebRTC call: users,
// the source map, the transport towards the socket client, playout on the
// output device and the order of teardown.

#include "voice/connection/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/voice/connection/connection_test_util.h"
#include "tests/voice/connection/rtp_test_util.h"

namespace corvane::media {
namespace {

using testing::ConnectionFixture;
using testing::KeyedVoiceServer;

class MediaConnectionTest : public ConnectionFixture {};

const std::vector<uint8_t> kRtp = [] {
  std::vector<uint8_t> rtp(12 + 60, 0x33);
  rtp[0] = 0x80, rtp[1] = 120, rtp[8] = 0, rtp[9] = 0, rtp[10] = 0x03, rtp[11] = 0xE8;  // 1000
  return rtp;
}();
const std::vector<uint8_t> kRtcp = {0x80, 201, 0, 1, 0, 0, 0x03, 0xE8};

// Records the sent-packet notices a transport gives.
class NoticeSink {
 public:
  ConnectionTransport::SentPacketSink Sink() {
    return [this](const rtc::SentPacket& sent) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back(sent);
    };
  }
  std::vector<rtc::SentPacket> Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

 private:
  std::mutex mutex_;
  std::vector<rtc::SentPacket> notices_;
};

TEST_F(MediaConnectionTest, BuildsItsCallFromTheEngine) {
  auto connection = Open("me", 1000);
  OnLoop([&] {
    ASSERT_NE(connection->GetCall(), nullptr);
    EXPECT_EQ(&connection->GetCall()->trials(), &engine().GetFieldTrials());
    EXPECT_EQ(connection->GetEngine(), &engine());
    EXPECT_EQ(connection->GetLoop(), engine().GetLoop());
    EXPECT_EQ(connection->GetCallBitRates(), CallBitRates({0, 700000, 10000000}));
    ASSERT_NE(connection->GetLocalUser(), nullptr);
    EXPECT_EQ(connection->GetLocalUser()->GetUserId(), "me");
    EXPECT_EQ(connection->GetLocalUser()->GetVideoSsrc(), 1001u);
    // The local user's sources are never routed.
    EXPECT_EQ(connection->FindUserBySsrc(1000), nullptr);
    EXPECT_EQ(engine().GetConnectionCount(), 1);
  });
}

TEST_F(MediaConnectionTest, UsersTable) {
  auto connection = Open();
  OnLoop([&] {
    Connection& c = *connection;
    c.MergeUsers("a", 10, 11, 12);
    RemoteUser* a = c.FindRemoteUser("a").get();
    ASSERT_NE(a, nullptr);

    // Merged again unchanged: the same object.
    c.MergeUsers("a", 10, 11, 12);
    EXPECT_EQ(c.FindRemoteUser("a").get(), a);

    // Without video: one map entry, 0 never linked.
    c.MergeUsers("b", 20, 0, 0);
    RemoteUser* b = c.FindRemoteUser("b").get();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(c.FindUserBySsrc(20), b);
    EXPECT_EQ(c.FindUserBySsrc(0), nullptr);

    // One changed source: the old sources are unmapped and a fresh user
    // comes after "b".
    c.MergeUsers("a", 10, 11, 13);
    RemoteUser* fresh = c.FindRemoteUser("a").get();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(c.FindUserBySsrc(10), fresh);
    EXPECT_EQ(c.FindUserBySsrc(11), fresh);
    EXPECT_EQ(c.FindUserBySsrc(12), nullptr);
    EXPECT_EQ(c.FindUserBySsrc(13), fresh);
    EXPECT_GT(fresh->GetAttenuationId(), b->GetAttenuationId());

    // Unknown ids change nothing; destroying twice is destroying once.
    EXPECT_FALSE(c.FindRemoteUser("nobody"));
    c.DestroyUser("nobody");
    c.DestroyUser("b");
    EXPECT_FALSE(c.FindRemoteUser("b"));
    EXPECT_EQ(c.FindUserBySsrc(20), nullptr);
    c.DestroyUser("b");
    EXPECT_EQ(c.FindRemoteUser("a").get(), fresh);
    EXPECT_EQ(c.FindUserBySsrc(10), fresh);
  });
}

// A source given to a later user routes to it; destroying the earlier user
// leaves the later one routed.
TEST_F(MediaConnectionTest, SharedSourceStaysWithTheLaterUser) {
  auto connection = Open();
  corvane::testing::LogCapture log;
  OnLoop([&] {
    Connection& c = *connection;
    c.MergeUsers("A", 100, 200, 0);
    c.MergeUsers("B", 100, 0, 0);
    User* b = c.FindRemoteUser("B").get();
    EXPECT_EQ(c.FindUserBySsrc(100), b);
    EXPECT_TRUE(log.Contains("Linking 100 to user B, overriding user A")) << log.Text();

    c.DestroyUser("A");
    EXPECT_TRUE(log.Contains("Unlinking 100 from user A, but owned by B")) << log.Text();
    EXPECT_EQ(c.FindUserBySsrc(100), b);
    EXPECT_EQ(c.FindUserBySsrc(200), nullptr);

    // A was given 100 again and B leaves: 100 goes with B, and A's unlink
    // finds nothing.
    c.MergeUsers("A", 300, 0, 0);
    c.DestroyUser("B");
    EXPECT_EQ(c.FindUserBySsrc(100), nullptr);
    c.UnlinkSsrc(100, c.FindRemoteUser("A").get());
    EXPECT_TRUE(log.Contains("Unlinking 100 from user A, but not linked to anyone"))
        << log.Text();
    c.UnlinkSsrc(0, c.FindRemoteUser("A").get());
    EXPECT_FALSE(log.Contains("Unlinking 0")) << log.Text();
  });
}

// A merged user must not collide with the local user: WebRTC aborts on a
// receive stream for a source the call sends from, or that names 0 as the
// local one. The colliding merge is refused with one warning and an earlier
// user of that id stays.
TEST_F(MediaConnectionTest, MergeOfTheLocalUsersIdOrSourcesIsRefused) {
  struct Case {
    const char* name;
    uint32_t localSsrc;
    const char* id;
    uint32_t audio, video, rtx;
    bool refused;
  };
  const Case cases[] = {
      {"own id and sources", 1000, "me", 1000, 1001, 1002, true},
      {"own id, other sources", 1000, "me", 50, 51, 52, true},
      {"local video source", 1000, "v", 5, 1001, 0, true},
      {"local rtx source", 1000, "v", 5, 6, 1002, true},
      {"local audio source", 1000, "v", 1000, 0, 0, true},
      // The local video source wraps to 0 and retransmission to 1.
      {"wrapped local source, video user", 4294967295u, "v", 5, 6, 7, false},
      {"wrapped local rtx source", 4294967295u, "v", 1, 0, 0, true},
      {"local source 0, video user", 0, "v", 5, 6, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Open("me", c.localSsrc);
    corvane::testing::LogCapture log;
    OnLoop([&] {
      connection->MergeUsers("v", 20, 21, 22);
      connection->MergeUsers(c.id, c.audio, c.video, c.rtx);
      EXPECT_EQ(log.Count("Refused user"), c.refused ? 1u : 0u) << log.Text();
      RemoteUser* v = connection->FindRemoteUser("v").get();
      ASSERT_NE(v, nullptr);
      if (c.refused) {
        EXPECT_FALSE(connection->FindRemoteUser("me"));
        EXPECT_EQ(v->GetAudioSsrc(), 20u);
        EXPECT_EQ(connection->GetRemoteUsers().size(), 1u);
      } else {
        EXPECT_EQ(v->GetAudioSsrc(), c.audio);
        EXPECT_NE(v->GetAudioReceiveStream(), nullptr);
        EXPECT_EQ(v->GetVideoReceiveStream() != nullptr, c.video != 0);
      }
    });
    Close(connection);
  }
}

// WebRTC registers a source once: a user merged with a source another user
// has must get the stream for it, before and after the earlier user leaves,
// and the earlier user's rebuilds must not take it back.
TEST_F(MediaConnectionTest, ReusedSourceReachesTheNewcomer) {
  auto connection = Open();
  testing::OpusTone tone;
  ASSERT_TRUE(tone.Valid());
  OnLoop([&] {
    Connection& c = *connection;
    auto deliver = [&](int packets) {
      for (int i = 0; i < packets; ++i) {
        const testing::Bytes packet = tone.NextPacket(5);
        const ReceiveTimes times = testing::Now();
        c.OnPacketReceived(kPacketTypeRtp, packet.data(), packet.size(), &times, 5);
      }
    };
    auto received = [&](const char* userId) -> int64_t {
      const auto& user = c.FindRemoteUser(userId);
      if (!user || !user->GetAudioReceiveStream())
        return -1;
      return user->GetAudioReceiveStream()->GetStats().payload_bytes_rcvd;
    };
    c.MergeUsers("A", 5, 6, 0);
    c.MergeUsers("B", 5, 0, 0);
    RemoteUser* a = c.FindRemoteUser("A").get();
    // A keeps its video; its audio stream gave way, also across a rebuild.
    EXPECT_EQ(a->GetAudioReceiveStream(), nullptr);
    EXPECT_NE(a->GetVideoReceiveStream(), nullptr);
    c.ApplyCodecOptions({.audioCodecs = kDefaultCodecOptions.audioCodecs});
    EXPECT_EQ(a->GetAudioReceiveStream(), nullptr);

    deliver(10);
    const int64_t before = received("B");
    EXPECT_GT(before, 0);
    c.DestroyUser("A");
    deliver(10);
    EXPECT_GT(received("B"), before);
  });
}

TEST_F(MediaConnectionTest, TransportRefusesWhileDetached) {
  NoticeSink notices;
  ConnectionTransport transport(notices.Sink());
  EXPECT_FALSE(transport.SendRtp(kRtp.data(), kRtp.size(), webrtc::PacketOptions()));
  // RTCP is dropped, not refused: a stream that ends before the connection
  // can send says goodbye to no one, without WebRTC's "Failed to send RTCP
  // BYE".
  EXPECT_TRUE(transport.SendRtcp(kRtcp.data(), kRtcp.size()));
  EXPECT_TRUE(notices.Notices().empty());

  // The connection's own transport, in front of the real call.
  auto connection = Open();
  std::shared_ptr<ConnectionTransport> own;
  OnLoop([&] { own = connection->GetTransport(); });
  EXPECT_FALSE(own->SendRtp(kRtp.data(), kRtp.size(), webrtc::PacketOptions()));
  EXPECT_TRUE(own->SendRtcp(kRtcp.data(), kRtcp.size()));
  OnLoop([&] { own.reset(); });

  // A local user's streams made and ended before the connection could send.
  {
    corvane::testing::LogCapture log(rtc::LS_WARNING);
    auto early = Open("early", 2000);
    OnLoop([&] {
      adm_->recordingCount = 1;
      engine().SetAudioInputDevice("default");
      ASSERT_NE(early->GetLocalUser()->GetAudioStream(), nullptr);
    });
    Close(early);
    EXPECT_FALSE(log.Contains("RTCP BYE")) << log.Text();
  }
}

// Attached to a keyed socket client: the server decrypts both packets; RTP
// gives one notice carrying what the bandwidth estimate needs, RTCP none.
TEST_F(MediaConnectionTest, TransportSendsThroughAKeyedClient) {
  KeyedVoiceServer server;
  ASSERT_TRUE(server.Start());
  std::shared_ptr<SocketClient> client = server.Connect(loop_, 1000);
  ASSERT_TRUE(client);

  NoticeSink notices;
  auto transport = std::make_shared<ConnectionTransport>(notices.Sink());
  OnLoop([&] { transport->SetSocketClient(client); });

  webrtc::PacketOptions options;
  options.packet_id = 4242;
  options.included_in_feedback = true;
  options.included_in_allocation = true;
  EXPECT_TRUE(transport->SendRtp(kRtp.data(), kRtp.size(), options));
  EXPECT_TRUE(transport->SendRtcp(kRtcp.data(), kRtcp.size()));
  ASSERT_TRUE(server.WaitForDecrypted(2));

  auto sent = notices.Notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet_id, 4242);
  EXPECT_GE(sent[0].send_time_ms, 0);
  EXPECT_TRUE(sent[0].info.included_in_feedback);
  EXPECT_TRUE(sent[0].info.included_in_allocation);
  EXPECT_EQ(sent[0].info.packet_size_bytes, kRtp.size());

  // Detached again: refused, no notice.
  OnLoop([&] { transport->SetSocketClient(nullptr); });
  EXPECT_FALSE(transport->SendRtp(kRtp.data(), kRtp.size(), options));
  EXPECT_EQ(notices.Notices().size(), 1u);

  // The connection's transport, whose notices go to the real call.
  auto connection = Open();
  std::shared_ptr<ConnectionTransport> own;
  OnLoop([&] {
    own = connection->GetTransport();
    own->SetSocketClient(client);
  });
  EXPECT_TRUE(own->SendRtp(kRtp.data(), kRtp.size(), options));
  EXPECT_TRUE(server.WaitForDecrypted(3));

  OnLoop([&] {
    own->SetSocketClient(nullptr);
    own.reset();
    transport.reset();
    client.reset();
  });
}

// A sending thread against the worker replacing the client. The worker hands
// over each client and drops its own reference, so a sender's copy that
// ended up the last one would destroy the client off the worker loop (a
// fatal check); run under ThreadSanitizer for the pointer itself.
TEST_F(MediaConnectionTest, SetSocketClientRacesSendRtp) {
  NoticeSink notices;
  std::shared_ptr<ConnectionTransport> transport;
  OnLoop([&] {
    transport = std::make_shared<ConnectionTransport>([](const rtc::SentPacket&) {});
  });
  std::atomic<bool> stop{false};
  std::atomic<int> sends{0};
  std::thread sender([&] {
    while (!stop) {
      transport->SendRtp(kRtp.data(), kRtp.size(), webrtc::PacketOptions());
      transport->SendRtcp(kRtcp.data(), kRtcp.size());
      sends.fetch_add(1);
    }
  });

  std::vector<std::weak_ptr<SocketClient>> clients;
  for (int round = 0; round < 20; ++round) {
    OnLoop([&] {
      auto client = round % 4 == 3 ? nullptr : std::make_shared<SocketClient>(loop_);
      clients.push_back(client);
      transport->SetSocketClient(std::move(client));
    });
    // Let the sender run against this client for a while.
    const int target = sends.load() + 20;
    for (int i = 0; i < 2000 && sends.load() < target; ++i)
      std::this_thread::yield();
  }
  stop = true;
  sender.join();

  // With no send in flight, detaching releases every client, on the loop.
  OnLoop([&] {
    transport->SetSocketClient(nullptr);
    for (const auto& weak : clients)
      EXPECT_TRUE(weak.expired());
    transport.reset();
  });
}

// The engine's output device: a connection starts it when it opens and
// whenever the engine replaces it; without one nothing plays.
TEST_F(MediaConnectionTest, OutputDeviceStartsForOpenConnections) {
  auto count = [&](const std::string& call) {
    const auto calls = adm_->Calls();
    return std::count(calls.begin(), calls.end(), call);
  };

  auto first = Open("me", 1000);
  EXPECT_EQ(count("StartPlayout"), 0);

  // Replacing the device stops the old one: the open connection restarts it.
  OnLoop([&] { engine().SetAudioOutputDevice("default"); });
  EXPECT_EQ(count("StartPlayout"), 1);
  OnLoop([&] { engine().SetAudioOutputDevice("default"); });
  EXPECT_EQ(count("StartPlayout"), 2);

  // A second connection finds it playing; the first one gone, the second
  // alone restarts it (the first is disconnected from the signal).
  auto second = Open("me", 2000);
  EXPECT_EQ(count("StartPlayout"), 2);
  Close(first);
  OnLoop([&] { engine().SetAudioOutputDevice("default"); });
  EXPECT_EQ(count("StartPlayout"), 3);

  // The last connection's end stops playout; a new one starts it on open.
  Close(second);
  EXPECT_EQ(count("StopPlayout"), 3);
  auto third = Open("me", 3000);
  EXPECT_EQ(count("StartPlayout"), 4);
}

// Teardown in order: the engine counts the connection as closed only once its
// users are gone (the users reach the engine until then).
TEST_F(MediaConnectionTest, EngineCountDropsAfterTheUsers) {
  struct Observer : sigslot::has_slots<> {
    void OnDestroyed() {
      usersGone = connection->GetLocalUser() == nullptr && !connection->FindRemoteUser("a") &&
                  !connection->FindRemoteUser("b");
      count = engine->GetConnectionCount();
    }
    Connection* connection = nullptr;
    Engine* engine = nullptr;
    bool usersGone = false;
    int64_t count = -1;
  };
  Observer observer;
  auto connection = Open();
  OnLoop([&] {
    connection->MergeUsers("a", 10, 0, 0);
    connection->MergeUsers("b", 20, 21, 22);
    observer.connection = connection.get();
    observer.engine = &engine();
    // After the engine's slot: the count has dropped by then.
    connection->SignalDestroyed.connect(&observer, &Observer::OnDestroyed);
    EXPECT_EQ(engine().GetConnectionCount(), 1);
  });
  Close(connection);
  EXPECT_TRUE(observer.usersGone);
  EXPECT_EQ(observer.count, 0);
}

}  // namespace
}  // namespace corvane::media
