// The voice server's relay mode: peers by IP discovery, per-peer keys and
// nonce ranges, a registration that moves only with the peer's key, what it
// refuses, and the seeded loss and jitter.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "native/encryption/packet_crypter.h"
#include "native/transport/big_endian.h"
#include "native/transport/packets.h"
#include "tests/e2e/opus_payload_check.h"
#include "tests/support/log_capture.h"
#include "tests/tools/voice_server_test_util.h"
#include "tools/voice_server/lib/relay_injector.h"
#include "tools/voice_server/lib/replay.h"
#include "tools/voice_server/lib/voice_server.h"

namespace corvane::tools {
namespace {

using namespace testing;

constexpr int kLite = kEncryptionXSalsa20Poly1305Lite;

Key RelayKeyOf(uint8_t fill) {
  Key key;
  key.fill(fill);
  return key;
}

Bytes RtpNumbered(uint32_t ssrc, uint16_t sequence, Bytes payload) {
  Bytes packet = Rtp(ssrc, std::move(payload));
  SetRtpSequenceNumber(packet.data(), packet.size(), sequence);
  return packet;
}

// A peer of the relay: a UDP client that did IP discovery under its ssrc
// and seals with its own key.
struct RelayClient {
  RelayClient(uint32_t ssrc, const Key& key) : ssrc(ssrc), crypter(kLite, key), opener(kLite, key) {}

  bool Discover(uint16_t port) {
    client.SendTo(port, DiscoveryRequest(ssrc));
    auto answer = client.Receive();
    return answer && IsIpDiscoveryResponse(answer->data(), answer->size());
  }
  void Send(uint16_t port, const Bytes& plain) { client.SendTo(port, Seal(crypter, plain)); }
  // The next datagram, opened; its lite nonce in `nonce`.
  std::optional<Bytes> Receive(uint32_t* nonce = nullptr) {
    auto sealed = client.Receive();
    if (!sealed || sealed->size() < kLiteNonceLength)
      return std::nullopt;
    if (nonce != nullptr) {  // little-endian on the wire
      const uint8_t* n = sealed->data() + sealed->size() - kLiteNonceLength;
      *nonce = n[0] | n[1] << 8 | n[2] << 16 | uint32_t{n[3]} << 24;
    }
    size_t length = sealed->size();
    if (!opener.Decrypt(sealed->data(), &length))
      return std::nullopt;
    sealed->resize(length);
    return sealed;
  }

  uint32_t ssrc;
  Client client{AF_INET};
  PacketCrypter crypter;
  PacketCrypter opener;
};

VoiceServerOptions RelayOptions() {
  VoiceServerOptions options;
  options.relay = true;
  options.mode = EncryptionModeToString(kLite);
  options.durationMs = 60000;
  options.capturePackets = 16;
  // Registrations never age unless a test moves the clock.
  options.clockUs = [] { return int64_t{0}; };
  return options;
}

std::vector<uint8_t> KeyBytes(const Key& key) { return {key.begin(), key.end()}; }

// Two peers with their own keys and a third on the shared key: each gets
// the others' packets sealed with its own key, from nonce ranges of the
// server's own that none of the senders uses; the relay keeps the clear
// payload. Strangers, wrong keys and oversized datagrams are counted and
// go nowhere; pings are echoed for every peer.
TEST(VoiceRelayTest, ResealsForEveryOtherPeer) {
  VoiceServerOptions options = RelayOptions();
  options.key = KeyBytes(RelayKeyOf(0x33));
  options.peerKeys[1] = KeyBytes(RelayKeyOf(0x11));
  options.peerKeys[4] = KeyBytes(RelayKeyOf(0x22));
  VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  RelayClient a(1, RelayKeyOf(0x11)), b(4, RelayKeyOf(0x22)), c(7, RelayKeyOf(0x33));
  for (RelayClient* peer : {&a, &b, &c})
    ASSERT_TRUE(peer->Discover(server.port()));

  const Bytes audio = RtpNumbered(1, 500, {0x78, 0x01, 0x02, 0x03});
  a.Send(server.port(), audio);
  uint32_t nonceB = 0, nonceC = 0;
  EXPECT_EQ(b.Receive(&nonceB), audio);
  EXPECT_EQ(c.Receive(&nonceC), audio);
  EXPECT_GE(nonceB, 0x80000000u);
  EXPECT_GE(nonceC, 0x80000000u);
  EXPECT_NE(nonceB >> 24, nonceC >> 24);

  // Asking again keeps the peer's nonce counter running.
  ASSERT_TRUE(b.Discover(server.port()));
  a.Send(server.port(), audio);
  uint32_t again = 0;
  EXPECT_EQ(b.Receive(&again), audio);
  EXPECT_EQ(again, nonceB + 1);
  EXPECT_EQ(c.Receive(), audio);

  const Bytes rtcp = {0x80, 0xC9, 0, 1, 0, 0, 0, 4};
  b.Send(server.port(), rtcp);
  EXPECT_EQ(a.Receive(), rtcp);
  EXPECT_EQ(c.Receive(), rtcp);

  const Bytes ping = {9, 0, 0, 0, 0, 0, 0, 0};
  c.client.SendTo(server.port(), ping);
  EXPECT_EQ(c.client.Receive(), ping);

  Client stranger(AF_INET);
  PacketCrypter strangersKey(kLite, RelayKeyOf(0x44));
  stranger.SendTo(server.port(), Seal(strangersKey, audio));
  PacketCrypter wrong(kLite, RelayKeyOf(0x22));
  a.client.SendTo(server.port(), Seal(wrong, audio));
  a.client.SendTo(server.port(), Bytes(3000, 0x80));
  ASSERT_TRUE(WaitForReport(server, [](const Json::Value& r) {
    return r["datagramsReceived"].asUInt64() >= 11;
  }));
  const Json::Value report = server.Report();
  EXPECT_EQ(report["relay"]["unknownPeerDrops"].asUInt64(), 1u);
  EXPECT_EQ(report["decryptionFailures"].asUInt64(), 1u);
  EXPECT_EQ(report["oversizedDatagrams"].asUInt64(), 1u);
  EXPECT_EQ(report["relay"]["peers"].size(), 3u);
  const Json::Value& ab = report["relay"]["directions"]["1>4"];
  EXPECT_EQ(ab["rtpForwarded"].asUInt64(), 2u);
  EXPECT_EQ(ab["forwardedBySource"]["1"].asUInt64(), 2u);
  EXPECT_EQ(report["relay"]["directions"]["4>1"]["rtcpForwarded"].asUInt64(), 1u);

  const auto captured = server.CapturedPayloads(1);
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].sequence, 500);
  EXPECT_EQ(captured[0].payloadType, 0x78);
  EXPECT_EQ(captured[0].payload, Bytes({0x78, 0x01, 0x02, 0x03}));
}

