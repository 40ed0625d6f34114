/*
 * Tests the client that owns a UDP socket on a worker event loop: connecting through IP discovery,
 * encrypting outgoing RTP and RTCP, decrypting what the peer sends, and reporting transport stats.
 * The fixture creates, configures and destroys the client only inside `PostSync` on the worker,
 * and the `Connect` helper plays the server's part of the handshake from the test thread. Sends go
 * straight from the test thread, or from several threads at once. Received packets arrive through
 * `SignalPacket` on the worker and are handed to the test thread under `mutex_` and `changed_`.
 * `ReceiveMedia` filters pings and repeated discovery requests out of what the peer reads.
 */
#include "src/socket_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "rtc_base/logging.h"
#include "tests/src/udp_peer.h"
#include "tests/support/log_capture.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::UdpPeer;

constexpr uint32_t kSsrc = 0x90000001u;

// Gives each seed a distinct 32-byte key: byte i is seed + i, so seed 7 gives 7, 8, …, 38.
std::vector<uint8_t> Key(uint8_t seed) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

std::vector<uint8_t> RtpPacket(uint32_t ssrc, size_t payload) {
  // Builds a 12-byte RTP header followed by `payload` bytes of 0x5A; `RtpPacket(kSsrc, 100)` is
  // 112 bytes on the wire before encryption.
  std::vector<uint8_t> p(12 + payload, 0x5A);
  // Sets version 2 in the top two bits, with no padding, extension or CSRCs.
  p[0] = 0x80;
  p[1] = 120;
  // Writes the SSRC big-endian into bytes 8–11 of the header.
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return p;
}

std::vector<uint8_t> RtcpPacket(uint32_t ssrc) {
  std::vector<uint8_t> p(28, 0x11);
  p[0] = 0x80;
  p[1] = 200;  // sender report
  p[2] = 0;
  // The RTCP length counts 32-bit words minus one: 28 bytes is 7 words, so 6.
  p[3] = 6;
  // In RTCP the sender's SSRC sits at bytes 4–7, right after the 4-byte header.
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return p;
}

// Copies what `OnPacket` delivers, so the test thread can check it after the signal has returned.
struct Received {
  int type;
  std::vector<uint8_t> bytes;
  uint32_t ssrc;
};

