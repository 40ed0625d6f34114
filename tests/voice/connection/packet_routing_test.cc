// What flows through a running media connection: received packets routed by
// synchronisation source, video reports, the priority speakers and the
// attenuation they impose, and a voice server's reflected audio turning a
// remote user's speaking on and off.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/call/transport.h"
#include "modules/rtp_rtcp/source/rtcp_packet/transport_feedback.h"
#include "native/transport/big_endian.h"
#include "native/transport/packets.h"
#include "rtc_base/time_utils.h"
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

using testing::VideoReport;

class PacketRoutingTest : public ConnectionFixture {};

const Bytes kPayload(40, 0x55);

// What reached each of a user's intakes.
struct Reached {
  uint32_t audio;  // counted by the receive counter
  uint16_t deafenedDrops;
  uint64_t video;
  bool operator==(const Reached&) const = default;
};

// The default codecs' types by source of user "a".
uint8_t PayloadType(uint32_t ssrc) {
  return ssrc == 11 ? 101 : ssrc == 12 ? 102 : 120;
}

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
                                       : RtpPacket(c.ssrc, 1, 0, kPayload, {}, PayloadType(c.ssrc));
      const ReceiveTimes times = testing::Now();
      connection->OnPacketReceived(c.type, packet.data(), packet.size(), &times, c.ssrc);
      EXPECT_EQ(Of(*connection->FindRemoteUser("a")), c.reached);
      connection->DestroyUser("a");
    }
  });
}