// Peers 1 and 4 with keys of 0x11 and 0x22.
VoiceServerOptions TwoKeyedPeers() {
  VoiceServerOptions options = RelayOptions();
  options.peerKeys[1] = KeyBytes(RelayKeyOf(0x11));
  options.peerKeys[4] = KeyBytes(RelayKeyOf(0x22));
  return options;
}

// `member` sends `sent`, which reaches `other`, whose `answer` reaches
// `member` at the address the relay now holds for it.
void ExpectServedAtItsAddress(const VoiceServer& server, RelayClient& member, const Bytes& sent,
                              RelayClient& other, const Bytes& answer) {
  member.Send(server.port(), sent);
  EXPECT_EQ(other.Receive(), sent);
  other.Send(server.port(), answer);
  EXPECT_EQ(member.Receive(), answer);
  EXPECT_EQ(server.Report()["relay"]["peers"][std::to_string(member.ssrc)].asString(),
            "127.0.0.1:" + std::to_string(member.client.LocalPort()));
}

// No two members' sources overlap (a member's are its announced one, + 1
// and + 2): a newcomer at 98 or 99 (its range covers 100) or at 101 or 102
// (100's covers it) beside a member at 100, whichever comes first, with a
// key of its own or the shared one, by a plaintext request or a first
// sealed datagram. A key names its member before it comes: a keyed member
// wins over an unkeyed one either way, and of two keyed the lower (whose
// range covers the other); of two on the shared key, the first. The
// winner's video under its numbers, and its reports, reach the others; the
// other is not served, and its reports go nowhere.
TEST(VoiceRelayTest, NoTwoMembersSourcesOverlap) {
  struct Case {
    uint32_t other;
    bool memberFirst;
    bool memberKeyed;
    bool otherKeyed;
    bool discovery;  // else the other comes with a sealed datagram
  };
  std::vector<Case> cases;
  for (uint32_t other : {98u, 99u, 101u, 102u})
    for (bool memberFirst : {true, false})
      for (bool memberKeyed : {true, false})
        for (bool otherKeyed : {true, false})
          for (bool discovery : {true, false})
            // On one shared key a datagram after the member is the member's
            // own, moving it (RegistrationMovesOnlyWithThePeersKey).
            if (memberKeyed || otherKeyed || discovery || !memberFirst)
              cases.push_back({other, memberFirst, memberKeyed, otherKeyed, discovery});
  auto report = [](uint32_t sender) {
    Bytes rtcp = {0x80, 0xC9, 0, 1, 0, 0, 0, 0};
    WriteBe32(rtcp.data() + 4, sender);
    return rtcp;
  };
  const Bytes ping = {9, 0, 0, 0, 0, 0, 0, 0};
  // Asks and pings: a served request is answered before the ping comes back.
  auto ask = [&](RelayClient& client, uint16_t port) {
    client.client.SendTo(port, DiscoveryRequest(client.ssrc));
    client.client.SendTo(port, ping);
    const std::optional<Bytes> first = client.client.Receive();
    if (first && IsIpDiscoveryResponse(first->data(), first->size())) {
      EXPECT_EQ(client.client.Receive(), ping);
      return true;
    }
    EXPECT_EQ(first, ping);
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.other) + (c.memberFirst ? ", member first" : ", other first") +
                 (c.memberKeyed ? ", member keyed" : ", member on the shared key") +
                 (c.otherKeyed ? ", other keyed" : ", other on the shared key") +
                 (c.discovery ? ", request" : ", datagram"));
    VoiceServerOptions options = RelayOptions();
    options.key = KeyBytes(RelayKeyOf(0x55));
    options.peerKeys[300] = KeyBytes(RelayKeyOf(0x30));
    if (c.memberKeyed)
      options.peerKeys[100] = KeyBytes(RelayKeyOf(0x10));
    if (c.otherKeyed)
      options.peerKeys[c.other] = KeyBytes(RelayKeyOf(0x66));
    VoiceServer server(options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    RelayClient member(100, RelayKeyOf(c.memberKeyed ? 0x10 : 0x55)), receiver(300, RelayKeyOf(0x30)),
        other(c.other, RelayKeyOf(c.otherKeyed ? 0x66 : 0x55));
    ASSERT_TRUE(receiver.Discover(server.port()));
    const bool otherWins = c.otherKeyed ? !c.memberKeyed || c.other < 100 : !c.memberKeyed && !c.memberFirst;
    auto come = [&](bool isMember) {
      if (isMember) {
        EXPECT_EQ(ask(member, server.port()), !otherWins) << "the member answered";
      } else if (c.discovery) {
        EXPECT_EQ(ask(other, server.port()), otherWins) << "the other answered";
      } else {
        other.Send(server.port(), RtpNumbered(c.other, 1, {0x60, 0xEE}));
        if (otherWins) {
          EXPECT_EQ(receiver.Receive(), RtpNumbered(c.other, 1, {0x60, 0xEE}));
        }
      }
    };
    come(c.memberFirst);
    come(!c.memberFirst);
    const Json::Value peers = server.Report()["relay"]["peers"];
    EXPECT_EQ(peers.isMember("100"), !otherWins);
    EXPECT_EQ(peers.isMember(std::to_string(c.other)), otherWins);

    RelayClient& winner = otherWins ? other : member;
    RelayClient& loser = otherWins ? member : other;
    if (!otherWins && c.other > 100) {
      const Bytes video = RtpNumbered(c.other, 7, {0x60, 1, 2, 3});
      member.Send(server.port(), video);
      EXPECT_EQ(receiver.Receive(), video);
    }
    // The first report to arrive tells: the loser's went nowhere. (On one
    // shared key each can seal as the other: that proves nothing.)
    if (c.memberKeyed || c.otherKeyed)
      loser.Send(server.port(), report(loser.ssrc));
    winner.Send(server.port(), report(winner.ssrc));
    EXPECT_EQ(receiver.Receive(), report(winner.ssrc));
  }
}