// A socket client on a worker loop, and a peer playing the server.
class SocketClientTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  // The short delays keep pings and retries fast enough for tests that wait at most a few seconds.
  void SetUp() override {
    UdpSocket::Config config;
    config.baseDelayMs = 20;
    config.maxDelayMs = 40;
    // Room for a slow test thread to answer before the attempts run out.
    config.maxAttempts = 100;
    config.pingFirstDelayMs = 10;
    config.pingIntervalMs = 40;
    // The client is built and wired on the worker thread, so its loop-bound state is never touched
    // from the test thread during setup.
    worker_->PostSync([&] {
      client_ = std::make_unique<SocketClient>(worker_, config);
      client_->SignalPacket.connect(this, &SocketClientTest::OnPacket);
    });
  }
  void TearDown() override {
    // Destroys the client on the worker before the loop and the peer go away.
    worker_->PostSync([&] { client_.reset(); });
  }

  // Runs on the worker thread, so the copy into `packets_` is guarded by `mutex_`, and
  // `WaitForPackets` is woken.
  void OnPacket(int type, const uint8_t* data, size_t length, const ReceiveTimes* times, uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back({type, std::vector<uint8_t>(data, data + length), ssrc});
    changed_.notify_all();
  }

  // Connects through IP discovery; returns the client's address as the peer sees it.
  UdpPeer::Datagram Connect() {
    // Set from the completion callback on the worker. The test thread blocks on it only after it
    // has answered the discovery request, because the callback cannot fire before that answer.
    std::promise<std::pair<ConnectionInfo, std::string>> done;
    worker_->PostSync([&] {
      client_->TryConnect(kSsrc, server_.Host(), server_.Port(),
                          [&](const ConnectionInfo& info, const std::string& error) {
                            done.set_value({info, error});
                          });
    });
    // Blocks until the client's first discovery request arrives. The request's sender address is
    // where later datagrams to the client must go.
    auto request = server_.Receive();
    EXPECT_TRUE(request);
    std::vector<uint8_t> response(74);
    WriteIpDiscoveryResponse(response.data(), kSsrc, "192.0.2.1", 4000);
    server_.SendTo(response, request->from, request->fromLen);
    auto result = done.get_future();
    EXPECT_EQ(result.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(result.get().first.success);
    return *request;
  }

  void SetKey(const std::string& mode, const std::vector<uint8_t>& key) {
    worker_->PostSync([&] { client_->SetEncryptionSettings({mode, key}); });
  }

  bool Send(const std::vector<uint8_t>& packet) {
    // Called on the calling thread rather than through `PostSync`; the three-thread test relies on
    // this being allowed.
    return client_->SendPacket(packet.data(), static_cast<int>(packet.size()));
  }

  // Pings, and discovery requests that left before the answer arrived.
  static bool IsControl(const UdpPeer::Datagram& d) {
    // An 8-byte datagram is taken to be a ping, and discovery type 1 to be a request.
    return d.bytes.size() == 8 || GetIpDiscoveryType(d.bytes.data(), d.bytes.size()) == 1;
  }

  // Next datagram that is neither, within 3 s: pings keep coming, so silence
  // alone would never end the wait.
  std::optional<UdpPeer::Datagram> ReceiveMedia() {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto d = server_.Receive(100);
      if (d && !IsControl(*d)) return d;
    }
    return std::nullopt;
  }

  bool WaitForPackets(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if fewer than `n` packets have arrived within 3 s; the predicate also guards
    // against spurious wakeups.
    return changed_.wait_for(lock, 3s, [&] { return packets_.size() >= n; });
  }

  Json::Value Stats() {
    Json::Value root;
    worker_->PostSync([&] { client_->GetStats(root); });
    return root;
  }

  std::shared_ptr<uv::ThreadedEventLoop> worker_ = std::make_shared<uv::ThreadedEventLoop>();
  std::unique_ptr<SocketClient> client_;
  UdpPeer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> packets_;
};

TEST_F(SocketClientTest, SendsRefusedWithoutKeyOrConnectionGiveBackThePoolBlocks) {
  auto packet = RtpPacket(kSsrc, 20);
  // Sends that are refused must not take pool blocks for good. The counts after must not fall
  // below the counts before, and at least one request must have been counted.
  uv::BufferPoolCounts before = uv::GetBufferPoolCounts();
  EXPECT_FALSE(Send(packet));  // no key
  SetKey("xsalsa20_poly1305_lite", Key(1));
  EXPECT_FALSE(Send(packet));  // not connected
  uv::BufferPoolCounts after = uv::GetBufferPoolCounts();
  EXPECT_GE(after.requests, before.requests);
  EXPECT_GE(after.sendBlocks, before.sendBlocks);
  EXPECT_GE(after.requests, 1u);
}

class SocketClientModeTest : public SocketClientTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(SocketClientModeTest, EncryptsForThePeerAndDecryptsWhatItSends) {
  const std::string mode = GetParam();
  auto key = Key(7);
  UdpPeer::Datagram client = Connect();
  SetKey(mode, key);
  // A second crypter with the same mode and key stands in for the server, so the wire bytes can be
  // checked independently of the client.
  PacketCrypter peer(EncryptionModeFromString(mode), std::span<const uint8_t, 32>(key.data(), 32));