// WebRTC keeps state for every RTCP sender it hears of: reports go in only
// when every block's sender is a source of a user in the call, or one its
// audio source implies (a viewer without a camera reports from audio + 1)
// with no other user's source between.
// Peers' bandwidth requests are left out and counted.
TEST_F(PacketRoutingTest, RtcpOnlyFromTheSourcesOfUsers) {
  auto report = [](uint32_t sender) {
    return Bytes{0x80, 201, 0, 1, uint8_t(sender >> 24), uint8_t(sender >> 16),
                 uint8_t(sender >> 8), uint8_t(sender)};
  };
  auto compound = [](Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  const Bytes pliFrom12 = {0x81, 206, 0, 2, 0, 0, 0, 12, 0, 0, 3, 0xE9};
  const Bytes pliFrom21 = {0x81, 206, 0, 2, 0, 0, 0, 21, 0, 0, 3, 0xE9};
  const Bytes nackFrom21 = {0x81, 205, 0, 3, 0, 0, 0, 21, 0, 0, 3, 0xE9, 0, 7, 0, 0};
  const Bytes rembFrom10 = {0x8F, 206, 0, 5, 0, 0, 0, 10, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
                            1, 0, 0, 1, 0, 0, 0x03, 0xE9};
  const Bytes tmmbrFrom10 = {0x83, 205, 0, 4, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 3, 0xE9, 0, 0, 4, 1};
  struct Case {
    std::string name;
    Bytes packet;
    bool delivered;
    uint64_t unknownSender;
    uint64_t bandwidthRequests;
  };
  const std::vector<Case> cases = {
      {"audio source", report(10), true, 0, 0},
      {"video source", report(11), true, 0, 0},
      {"retransmission source", report(12), true, 0, 0},
      {"a report and a picture loss", compound(report(10), pliFrom12), true, 0, 0},
      {"a viewer's audio source", report(20), true, 0, 0},
      {"a viewer's picture loss from audio + 1", pliFrom21, true, 0, 0},
      {"a viewer's NACK from audio + 1", nackFrom21, true, 0, 0},
      {"a viewer's audio + 2", report(22), true, 0, 0},
      {"past a viewer's implied sources", report(23), false, 1, 0},
      {"past a user's retransmission source", report(13), false, 1, 0},
      // 32 is 30 + 2, but 31, nearest below, is another user's video: 32
      // is nobody's.
      {"past another user's source nearer below", report(32), false, 1, 0},
      {"nobody's source", report(99), false, 1, 0},
      {"our own source", report(1000), false, 1, 0},
      {"a made-up sender after a real one", compound(report(10), report(0x50000000)), false, 1, 0},
      {"no sender", {0x80, 202, 0, 0}, false, 1, 0},
      {"a report and a REMB", compound(report(10), rembFrom10), true, 0, 1},
      {"a REMB and a TMMBR alone", compound(rembFrom10, tmmbrFrom10), false, 0, 2},
  };
  auto connection = Open("me", 1000);
  OnLoop([&] {
    connection->MergeUsers("a", 10, 11, 12);
    connection->MergeUsers("viewer", 20, 0, 0);
    connection->MergeUsers("listener", 30, 0, 0);
    connection->MergeUsers("camera", 40, 31, 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Connection::ReceiveTally before = connection->GetReceiveTally();
      const ReceiveTimes times = testing::Now();
      connection->OnPacketReceived(kPacketTypeRtcp, c.packet.data(), c.packet.size(), &times,
                                   GetRtcpSenderSsrc(c.packet.data(), c.packet.size()));
      const Connection::ReceiveTally& after = connection->GetReceiveTally();
      EXPECT_EQ(after.delivered - before.delivered, c.delivered ? 1u : 0u);
      EXPECT_EQ(after.dropped - before.dropped, c.delivered ? 0u : 1u);
      EXPECT_EQ(after.rtcpFromUnknownSenders - before.rtcpFromUnknownSenders, c.unknownSender);
      EXPECT_EQ(after.rtcpBandwidthRequests - before.rtcpBandwidthRequests, c.bandwidthRequests);
    }
  });
}

// Second bytes that WebRTC reads as RTCP (payload types 64-95, with or
// without the marker) never reach it as RTP, on any source; the others go
// on where the source's kind negotiated them. Every packet is counted.
TEST_F(PacketRoutingTest, PayloadTypesWebRtcReadsAsRtcpAreDropped) {
  CodecOptions codecs;
  codecs.audioCodecs = std::vector<AudioCodecDescription>(2);
  for (auto [codec, type] : {std::pair{&(*codecs.audioCodecs)[0], 63}, {&(*codecs.audioCodecs)[1], 96}}) {
    codec->payloadType = uint8_t(type);
    codec->name = "opus";
    codec->clockRate = 48000;
    codec->channels = 2;
  }
  codecs.videoCodecs = std::vector<VideoCodecDescription>(1);
  (*codecs.videoCodecs)[0].payloadType = 96;
  (*codecs.videoCodecs)[0].rtxPayloadType = 63;
  (*codecs.videoCodecs)[0].name = "VP8";
  struct Case {
    uint8_t secondByte;
    bool audio, video, rtx;  // delivered on each source
  };
  const std::vector<Case> cases = {
      {63, true, false, true},    {64, false, false, false}, {72, false, false, false},
      {95, false, false, false},  {96, true, true, false},   {192, false, false, false},
      {193, false, false, false},
  };
  auto connection = Open("me", 1000);
  OnLoop([&] {
    connection->ApplyCodecOptions(codecs);
    connection->MergeUsers("a", 10, 11, 12);
    const RemoteUser& user = *connection->FindRemoteUser("a");
    uint64_t given = 0;
    uint64_t delivered = 0;
    uint16_t sequence = 1;
    for (const Case& c : cases) {
      for (auto [ssrc, expected] : {std::pair{10u, c.audio}, {11u, c.video}, {12u, c.rtx}}) {
        SCOPED_TRACE(std::to_string(c.secondByte) + " on " + std::to_string(ssrc));
        // Retransmissions lead with the original's number.
        Bytes payload = {0, uint8_t(sequence)};
        payload.insert(payload.end(), kPayload.begin(), kPayload.end());
        Bytes packet = RtpPacket(ssrc, sequence++, 0, payload);
        packet[1] = c.secondByte;
        const auto before = connection->GetReceiveTally();
        const ReceiveTimes times = testing::Now();
        connection->OnPacketReceived(kPacketTypeRtp, packet.data(), packet.size(), &times, ssrc);
        const auto after = connection->GetReceiveTally();
        EXPECT_EQ(after.delivered - before.delivered, expected ? 1u : 0u);
        ++given;
        delivered += expected;
      }
    }
    EXPECT_EQ(connection->GetReceiveTally().delivered, delivered);
    EXPECT_EQ(connection->GetReceiveTally().dropped, given - delivered);
    EXPECT_EQ(user.GetReceiveGuard().GetDropped(ReceiveGuard::kPayloadType), given - delivered);
  });
}

// A participant's video whose numbers and timestamps jump (a broken or
// hostile sender, or a server re-sending with other numbers): WebRTC never
// sees a jump, the picture goes on and comes back whole with the next key
// frame; a sender that truly starts over gets a new receive stream.
TEST_F(PacketRoutingTest, JumpingVideoNeverReachesWebRtcAndRecovers) {
  testing::Vp8Frames vp8;
  ASSERT_TRUE(vp8.Valid());
  auto connection = Open("me", 1000);
  OnLoop([&] { connection->MergeUsers("a", 10, 11, 12); });
  const int64_t start = rtc::TimeMicros();
  auto send = [&](uint16_t sequence, int64_t ticksOff, bool key) {
    const int64_t now = rtc::TimeMicros();
    const Bytes packet =
        vp8.Next(11, sequence, uint32_t(90 * (now - start) / 1000 + ticksOff), key);
    const ReceiveTimes times{now, now};
    OnLoop([&] {
      connection->OnPacketReceived(kPacketTypeRtp, packet.data(), packet.size(), &times, 11);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto decoded = [&] {
    uint32_t frames = 0;
    OnLoop([&] {
      if (auto* stream = connection->FindRemoteUser("a")->GetVideoReceiveStream())
        frames = stream->GetStats().frames_decoded;
    });
    return frames;
  };
  auto waitDecoded = [&](uint32_t count) {
    for (int i = 0; i < 2000 && decoded() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return decoded() >= count;
  };

  uint16_t sequence = 100;
  for (int i = 0; i < 10; ++i)
    send(sequence++, 0, i == 0);
  ASSERT_TRUE(waitDecoded(5));

  constexpr int64_t kHour = 90000LL * 3600;
  for (int i = 0; i < 10; ++i) {
    send(uint16_t(sequence + (i % 2 ? 20000 : -20000)), 0, false);
    send(sequence, i % 2 ? 3 * kHour : -3 * kHour, i % 3 == 0);
  }
  for (int i = 0; i < 10; ++i)
    send(sequence++, 0, i == 5);
  const uint32_t beforeRestart = decoded();
  EXPECT_TRUE(waitDecoded(12)) << decoded();
  EXPECT_EQ(connection->GetReceiveTally().dropped, 20u);
  const ReceiveGuard& guard = connection->FindRemoteUser("a")->GetReceiveGuard();
  EXPECT_EQ(guard.GetRestarts(), 0u);

  // Starting over with a key frame and nothing but delta frames after it:
  // the run that makes the new stream is handed to it, key frame first, so
  // it decodes them all.
  sequence = 50000;
  for (int i = 0; i < ReceiveGuard::kRestartRun + 10; ++i)
    send(sequence++, kHour, i == 0);
  EXPECT_EQ(guard.GetRestarts(), 1u);
  EXPECT_TRUE(waitDecoded(ReceiveGuard::kRestartRun + 10))
      << decoded() << "; before the restart: " << beforeRestart;
}

// After a network hold whose packets were lost, the frames that follow
// refer to frames that never came and the sender no longer keeps: only a
// key frame helps. WebRTC asks for one 3 s after its last decodable frame
// and then every 3 s; the remote user asks once video that decodes to
// nothing has flowed for a second, and again until a frame comes.
TEST_F(PacketRoutingTest, VideoStalledAfterAHoldAsksForAKeyFrame) {
  testing::Vp8Frames vp8;
  ASSERT_TRUE(vp8.Valid());
  auto connection = Open("me", 1000);
  OnLoop([&] { connection->MergeUsers("a", 10, 11, 12); });
  const int64_t start = rtc::TimeMicros();
  uint16_t sequence = 100;
  auto send = [&](bool key) {
    const int64_t now = rtc::TimeMicros();
    const Bytes packet = vp8.Next(11, sequence++, uint32_t(90 * (now - start) / 1000), key);
    const ReceiveTimes times{now, now};
    OnLoop([&] {
      connection->OnPacketReceived(kPacketTypeRtp, packet.data(), packet.size(), &times, 11);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  };
  auto stats = [&] {
    webrtc::VideoReceiveStreamInterface::Stats stats;
    OnLoop([&] {
      stats = connection->FindRemoteUser("a")->GetVideoReceiveStream()->GetStats();
    });
    return stats;
  };
  for (int i = 0; i < 15; ++i)
    send(i == 0);
  for (int i = 0; i < 500 && stats().frames_decoded < 15; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stats().frames_decoded, 15u);
  const uint32_t asked = stats().rtcp_packet_type_counts.pli_packets;

  // A second's hold whose frames were lost; then delta frames for 1.7 s,
  // short of WebRTC's own 3 s.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int i = 0; i < 30; ++i)
    vp8.Next(11, sequence++, 0, false);
  const int64_t resumed = rtc::TimeMicros();
  while (rtc::TimeMicros() - resumed < 1'700'000 && stats().rtcp_packet_type_counts.pli_packets == asked)
    send(false);
  EXPECT_GT(stats().rtcp_packet_type_counts.pli_packets, asked);
  // The sender answers; video comes back.
  const uint32_t decoded = stats().frames_decoded;
  for (int i = 0; i < 10; ++i)
    send(i == 0);
  for (int i = 0; i < 500 && stats().frames_decoded < decoded + 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(stats().frames_decoded, decoded + 10);
}

// The video callback learns every user at once, local first; later reports
// follow each stream; an empty stream id reports ssrc 0.
// WebRTC forgets a packet it asked for after its tenth request (about a
// second) and then times the frame by it: a frame that completes a second
// late with a timestamp that barely moved bends WebRTC's timing filter to
// a slope near zero, and a key frame some seconds of ticks lower is then
// put hours back. Whatever the filter makes of it, the clock it reads
// starts far enough back that no such frame lands before its zero.
TEST_F(PacketRoutingTest, FramesCompletedAfterTheirRequestsExpireNeverAbort) {
  testing::Vp8Frames vp8;
  ASSERT_TRUE(vp8.Valid());
  struct Shape {
    int64_t bentTicks;     // the late frame's timestamp past the first
    int64_t pauseMs;       // before its missing packet comes
    int64_t keyBehindMs;   // the key frame, behind where arrival puts it
  };
  const std::vector<Shape> shapes = {
      {3, 1200, 1500}, {12, 1100, 1900}, {1, 1300, 1000}, {30, 1250, 1800}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.bentTicks);
    auto connection = Open("me", 1000);
    OnLoop([&] { connection->MergeUsers("a", 10, 11, 12); });
    const int64_t start = rtc::TimeMicros();
    const uint32_t base = 0x10000000;
    auto deliver = [&](const Bytes& packet) {
      const int64_t now = rtc::TimeMicros();
      const ReceiveTimes times{now, now};
      OnLoop([&] {
        connection->OnPacketReceived(kPacketTypeRtp, packet.data(), packet.size(), &times, 11);
      });
    };
    auto expected = [&] { return uint32_t(base + 90 * (rtc::TimeMicros() - start) / 1000); };
    deliver(vp8.Next(11, 1, base, true));
    auto [first, second] = vp8.NextInTwo(11, 2, uint32_t(base + shape.bentTicks), false);
    deliver(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(shape.pauseMs));
    deliver(first);
    deliver(vp8.Next(11, 4, uint32_t(expected() - 90 * shape.keyBehindMs), true));
    // Ordinary video goes on and is decoded.
    uint16_t sequence = 5;
    for (int i = 0; i < 30; ++i) {
      deliver(vp8.Next(11, sequence++, expected(), i == 0));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    uint32_t decoded = 0;
    for (int i = 0; i < 500 && decoded < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      OnLoop([&] {
        if (auto* stream = connection->FindRemoteUser("a")->GetVideoReceiveStream())
          decoded = stream->GetStats().frames_decoded;
      });
    }
    EXPECT_GE(decoded, 10u);
    Close(connection);
  }
}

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
  std::vector<SpeakingReport>& reports = RecordSpeaking(*connection);
  RemoteUser* user = nullptr;
  OnLoop([&] {
    connection->SetSocketClient(first);
    connection->SetSocketClient(client);
    connection->MergeUsers("u2", 5678, 0, 0);
    user = connection->FindRemoteUser("u2").get();
  });
  // Waits, bounded, until u2's last report is `report`.
  auto reported = [&](const SpeakingReport& report) {
    for (int i = 0; i < 1000; ++i) {
      bool seen = false;
      OnLoop([&] {
        auto last = std::find_if(reports.rbegin(), reports.rend(), [](const SpeakingReport& r) {
          return std::get<0>(r) == "u2";
        });
        seen = last != reports.rend() && *last == report;
      });
      if (seen)
        return true;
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

// A participant whose transport feedback the send side follows leaves the
// call while its client still runs: it holds nothing from then on, so the
// reports of the others about our streams reach the call again at once,
// not only once it has named nothing of our sending for a while.
TEST_F(PacketRoutingTest, AHolderWhoLeavesTheCallHoldsNothing) {
  KeyedVoiceServer server;
  ASSERT_TRUE(server.Start());
  std::shared_ptr<SocketClient> client = server.Connect(loop_, 1000);
  ASSERT_TRUE(client);
  auto connection = Open("me", 1000);
  // A receiver report of `sender` about our audio.
  auto report = [](uint32_t sender) {
    Bytes rr(32, 0);
    rr[0] = 0x81;
    rr[1] = 201;
    rr[3] = 7;
    WriteBe32(rr.data() + 4, sender);
    WriteBe32(rr.data() + 8, 1000);
    return rr;
  };
  OnLoop([&] {
    connection->SetSocketClient(client);
    connection->MergeUsers("a", 10, 0, 0);
    connection->MergeUsers("b", 20, 0, 0);
    const Bytes video = RtpPacket(1001, 1, 0, kPayload, {}, 101);
    webrtc::PacketOptions options;
    options.packet_id = 5;
    ASSERT_TRUE(connection->GetTransport()->SendRtp(video.data(), video.size(), options));
    webrtc::rtcp::TransportFeedback feedback;
    feedback.SetSenderSsrc(10);
    feedback.SetMediaSsrc(1001);
    feedback.SetBase(5, webrtc::Timestamp::Millis(1000));
    ASSERT_TRUE(feedback.AddReceivedPacket(5, webrtc::Timestamp::Millis(1000)));
    const rtc::Buffer built = feedback.Build();
    auto receive = [&](const uint8_t* packet, size_t length) {
      const ReceiveTimes times = testing::Now();
      connection->OnPacketReceived(kPacketTypeRtcp, packet, length, &times,
                                   GetRtcpSenderSsrc(packet, length));
    };
    receive(built.data(), built.size());
    ASSERT_EQ(connection->GetFeedbackGate().GetHolder(), 10u);
    const Bytes fromB = report(20);
    receive(fromB.data(), fromB.size());
    const uint64_t leftOut = connection->GetReceiveTally().rtcpReportsLeftOut;
    EXPECT_EQ(leftOut, 1u);

    connection->DestroyUser("a");
    EXPECT_EQ(connection->GetFeedbackGate().GetHolder(), std::nullopt);
    receive(fromB.data(), fromB.size());
    EXPECT_EQ(connection->GetReceiveTally().rtcpReportsLeftOut, leftOut);
    connection->SetSocketClient(nullptr);
    client.reset();
  });
}

}  // namespace
}  // namespace corvane::media