// A plaintext discovery request naming a member's ssrc from another
// address moves nothing; the member's own datagram from a new port (a
// client that connected again) moves it there.
TEST(VoiceRelayTest, RegistrationMovesOnlyWithThePeersKey) {
  VoiceServer server(TwoKeyedPeers());
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RelayClient a(1, RelayKeyOf(0x11)), b(4, RelayKeyOf(0x22));
  ASSERT_TRUE(a.Discover(server.port()));
  ASSERT_TRUE(b.Discover(server.port()));

  Client impostor(AF_INET);
  impostor.SendTo(server.port(), DiscoveryRequest(1));
  ASSERT_TRUE(impostor.Receive());
  // And a datagram under a's source it cannot seal with a's key.
  PacketCrypter wrong(kLite, RelayKeyOf(0x22));
  const Bytes audio = RtpNumbered(1, 1, {0x78, 1, 2, 3});
  impostor.SendTo(server.port(), Seal(wrong, audio));
  const Bytes report = {0x80, 0xC9, 0, 1, 0, 0, 0, 4};
  b.Send(server.port(), report);
  EXPECT_EQ(a.Receive(), report);
  a.Send(server.port(), audio);
  EXPECT_EQ(b.Receive(), audio);
  EXPECT_EQ(server.Report()["relay"]["peers"]["1"].asString(), "127.0.0.1:" + std::to_string(a.client.LocalPort()));

  // a connects again from a new port: asked, answered, moved by its first
  // datagram, which goes on to b.
  RelayClient again(1, RelayKeyOf(0x11));
  again.crypter.SetNonceCounter(a.crypter.GetNonceCounter());
  ASSERT_TRUE(again.Discover(server.port()));
  const Bytes next = RtpNumbered(1, 2, {0x78, 4, 5, 6});
  ExpectServedAtItsAddress(server, again, next, b, report);
  EXPECT_EQ(server.Report()["relay"]["unknownPeerDrops"].asUInt64(), 1u);
}

// Made-up ssrcs asked for one after another from one address replace each
// other and hand their nonce range back: a member who joins after 130 of
// them is served. Past kMaxRelayPeers the oldest registration nothing
// confirmed gives way to a newcomer; with every place confirmed a request
// gets no answer, so a client that hears one is served.
TEST(VoiceRelayTest, ServesEveryPeerItAnswers) {
  VoiceServerOptions options = TwoKeyedPeers();
  options.key = KeyBytes(RelayKeyOf(0x55));  // the others' shared key
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  options.clockUs = [now] { return now->load(); };
  VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RelayClient a(1, RelayKeyOf(0x11));
  ASSERT_TRUE(a.Discover(server.port()));
  Client squatter(AF_INET);
  for (uint32_t i = 0; i < 130; ++i) {
    squatter.SendTo(server.port(), DiscoveryRequest(1000 + i));
    ASSERT_TRUE(squatter.Receive()) << i;
  }
  RelayClient member(4, RelayKeyOf(0x22));
  ASSERT_TRUE(member.Discover(server.port()));
  const Bytes audio = RtpNumbered(1, 1, {0x78, 1, 2, 3});
  a.Send(server.port(), audio);
  EXPECT_EQ(member.Receive(), audio);
  member.Send(server.port(), Bytes{0x80, 0xC9, 0, 1, 0, 0, 0, 4});
  EXPECT_TRUE(a.Receive());

  // Three peers so far, the squatter's unconfirmed; the rest up to the
  // limit, each confirmed by a report under the shared key.
  std::vector<std::unique_ptr<RelayClient>> others;
  for (uint32_t i = 0; i + 3 < kMaxRelayPeers; ++i) {
    others.push_back(std::make_unique<RelayClient>(5000 + 3 * i, RelayKeyOf(0x55)));
    ASSERT_TRUE(others.back()->Discover(server.port())) << i;
    Bytes report = {0x80, 0xC9, 0, 1, 0, 0, 0, 0};
    WriteBe32(report.data() + 4, others.back()->ssrc);
    others.back()->Send(server.port(), report);
  }
  ASSERT_TRUE(WaitForReport(server, [](const Json::Value& r) {
    return r["packetsDecrypted"].asUInt64() >= kMaxRelayPeers - 1;
  }));
  // Full: once it held its place a while, the squatter's place goes to a
  // newcomer, who confirms.
  now->fetch_add(kUnconfirmedPeerMinHoldMs * int64_t{1000});
  RelayClient late(9000, RelayKeyOf(0x55));
  ASSERT_TRUE(late.Discover(server.port()));
  EXPECT_FALSE(server.Report()["relay"]["peers"].isMember("1129"));
  late.Send(server.port(), Bytes{0x80, 0xC9, 0, 1, 0, 0, 0x23, 0x28});
  ASSERT_TRUE(WaitForReport(server, [](const Json::Value& r) {
    return r["packetsDecrypted"].asUInt64() >= kMaxRelayPeers;
  }));
  // Every place confirmed: one too many is not answered.
  Client refused(AF_INET);
  refused.SendTo(server.port(), DiscoveryRequest(9100));
  const Bytes ping = {9, 0, 0, 0, 0, 0, 0, 0};
  refused.SendTo(server.port(), ping);
  EXPECT_EQ(refused.Receive(), ping);
  EXPECT_EQ(server.Report()["relay"]["peers"].size(), kMaxRelayPeers);
  EXPECT_TRUE(server.Report()["relay"]["peers"].isMember("9000"));
  EXPECT_FALSE(server.Report()["relay"]["peers"].isMember("9100"));
}