  // Covers a 160-byte RTP payload, an RTCP sender report and an RTP packet with an empty payload.
  for (const auto& packet : {RtpPacket(kSsrc, 160), RtcpPacket(kSsrc), RtpPacket(kSsrc, 0)}) {
    ASSERT_TRUE(Send(packet));
    auto wire = ReceiveMedia();
    ASSERT_TRUE(wire);
    size_t length = wire->bytes.size();
    ASSERT_TRUE(peer.Decrypt(wire->bytes.data(), &length)) << mode;
    // `Decrypt` works in place and shrinks `length` to the plaintext size, so the vector is cut to
    // that size before comparing it.
    wire->bytes.resize(length);
    EXPECT_EQ(wire->bytes, packet);
  }

  // The peer's own RTP and RTCP reach the packet signal, decrypted.
  const uint32_t remote = 0xFEDCBA98u;
  for (const auto& packet : {RtpPacket(remote, 40), RtcpPacket(remote)}) {
    std::vector<uint8_t> sealed = packet;
    // Gives `Encrypt` 64 bytes of spare room to grow into; it reports the sealed size through
    // `length`.
    sealed.resize(packet.size() + 64);
    size_t length = packet.size();
    ASSERT_TRUE(peer.Encrypt(sealed.data(), &length, sealed.size()));
    sealed.resize(length);
    server_.SendTo(sealed, client.from, client.fromLen);
  }
  // The RTP packet was sent first, so on loopback it is expected at index 0 and the RTCP packet at
  // index 1.
  ASSERT_TRUE(WaitForPackets(2));
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(packets_[0].type, kPacketTypeRtp);
  EXPECT_EQ(packets_[0].bytes, RtpPacket(remote, 40));
  EXPECT_EQ(packets_[0].ssrc, remote);
  EXPECT_EQ(packets_[1].type, kPacketTypeRtcp);
  EXPECT_EQ(packets_[1].bytes, RtcpPacket(remote));
  EXPECT_EQ(packets_[1].ssrc, remote);
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketClientModeTest,
                         ::testing::Values("xsalsa20_poly1305", "xsalsa20_poly1305_suffix",
                                           "xsalsa20_poly1305_lite"));

// Setting the same mode and key again must not restart the nonce counter, because reusing a nonce
// under one key would repeat the keystream.
TEST_F(SocketClientTest, SameSettingsAgainKeepTheNonceCounter) {
  Connect();
  auto key = Key(3);
  SetKey("xsalsa20_poly1305_lite", key);
  ASSERT_TRUE(Send(RtpPacket(kSsrc, 10)));
  auto first = ReceiveMedia();
  SetKey("xsalsa20_poly1305_lite", key);
  ASSERT_TRUE(Send(RtpPacket(kSsrc, 10)));
  auto second = ReceiveMedia();
  ASSERT_TRUE(first && second);
  // In the lite mode the nonce counter is carried in the last 4 bytes of the datagram.
  std::vector<uint8_t> nonceA(first->bytes.end() - 4, first->bytes.end());
  std::vector<uint8_t> nonceB(second->bytes.end() - 4, second->bytes.end());
  EXPECT_NE(nonceA, nonceB);

  // A new key starts afresh.
  SetKey("xsalsa20_poly1305_lite", Key(4));
  ASSERT_TRUE(Send(RtpPacket(kSsrc, 10)));
  auto third = ReceiveMedia();
  ASSERT_TRUE(third);
  // After a new key the counter restarts, so the first nonce under key 4 equals the first nonce
  // under key 3.
  EXPECT_EQ(std::vector<uint8_t>(third->bytes.end() - 4, third->bytes.end()), nonceA);
}