// A member that asked, then took longer than kUnconfirmedPeerHoldMs to get
// its key (a session description that came late), was let go: its first
// datagram under its own key, from any of its sources, registers it again
// and is relayed. A datagram no configured key of its source opens is not.
TEST(VoiceRelayTest, AMemberKeyedLateIsServedAgain) {
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  VoiceServerOptions options = TwoKeyedPeers();
  options.clockUs = [now] { return now->load(); };
  VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RelayClient a(1, RelayKeyOf(0x11)), b(4, RelayKeyOf(0x22));
  ASSERT_TRUE(a.Discover(server.port()));
  ASSERT_TRUE(b.Discover(server.port()));
  const Bytes rtcp = {0x80, 0xC9, 0, 1, 0, 0, 0, 1};
  a.Send(server.port(), rtcp);
  ASSERT_EQ(b.Receive(), rtcp);

  now->fetch_add(8'000'000);
  a.Send(server.port(), rtcp);  // b, unconfirmed, goes
  ASSERT_TRUE(WaitForReport(server, [](const Json::Value& r) {
    return r["relay"]["expiredPeers"].asUInt64() == 1;
  }));
  EXPECT_FALSE(server.Report()["relay"]["peers"].isMember("4"));

  // Keyed now: its video (4 + 1) reaches a, and a's report reaches it.
  const Bytes video = RtpNumbered(5, 1, {0x60, 1, 2, 3});
  ExpectServedAtItsAddress(server, b, video, a, rtcp);

  // A source no member's key opens: dropped as before.
  Client stranger(AF_INET);
  PacketCrypter aKey(kLite, RelayKeyOf(0x11));
  stranger.SendTo(server.port(), Seal(aKey, RtpNumbered(7, 1, {0x78, 1})));
  ASSERT_TRUE(WaitForReport(server, [](const Json::Value& r) {
    return r["relay"]["unknownPeerDrops"].asUInt64() == 1;
  }));
  EXPECT_EQ(server.Report()["relay"]["peers"].size(), 2u);
}

// Plaintext requests that nothing follows fill every place a member left:
// they hold it only until kUnconfirmedPeerHoldMs, so a member who
// joins later is served, round after round (more rounds than the relay has
// nonce ranges, so each goes back). A member whose address falls silent for
// kSilentPeerDropMs goes and is sent nothing more; members that confirmed
// and keep sending stay.
TEST(VoiceRelayTest, LetsUnconfirmedAndSilentRegistrationsGo) {
  VoiceServerOptions options = TwoKeyedPeers();
  // A newcomer each round: 7, 10, 13.
  for (uint32_t ssrc : {7, 10, 13})
    options.peerKeys[ssrc] = KeyBytes(RelayKeyOf(0x33));
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  options.clockUs = [now] { return now->load(); };
  VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const Bytes ping = {9, 0, 0, 0, 0, 0, 0, 0};
  const Bytes rtcp = {0x80, 0xC9, 0, 1, 0, 0, 0, 1};
  RelayClient a(1, RelayKeyOf(0x11)), b(4, RelayKeyOf(0x22));
  ASSERT_TRUE(a.Discover(server.port()));
  ASSERT_TRUE(b.Discover(server.port()));
  b.Send(server.port(), Bytes{0x80, 0xC9, 0, 1, 0, 0, 0, 4});
  ASSERT_TRUE(a.Receive());
  a.Send(server.port(), rtcp);
  ASSERT_EQ(b.Receive(), rtcp);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Kept open through the round: a closed one's port may come back to
    // the next, whose request would then replace it.
    std::vector<std::unique_ptr<Client>> squatters;
    const size_t room = kMaxRelayPeers - server.Report()["relay"]["peers"].size();
    for (uint32_t i = 0; i < room; ++i) {
      squatters.push_back(std::make_unique<Client>(AF_INET));
      squatters.back()->SendTo(server.port(), DiscoveryRequest(1000 + 300 * round + 3 * i));
      ASSERT_TRUE(squatters.back()->Receive()) << i;
    }
    // Full: a member asking once they held their places a while takes the
    // place of the oldest unconfirmed registration.
    now->fetch_add(kUnconfirmedPeerMinHoldMs * int64_t{1000});
    RelayClient c(7 + 3 * round, RelayKeyOf(0x33));
    ASSERT_TRUE(c.Discover(server.port()));
    EXPECT_EQ(server.Report()["relay"]["peers"].size(), kMaxRelayPeers);
    EXPECT_TRUE(server.Report()["relay"]["peers"].isMember(std::to_string(c.ssrc)));

    // The squatters' hold runs out, and c's; a and b confirmed and are heard.
    now->fetch_add(kUnconfirmedPeerHoldMs * int64_t{1000});
    for (RelayClient* member : {&a, &b}) {
      member->client.SendTo(server.port(), ping);
      ASSERT_EQ(member->client.Receive(), ping);
    }
    ASSERT_TRUE(c.Discover(server.port()));
    EXPECT_EQ(server.Report()["relay"]["peers"].size(), 3u);
    a.Send(server.port(), rtcp);
    EXPECT_EQ(b.Receive(), rtcp);
    EXPECT_EQ(c.Receive(), rtcp);
    // c leaves without a word: unconfirmed, it goes with the next round's.
  }

  // b falls silent; a keeps pinging.
  now->fetch_add(kSilentPeerDropMs * int64_t{1000} / 2);
  a.client.SendTo(server.port(), ping);
  ASSERT_EQ(a.client.Receive(), ping);
  now->fetch_add(kSilentPeerDropMs * int64_t{1000} / 2);
  a.client.SendTo(server.port(), ping);
  ASSERT_EQ(a.client.Receive(), ping);
  const Json::Value report = server.Report()["relay"];
  EXPECT_TRUE(report["peers"].isMember("1"));
  EXPECT_FALSE(report["peers"].isMember("4"));
  // Each round: one gave way, then the rest of the squatters and c went.
  EXPECT_EQ(report["expiredPeers"].asUInt64(), 3 * (kMaxRelayPeers - 1) + 2);
  // What a sends now goes to nobody; b, back, is a newcomer again.
  a.Send(server.port(), rtcp);
  ASSERT_TRUE(b.Discover(server.port()));
  a.Send(server.port(), rtcp);
  EXPECT_EQ(b.Receive(), rtcp);
  EXPECT_EQ(server.Report()["relay"]["directions"]["1>4"]["rtcpForwarded"].asUInt64(), 5u);
}

// A flood of plaintext requests from ever new addresses: an unconfirmed
// registration gives way to one only after kUnconfirmedPeerMinHoldMs, so a
// joiner answered in the flood still holds its place when its first
// datagram comes. A joiner on the shared key keyed too late for its hold
// (or turned out by the flood) comes back with its first datagram under
// that key, from a source no member owns, and then no request moves it;
// a source a member owns, or one with a key of its own, registers nobody.
// Each let-go is a warning, throttled.
TEST(VoiceRelayTest, AFloodOfRequestsKeepsNoSharedKeyJoinerOut) {
  VoiceServerOptions options = TwoKeyedPeers();
  options.key = KeyBytes(RelayKeyOf(0x55));
  options.peerKeys[7] = KeyBytes(RelayKeyOf(0x44));
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  options.clockUs = [now] { return now->load(); };
  VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  corvane::testing::LogCapture log(rtc::LS_WARNING);
  const Bytes rtcp = {0x80, 0xC9, 0, 1, 0, 0, 0, 1};
  RelayClient a(1, RelayKeyOf(0x11)), b(4, RelayKeyOf(0x22));
  ASSERT_TRUE(a.Discover(server.port()));
  ASSERT_TRUE(b.Discover(server.port()));
  a.Send(server.port(), rtcp);
  ASSERT_EQ(b.Receive(), rtcp);
  b.Send(server.port(), Bytes{0x80, 0xC9, 0, 1, 0, 0, 0, 4});
  ASSERT_TRUE(a.Receive());

  const Bytes ping = {9, 0, 0, 0, 0, 0, 0, 0};
  uint32_t next = 1000;
  // Kept open: a closed one's port may come back to a later one, whose
  // request would then replace it.
  std::vector<std::unique_ptr<Client>> squatters;
  // One round of the flood: `count` requests, each from a new address.
  auto flood = [&](size_t count) {
    size_t answered = 0;
    for (size_t i = 0; i < count; ++i) {
      Client& squatter = *squatters.emplace_back(std::make_unique<Client>(AF_INET));
      squatter.SendTo(server.port(), DiscoveryRequest(next));
      next += 3;
      squatter.SendTo(server.port(), ping);
      answered += squatter.Receive() != ping;
    }
    return answered;
  };
  ASSERT_EQ(flood(kMaxRelayPeers - 2), kMaxRelayPeers - 2);
  // Every place held for less than the minimum: a request takes none. One
  // the shared key may register is answered all the same (the joiner comes
  // in with its first datagram); one for a source keyed on its own is not.
  now->fetch_add(kUnconfirmedPeerMinHoldMs * int64_t{1000} / 2);
  next += 2;  // past the video and retransmission sources of the last one in
  EXPECT_EQ(flood(20), 20u);
  RelayClient joiner(7000, RelayKeyOf(0x55));
  EXPECT_TRUE(joiner.Discover(server.port()));
  EXPECT_EQ(server.Report()["relay"]["peers"].size(), kMaxRelayPeers);
  EXPECT_FALSE(server.Report()["relay"]["peers"].isMember("7000"));
  Client keyedJoiner(AF_INET);
  keyedJoiner.SendTo(server.port(), DiscoveryRequest(7));
  keyedJoiner.SendTo(server.port(), ping);
  EXPECT_EQ(keyedJoiner.Receive(), ping);
  // Past it the flood turns the oldest over, and the joiner gets a place
  // the flood after it cannot take before its own hold.
  now->fetch_add(kUnconfirmedPeerMinHoldMs * int64_t{1000});
  ASSERT_TRUE(joiner.Discover(server.port()));
  EXPECT_EQ(flood(kMaxRelayPeers - 4), kMaxRelayPeers - 4);
  EXPECT_TRUE(server.Report()["relay"]["peers"].isMember("7000"));

  // Keyed after its hold ran out: let go, then back with its first
  // datagram, through every later request.
  now->fetch_add(kUnconfirmedPeerHoldMs * int64_t{1000});
  a.Send(server.port(), rtcp);
  ASSERT_EQ(b.Receive(), rtcp);
  EXPECT_FALSE(server.Report()["relay"]["peers"].isMember("7000"));
  const Bytes audio = RtpNumbered(7000, 1, {0x78, 1, 2, 3});
  ExpectServedAtItsAddress(server, joiner, audio, a, rtcp);
  now->fetch_add(kUnconfirmedPeerHoldMs * int64_t{1000});
  flood(kMaxRelayPeers);
  ExpectServedAtItsAddress(server, joiner, RtpNumbered(7000, 2, {0x78, 4, 5, 6}), a, rtcp);

  // Under the shared key, from elsewhere, a source of a's and one keyed for
  // a member who never came register nobody.
  const size_t drops = server.Report()["relay"]["unknownPeerDrops"].asUInt64();
  PacketCrypter shared(kLite, RelayKeyOf(0x55));
  Client stranger(AF_INET);
  stranger.SendTo(server.port(), Seal(shared, RtpNumbered(3, 1, {0x60, 1})));
  stranger.SendTo(server.port(), Seal(shared, RtpNumbered(7, 1, {0x78, 1})));
  ASSERT_TRUE(WaitForReport(server, [&](const Json::Value& r) {
    return r["relay"]["unknownPeerDrops"].asUInt64() == drops + 2;
  }));
  EXPECT_EQ(server.Report()["relay"]["peers"]["7000"].asString(),
            "127.0.0.1:" + std::to_string(joiner.client.LocalPort()));

  // A hundred let-gos and more: ten warnings, each with the count.
  EXPECT_GT(server.Report()["relay"]["expiredPeers"].asUInt64(), kMaxRelayPeers);
  EXPECT_LE(log.Count("warnings of registrations so far"), 10u);
}