TEST_F(SocketClientTest, KeyErrorsKeepTheCrypterAndFailuresAreCounted) {
  LogCapture log(rtc::LS_VERBOSE);
  UdpPeer::Datagram client = Connect();
  auto key = Key(9);
  SetKey("xsalsa20_poly1305", key);
  // A 31-byte key and an unknown mode name are both rejected. Each logs one line, and the crypter
  // built from key 9 stays in use.
  SetKey("xsalsa20_poly1305_lite", std::vector<uint8_t>(31, 1));
  SetKey("xsalsa20_poly1305x", key);
  EXPECT_EQ(log.Count("SetEncryptionSettings mode: xsalsa20_poly1305_lite error: expected 32 byte key, received 31 bytes"), 1u);
  EXPECT_EQ(log.Count("SetEncryptionSettings error: unknown mode: xsalsa20_poly1305x"), 1u);

  // Still the first crypter.
  ASSERT_TRUE(Send(RtpPacket(kSsrc, 5)));
  auto wire = ReceiveMedia();
  ASSERT_TRUE(wire);
  PacketCrypter peer(kEncryptionXSalsa20Poly1305, std::span<const uint8_t, 32>(key.data(), 32));
  size_t length = wire->bytes.size();
  EXPECT_TRUE(peer.Decrypt(wire->bytes.data(), &length));

  // Junk is counted; the log does not grow with it.
  for (int i = 0; i < 30; ++i) server_.SendTo(RtpPacket(kSsrc, 30), client.from, client.fromLen);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls until all 30 failures are counted or 5 s pass, because the datagrams are read
  // asynchronously on the worker.
  while (Stats()["transport"]["decryptionFailures"].asUInt() < 30u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Stats()["transport"]["decryptionFailures"].asUInt(), 30u);
  // Thirty failures must produce exactly ten log lines, so the log stays bounded while the counter
  // keeps counting.
  EXPECT_EQ(log.Count("Decryption error, dropping packet."), 10u);
}

TEST_F(SocketClientTest, StatsAddTheTransportKeys) {
  Json::Value empty;
  worker_->PostSync([&] { client_->GetStats(empty); });
  // Even before any connection, `GetStats` adds exactly these three keys; jsoncpp returns the
  // member names in sorted order.
  EXPECT_EQ(empty["transport"].getMemberNames(),
            (std::vector<std::string>{"decryptionFailures", "localAddress", "rtt"}));
  EXPECT_EQ(empty["transport"]["rtt"].asInt(), 0);

  Connect();
  Json::Value root;
  // Preset values show that `GetStats` overwrites its own keys, such as `rtt`, and leaves other
  // keys, such as `sendBandwidth`, as they were.
  root["transport"]["rtt"] = 999;
  root["transport"]["sendBandwidth"] = 5;
  worker_->PostSync([&] { client_->GetStats(root); });
  EXPECT_EQ(root["transport"]["rtt"].asInt(), 0);
  EXPECT_EQ(root["transport"]["sendBandwidth"].asInt(), 5);
  EXPECT_EQ(root["transport"]["localAddress"].asString(), "192.0.2.1");
}

TEST_F(SocketClientTest, SecondAttemptIsRefusedAndTheFirstCompletesOnce) {
  std::atomic<int> firstCalls{0};
  std::promise<std::string> second;
  worker_->PostSync([&] {
    client_->TryConnect(kSsrc, server_.Host(), server_.Port(),
                        [&](const ConnectionInfo&, const std::string&) { ++firstCalls; });
    // A second `TryConnect` while the first is pending fails at once through its own callback and
    // does not disturb the first attempt.
    client_->TryConnect(kSsrc, server_.Host(), server_.Port(),
                        [&](const ConnectionInfo& info, const std::string& error) {
                          EXPECT_FALSE(info.success);
                          second.set_value(error);
                        });
  });
  EXPECT_EQ(second.get_future().get(), "Connection already in progress");
  auto request = server_.Receive();
  ASSERT_TRUE(request);
  std::vector<uint8_t> response(74);
  WriteIpDiscoveryResponse(response.data(), kSsrc, "192.0.2.1", 4000);
  server_.SendTo(response, request->from, request->fromLen);
  // A duplicate answer checks that the first callback runs exactly once.
  server_.SendTo(response, request->from, request->fromLen);
  // The second answer arrives after the completion and is handled as a read
  // (it fails decryption): once it is counted, no second completion can come.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Stats()["transport"]["decryptionFailures"].asUInt() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Stats()["transport"]["decryptionFailures"].asUInt(), 1u);
  EXPECT_EQ(firstCalls.load(), 1);
}