TEST(VoiceRelayTest, RefusesOptionsItCannotServe) {
  struct Case {
    const char* name;
    std::function<void(VoiceServerOptions&)> change;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"peer keys without relay", [](auto& o) { o.relay = false; o.peerKeys[1] = KeyBytes(RelayKeyOf(1)); },
       "per-peer keys need relay mode"},
      {"short peer key", [](auto& o) { o.peerKeys[7] = {1, 2, 3}; },
       "expected 32 byte key for peer 7, received 3 bytes"},
      {"loss above 100", [](auto& o) { o.lossPercent = 100.5; }, "loss must be 0 to 100 percent"},
      {"loss NaN", [](auto& o) { o.lossPercent = std::nan(""); }, "loss must be 0 to 100 percent"},
      {"negative jitter", [](auto& o) { o.jitterMs = -1; }, "jitter must be 0 to 1000 ms"},
      {"huge capture", [](auto& o) { o.capturePackets = kMaxCapturedPackets + 1; },
       "capture at most 65536 packets per source"},
      {"replay without relay", [](auto& o) { o.relay = false; o.peerKeys.clear(); o.replaySenders = 1; },
       "replay needs relay mode"},
      {"too many replay senders", [](auto& o) { o.replaySenders = 150; o.replaySilentSenders = 51; },
       "replay senders must be 0 to 200 in all"},
      {"replay ssrcs past the end", [](auto& o) { o.replaySenders = 2; o.replayBaseSsrc = 0xFFFFFFFF; },
       "replay ssrcs must lie within 1 to 4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceServerOptions options = RelayOptions();
    options.peerKeys[1] = KeyBytes(RelayKeyOf(0x11));
    c.change(options);
    VoiceServer server(options);
    std::string error;
    EXPECT_FALSE(server.Start(&error));
    EXPECT_EQ(error, c.error);
  }
}

// The same seed decides the same fate for the n-th packet of a direction,
// whatever else is decided in between; other seeds and directions differ.
TEST(VoiceRelayInjectorTest, SameSeedSameDrops) {
  auto fates = [](uint64_t seed, bool interleave, uint32_t to) {
    LossJitterInjector injector(20.0, 30, seed);
    std::vector<InjectorDecision> decided;
    for (int i = 0; i < 2000; ++i) {
      if (interleave && i % 3 == 0) {
        injector.Decide(1111, to, false);
        injector.Decide(to, 1111, true);
      }
      decided.push_back(injector.Decide(1111, to, true));
    }
    return decided;
  };
  auto drops = [](const std::vector<InjectorDecision>& decided) {
    std::vector<int> dropped;
    for (size_t i = 0; i < decided.size(); ++i)
      if (decided[i].drop)
        dropped.push_back(static_cast<int>(i));
    return dropped;
  };
  const auto first = fates(1, false, 2222);
  EXPECT_EQ(drops(first), drops(fates(1, true, 2222)));
  EXPECT_NE(drops(first), drops(fates(2, false, 2222)));
  EXPECT_NE(drops(first), drops(fates(1, false, 3333)));
  // About a fifth, and delays across the whole range.
  EXPECT_NEAR(static_cast<double>(drops(first).size()) / first.size(), 0.20, 0.03);
  std::set<int> delays;
  for (const auto& d : first) {
    EXPECT_GE(d.delayMs, 0);
    EXPECT_LE(d.delayMs, 30);
    delays.insert(d.delayMs);
  }
  EXPECT_EQ(delays.size(), 31u);

  for (double loss : {0.0, 100.0}) {
    LossJitterInjector injector(loss, 0, 9);
    for (int i = 0; i < 100; ++i) {
      const InjectorDecision d = injector.Decide(1, 2, true);
      EXPECT_EQ(d.drop, loss == 100.0);
      EXPECT_EQ(d.delayMs, 0);
    }
  }
}

// Bounded; nothing leaves before it is due; equal due times keep their
// order.
TEST(VoiceRelayInjectorTest, DelayQueueIsBoundedAndPaced) {
  DelayQueue queue(3);
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(queue.NextDueUs(), -1);
  EXPECT_TRUE(queue.Push(500, 1, 2, bytes, 1));
  EXPECT_TRUE(queue.Push(100, 1, 2, bytes, 2));
  EXPECT_TRUE(queue.Push(500, 1, 3, bytes, 3));
  EXPECT_FALSE(queue.Push(50, 1, 2, bytes, 1));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.NextDueUs(), 100);

  std::vector<DelayQueue::Entry> out;
  queue.PopDue(99, &out);
  EXPECT_TRUE(out.empty());
  queue.PopDue(100, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), 2u);
  queue.PopDue(1000, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].toSsrc, 2u);
  EXPECT_EQ(out[2].toSsrc, 3u);
  EXPECT_EQ(queue.NextDueUs(), -1);
  EXPECT_TRUE(queue.Push(50, 1, 2, bytes, 1));
}

// Through the real relay: the packets that arrive are exactly those the
// seed spares, none earlier than its drawn delay, and the report counts the
// drops of the direction.
TEST(VoiceRelayTest, LossAndJitterFollowTheSeed) {
  VoiceServerOptions options = RelayOptions();
  options.peerKeys[1] = KeyBytes(RelayKeyOf(0x11));
  options.peerKeys[4] = KeyBytes(RelayKeyOf(0x22));
  options.lossPercent = 30.0;
  options.jitterMs = 25;
  options.seed = 8;
  VoiceServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  RelayClient a(1, RelayKeyOf(0x11)), b(4, RelayKeyOf(0x22));
  ASSERT_TRUE(a.Discover(server.port()));
  ASSERT_TRUE(b.Discover(server.port()));

  constexpr int kPackets = 60;
  LossJitterInjector expected(30.0, 25, 8);
  std::map<uint16_t, InjectorDecision> fates;
  std::map<uint16_t, std::chrono::steady_clock::time_point> sentAt;
  for (uint16_t s = 0; s < kPackets; ++s) {
    fates[s] = expected.Decide(1, 4, true);
    sentAt[s] = std::chrono::steady_clock::now();
    a.Send(server.port(), RtpNumbered(1, s, {0x78, static_cast<uint8_t>(s)}));
  }
  size_t spared = 0;
  for (const auto& [s, fate] : fates)
    spared += !fate.drop;
  // This seed drops the first packet, and maybe more at either end.
  ASSERT_TRUE(fates[0].drop);
  uint64_t edgeDrops = 0;
  for (uint16_t s = 0; fates[s].drop; ++s)
    ++edgeDrops;
  for (uint16_t s = kPackets - 1; fates[s].drop; --s)
    ++edgeDrops;
  ASSERT_GT(spared, 0u);
  ASSERT_LT(spared, static_cast<size_t>(kPackets));

  std::set<uint16_t> arrived;
  for (size_t i = 0; i < spared; ++i) {
    auto packet = b.Receive();
    ASSERT_TRUE(packet.has_value()) << "after " << i << " of " << spared;
    const uint16_t s = GetRtpSequenceNumber(packet->data(), packet->size());
    const auto waited = std::chrono::steady_clock::now() - sentAt[s];
    EXPECT_GE(waited, std::chrono::milliseconds(fates[s].delayMs)) << "sequence " << s;
    arrived.insert(s);
  }
  for (const auto& [s, fate] : fates)
    EXPECT_EQ(arrived.contains(s), !fate.drop) << "sequence " << s;
  const Json::Value ab = server.Report()["relay"]["directions"]["1>4"];
  EXPECT_EQ(ab["rtpDropped"].asUInt64(), kPackets - spared);
  EXPECT_EQ(ab["rtpForwarded"].asUInt64(), spared);
  // The loss b can count: only between the first and the last it got.
  const uint64_t between = *arrived.rbegin() - *arrived.begin() + 1 - arrived.size();
  EXPECT_EQ(ab["droppedBetweenBySource"]["1"].asUInt64(), between);
  EXPECT_EQ(between + edgeDrops, kPackets - spared);
  // Every packet still reached the capture, before any loss.
  EXPECT_EQ(server.CapturedPayloads(1).size(), 16u);
}