TEST_F(SocketClientTest, DestructionCompletesAPendingAttempt) {
  LogCapture log(rtc::LS_VERBOSE);
  std::string error;
  int calls = 0;
  worker_->PostSync([&] {
    // The peer never answers.
    client_->TryConnect(kSsrc, server_.Host(), server_.Port(),
                        [&](const ConnectionInfo& info, const std::string& text) {
                          ++calls;
                          error = text;
                        });
  });
  // Waits until the first request has left, so the attempt is really pending when the client is
  // destroyed.
  ASSERT_TRUE(server_.Receive());
  worker_->PostSync([&] { client_.reset(); });
  EXPECT_EQ(calls, 1);
  // Either message is accepted, in case the attempt has already timed out before the reset runs.
  EXPECT_TRUE(error == "Disconnected before we managed to connect" ||
              error.rfind("[OnConnectAttemptTimedOut]", 0) == 0)
      << error;
  // The destructor logs a pre-flush line with some pending count and a post-flush line showing
  // nothing left pending.
  EXPECT_EQ(log.Count("*** ~SocketClient() pre-flush, pending: "), 1u);
  EXPECT_EQ(log.Count("*** ~SocketClient() post-flush, pending: 0"), 1u);
}

TEST_F(SocketClientTest, SendersOnThreeThreadsAcrossAKeySwap) {
  Connect();
  SetKey("xsalsa20_poly1305_suffix", Key(1));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      // Each thread uses its own SSRC, kSsrc + t, so the three streams stay distinct.
      auto packet = RtpPacket(kSsrc + t, 100);
      // Few enough that the peer's receive buffer holds them all.
      for (int i = 0; i < 40 && !stop.load(); ++i) {
        if (Send(packet)) ++sent;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Alternates between keys 2 and 3 twenty times, 2 ms apart, while the senders are running, so
  // sends race with key swaps.
  for (int i = 0; i < 20; ++i) {
    SetKey("xsalsa20_poly1305_suffix", Key(static_cast<uint8_t>(2 + i % 2)));
    std::this_thread::sleep_for(2ms);
  }
  for (auto& s : senders) s.join();
  EXPECT_GT(sent.load(), 0);
  // Every datagram on the wire decrypts whole under one of the keys.
  auto k2 = Key(2), k3 = Key(3);
  PacketCrypter a(kEncryptionXSalsa20Poly1305Suffix, std::span<const uint8_t, 32>(k2.data(), 32));
  PacketCrypter b(kEncryptionXSalsa20Poly1305Suffix, std::span<const uint8_t, 32>(k3.data(), 32));
  auto k1 = Key(1);
  PacketCrypter c(kEncryptionXSalsa20Poly1305Suffix, std::span<const uint8_t, 32>(k1.data(), 32));
  int checked = 0;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (checked < sent.load() && std::chrono::steady_clock::now() < deadline) {
    auto wire = server_.Receive(1000);
    ASSERT_TRUE(wire) << checked << " of " << sent.load();
    if (IsControl(*wire)) continue;
    size_t length = wire->bytes.size();
    std::vector<uint8_t> copy = wire->bytes;
    bool ok = a.Decrypt(copy.data(), &length);
    // A failed in-place decrypt may have altered the buffer, so each further key starts again from
    // a fresh copy at full length.
    if (!ok) { copy = wire->bytes; length = copy.size(); ok = b.Decrypt(copy.data(), &length); }
    if (!ok) { copy = wire->bytes; length = copy.size(); ok = c.Decrypt(copy.data(), &length); }
    ASSERT_TRUE(ok);
    // 112 = 12-byte RTP header + 100-byte payload: no datagram may be truncated or mix two keys.
    EXPECT_EQ(length, 112u);
    ++checked;
  }
  EXPECT_EQ(checked, sent.load());
}

}  // namespace
}  // namespace corvane