// Replayed senders reach every peer, sealed with the peer's own key: one
// packet per sender every 20 ms (never ahead of that schedule, and never a
// second behind it), numbered one
// up and stamped 960 later than the sender's packet before; a speaker's
// payloads decode as its tone (440 Hz, 660 Hz for odd ssrcs), a silent
// sender's are all silence frames.
TEST(VoiceRelayTest, ReplaysPacedTonesToEveryPeer) {
  VoiceServerOptions options = RelayOptions();
  options.key = KeyBytes(RelayKeyOf(0x33));
  options.peerKeys[1] = KeyBytes(RelayKeyOf(0x11));
  options.replaySenders = 2;
  options.replaySilentSenders = 1;
  options.replayBaseSsrc = 7000;
  VoiceServer server(options);
  std::string error;
  // Step n is due 20 ms x n after the server starts, never before. Arrival
  // times are the kernel's, on the wall clock: when this thread reads a
  // datagram tells nothing of the relay's pace on a loaded machine.
  const auto started = std::chrono::system_clock::now();
  ASSERT_TRUE(server.Start(&error)) << error;
  RelayClient a(1, RelayKeyOf(0x11)), b(4, RelayKeyOf(0x33));
  // The first ask turns the sockets' receive stamps on (none is there yet).
  for (RelayClient* peer : {&a, &b}) {
    timespec none{};
    ioctl(peer->client.fd(), SIOCGSTAMPNS, &none);
  }
  ASSERT_TRUE(a.Discover(server.port()));
  ASSERT_TRUE(b.Discover(server.port()));

  constexpr size_t kSteps = 60;
  constexpr auto kLateLimit = std::chrono::seconds(1);
  struct Arrival {
    uint16_t sequence;
    uint32_t timestamp;
    std::chrono::system_clock::time_point at;
    Bytes payload;
  };
  // Both peers are read until each has all it is due.
  std::map<uint32_t, std::vector<Arrival>> bySender[2];
  size_t received[2] = {0, 0};
  RelayClient* peers[2] = {&a, &b};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while ((received[0] < 3 * kSteps || received[1] < 3 * kSteps) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{a.client.fd(), POLLIN, 0}, {b.client.fd(), POLLIN, 0}};
    if (poll(fds, 2, kWaitMs) <= 0)
      break;
    for (int p = 0; p < 2; ++p) {
      if ((fds[p].revents & POLLIN) == 0 || received[p] >= 3 * kSteps)
        continue;
      auto packet = peers[p]->Receive();
      ASSERT_TRUE(packet.has_value());
      timespec arrived{};
      ASSERT_EQ(ioctl(peers[p]->client.fd(), SIOCGSTAMPNS, &arrived), 0);
      const size_t header = GetRtpHeaderLength(packet->data(), packet->size());
      ASSERT_GT(header, 0u);
      EXPECT_EQ((*packet)[1] & 0x7F, kReplayPayloadType);
      bySender[p][GetRtpSsrc(packet->data())].push_back(
          {GetRtpSequenceNumber(packet->data(), packet->size()), ReadBe32(packet->data() + 4),
           std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::seconds(arrived.tv_sec) + std::chrono::nanoseconds(arrived.tv_nsec))),
           Bytes(packet->begin() + header, packet->end())});
      ++received[p];
    }
  }
  for (int p = 0; p < 2; ++p) {
    SCOPED_TRACE(peers[p]->ssrc);
    ASSERT_EQ(received[p], 3 * kSteps);
    ASSERT_EQ(bySender[p].size(), 3u);
    for (auto& [ssrc, arrivals] : bySender[p]) {
      SCOPED_TRACE(ssrc);
      ASSERT_GE(arrivals.size(), kSteps - 1);
      for (size_t i = 1; i < arrivals.size(); ++i) {
        EXPECT_EQ(arrivals[i].sequence, static_cast<uint16_t>(arrivals[i - 1].sequence + 1));
        EXPECT_EQ(arrivals[i].timestamp, arrivals[i - 1].timestamp + kReplaySamplesPerPacket);
      }
      // Paced, never ahead of its schedule. A loaded machine only delays a
      // step, and the server catches up a few at a time, so a step may come
      // late, but not by a second: a server that stalls and then sends what
      // fell due in a burst (paced by something else than its schedule)
      // does.
      for (const Arrival& arrival : arrivals) {
        const uint64_t step =
            (arrival.timestamp - ReplaySequence::FirstTimestamp(ssrc)) / kReplaySamplesPerPacket;
        const auto due = std::chrono::microseconds(kReplayPacketIntervalUs) * step;
        EXPECT_GE(arrival.at - started, due) << "step " << step;
        EXPECT_LE(arrival.at - started, due + kLateLimit) << "step " << step;
      }

      if (ssrc == 7002) {
        for (const Arrival& arrival : arrivals)
          EXPECT_EQ(arrival.payload, Bytes(std::begin(kSilenceFrame), std::end(kSilenceFrame)));
        continue;
      }
      e2e::OpusPayloadChecker checker(ReplaySequence::ToneOf(ssrc));
      ASSERT_TRUE(checker.Valid());
      for (size_t i = 0; i < arrivals.size(); ++i) {
        const e2e::DecodedPayload decoded = checker.Decode(arrivals[i].payload);
        EXPECT_EQ(decoded.samples, static_cast<int>(kReplaySamplesPerPacket));
        // The decoder settles within a few frames.
        if (i >= 3) {
          EXPECT_GT(decoded.toneRatio, 30.0) << "frame " << i;
        }
      }
    }
  }
  const Json::Value replay = server.Report()["replay"];
  EXPECT_GE(replay["ticks"].asUInt64(), kSteps);
  EXPECT_GE(replay["packetsSent"].asUInt64(), 2 * 3 * kSteps);
}

}  // namespace
}  // namespace corvane::tools
