#include "voice/socket/socket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <tuple>

#include "native/transport/ip_discovery.h"
#include "native/transport/packets.h"
#include "rtc_base/logging.h"
#include "tests/support/log_capture.h"
#include "tests/voice/socket/test_resolver.h"
#include "tests/voice/socket/udp_peer.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::UdpPeer;

constexpr uint32_t kSsrc = 0x90000001u;

std::vector<uint8_t> Key(uint8_t seed) {
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i);
  return key;
}

std::vector<uint8_t> RtpPacket(uint32_t ssrc, size_t payload) {
  std::vector<uint8_t> p(12 + payload, 0x5A);
  p[0] = 0x80;
  p[1] = 120;
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return p;
}

std::vector<uint8_t> RtcpPacket(uint32_t ssrc) {
  std::vector<uint8_t> p(28, 0x11);
  p[0] = 0x80;
  p[1] = 200;  // sender report
  p[2] = 0;
  p[3] = 6;
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  return p;
}

struct Received {
  int type;
  std::vector<uint8_t> bytes;
  uint32_t ssrc;
};

// A socket client on a worker loop, and a peer playing the server.
class SocketClientTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    UdpSocket::Config config;
    config.baseDelayMs = 20;
    config.maxDelayMs = 40;
    // Room for a slow test thread to answer before the attempts run out.
    config.maxAttempts = 100;
    config.pingFirstDelayMs = 10;
    config.pingIntervalMs = 40;
    worker_->PostSync([&] {
      client_ = std::make_unique<SocketClient>(worker_, config);
      client_->SignalPacket.connect(this, &SocketClientTest::OnPacket);
    });
  }
  void TearDown() override {
    // The destructor still delivers what it has queued, and reset() clears
    // client_ before it runs: OnPacket reads through client_.
    worker_->PostSync([&] {
      if (client_) client_->SignalPacket.disconnect(this);
      client_.reset();
    });
  }

  void OnPacket(int type, const uint8_t* data, size_t length, const ReceiveTimes* times, uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back({type, std::vector<uint8_t>(data, data + length), ssrc});
    inFlightAtPacket_.push_back(client_->DatagramsInFlight());
    changed_.notify_all();
  }

  // Starts an attempt; its completion goes to the returned future.
  std::future<std::pair<ConnectionInfo, std::string>> StartAttempt(const std::string& host) {
    auto done = std::make_shared<std::promise<std::pair<ConnectionInfo, std::string>>>();
    worker_->PostSync([&] {
      client_->TryConnect(kSsrc, host, server_.Port(),
                          [done](const ConnectionInfo& info, const std::string& error) {
                            done->set_value({info, error});
                          });
    });
    return done->get_future();
  }

  // Connects through IP discovery; returns the client's address as the peer sees it.
  UdpPeer::Datagram Connect() {
    auto result = StartAttempt(server_.Host());
    auto request = server_.AnswerDiscovery();
    EXPECT_TRUE(request);
    EXPECT_EQ(result.wait_for(3s), std::future_status::ready);
    auto [info, error] = result.get();
    EXPECT_TRUE(info.success) << error;
    return request ? *request : UdpPeer::Datagram{};
  }

  void SetKey(const std::string& mode, const std::vector<uint8_t>& key) {
    worker_->PostSync([&] { client_->SetEncryptionSettings({mode, key}); });
  }

  bool Send(const std::vector<uint8_t>& packet) {
    return client_->SendPacket(packet.data(), static_cast<int>(packet.size()));
  }

  // Pings, and discovery requests that left before the answer arrived.
  static bool IsControl(const UdpPeer::Datagram& d) {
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

  // Polls a state no signal reports, with a deadline a stall never reaches.
  template <typename Pred>
  static bool WaitUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  bool WaitForPackets(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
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
  std::vector<uint32_t> inFlightAtPacket_;
};

TEST_F(SocketClientTest, SendsRefusedWithoutKeyOrConnectionGiveBackThePoolBlocks) {
  auto packet = RtpPacket(kSsrc, 20);
  uv::BufferPoolCounts before = uv::GetBufferPoolCounts();
  EXPECT_FALSE(Send(packet));  // no key
  uv::BufferPoolCounts afterFirst = uv::GetBufferPoolCounts();
  SetKey("xsalsa20_poly1305_lite", Key(1));
  EXPECT_FALSE(Send(packet));  // not connected
  uv::BufferPoolCounts after = uv::GetBufferPoolCounts();
  // Nothing stays out, and the second send reused what the first gave back.
  EXPECT_EQ(after.requestsOut, before.requestsOut);
  EXPECT_EQ(after.sendBlocksOut, before.sendBlocksOut);
  EXPECT_EQ(after.requests, afterFirst.requests);
  EXPECT_EQ(after.sendBlocks, afterFirst.sendBlocks);
  EXPECT_EQ(after.allocations, afterFirst.allocations);
}

class SocketClientModeTest : public SocketClientTest,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(SocketClientModeTest, EncryptsForThePeerAndDecryptsWhatItSends) {
  const std::string mode = GetParam();
  auto key = Key(7);
  UdpPeer::Datagram client = Connect();
  SetKey(mode, key);
  PacketCrypter peer(EncryptionModeFromString(mode), std::span<const uint8_t, 32>(key.data(), 32));

  for (const auto& packet : {RtpPacket(kSsrc, 160), RtcpPacket(kSsrc), RtpPacket(kSsrc, 0)}) {
    ASSERT_TRUE(Send(packet));
    auto wire = ReceiveMedia();
    ASSERT_TRUE(wire);
    size_t length = wire->bytes.size();
    ASSERT_TRUE(peer.Decrypt(wire->bytes.data(), &length)) << mode;
    wire->bytes.resize(length);
    EXPECT_EQ(wire->bytes, packet);
  }

  // The peer's own RTP and RTCP reach the packet signal, decrypted.
  const uint32_t remote = 0xFEDCBA98u;
  for (const auto& packet : {RtpPacket(remote, 40), RtcpPacket(remote)}) {
    std::vector<uint8_t> sealed = packet;
    sealed.resize(packet.size() + 64);
    size_t length = packet.size();
    ASSERT_TRUE(peer.Encrypt(sealed.data(), &length, sealed.size()));
    sealed.resize(length);
    server_.SendTo(sealed, client.from, client.fromLen);
  }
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
  std::vector<uint8_t> nonceA(first->bytes.end() - 4, first->bytes.end());
  std::vector<uint8_t> nonceB(second->bytes.end() - 4, second->bytes.end());
  EXPECT_NE(nonceA, nonceB);

  // A new key starts afresh.
  SetKey("xsalsa20_poly1305_lite", Key(4));
  ASSERT_TRUE(Send(RtpPacket(kSsrc, 10)));
  auto third = ReceiveMedia();
  ASSERT_TRUE(third);
  EXPECT_EQ(std::vector<uint8_t>(third->bytes.end() - 4, third->bytes.end()), nonceA);
}

// The counter nonce a packet carries, as a number (little-endian trailer).
uint64_t TrailerNonce(const UdpPeer::Datagram& wire, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < std::min<size_t>(length, 8); ++i) {
    value |= uint64_t{wire.bytes[wire.bytes.size() - length + i]} << (8 * i);
  }
  return value;
}

// A key that comes back continues its counter, also in the other counter
// mode (a lite nonce and a suffix nonce of equal value are the same bytes);
// once forgotten among many keys it continues from far above 0.
TEST_F(SocketClientTest, ReturningKeyNeverReusesANonce) {
  Connect();
  auto sendUnder = [&](const char* mode, uint8_t seed, size_t trailer) -> uint64_t {
    SetKey(mode, Key(seed));
    EXPECT_TRUE(Send(RtpPacket(kSsrc, 10)));
    auto wire = ReceiveMedia();
    EXPECT_TRUE(wire);
    return wire ? TrailerNonce(*wire, trailer) : UINT64_MAX;
  };
  const char* lite = "xsalsa20_poly1305_lite";
  const char* suffix = "xsalsa20_poly1305_suffix";
  EXPECT_EQ(sendUnder(lite, 10, 4), 0u);    // A
  EXPECT_EQ(sendUnder(lite, 20, 4), 0u);    // B
  EXPECT_EQ(sendUnder(lite, 10, 4), 1u);    // A again: on from where it stopped
  EXPECT_EQ(sendUnder(suffix, 10, 24), 2u); // A in suffix mode: the same counter
  EXPECT_EQ(sendUnder(lite, 10, 4), 3u);
  // Enough other keys that A and B are forgotten.
  for (uint8_t seed = 30; seed < 30 + NonceMemory::kCapacity; ++seed) {
    SetKey(lite, Key(seed));
  }
  uint64_t resumed = sendUnder(lite, 10, 4);
  EXPECT_GE(resumed, uint64_t{1} << 31);
  EXPECT_LT(resumed, (uint64_t{1} << 31) + (uint64_t{1} << 30));
}

TEST_F(SocketClientTest, KeyErrorsKeepTheCrypterAndFailuresAreCounted) {
  LogCapture log(rtc::LS_VERBOSE);
  UdpPeer::Datagram client = Connect();
  auto key = Key(9);
  SetKey("xsalsa20_poly1305", key);
  SetKey("xsalsa20_poly1305_lite", std::vector<uint8_t>(31, 1));
  SetKey("xsalsa20_poly1305x", key);
  EXPECT_EQ(log.Count("SetEncryptionSettings mode: xsalsa20_poly1305_lite error: expected 32 byte key, received 31 bytes"), 1u);
  EXPECT_EQ(log.Count("SetEncryptionSettings error: unknown mode: xsalsa20_poly1305x"), 1u);
  // Mode xsalsa20_poly1305 reuses RTCP nonces by its wire format: one
  // warning per connection, however often its key comes.
  SetKey("xsalsa20_poly1305", Key(10));
  SetKey("xsalsa20_poly1305", key);
  EXPECT_EQ(log.Count("reuses RTCP nonces"), 1u);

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
  while (Stats()["transport"]["decryptionFailures"].asUInt() < 30u &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Stats()["transport"]["decryptionFailures"].asUInt(), 30u);
  EXPECT_EQ(log.Count("Decryption error, dropping packet."), 10u);
}

// The server answers each discovery request; an answer to a retry that
// comes after the connection is up is dropped without counting. Anything
// else that does not decrypt still counts.
TEST_F(SocketClientTest, LateDiscoveryAnswerIsNoDecryptionFailure) {
  LogCapture log(rtc::LS_VERBOSE);
  UdpPeer::Datagram client = Connect();
  SetKey("xsalsa20_poly1305_lite", Key(3));
  auto answer = [](uint32_t ssrc) {
    std::vector<uint8_t> response(kIpDiscoveryPacketLength);
    WriteIpDiscoveryResponse(response.data(), ssrc, "192.0.2.1", 4000);
    return response;
  };
  std::vector<uint8_t> longer = answer(kSsrc);
  longer.resize(kIpDiscoveryPacketLength + 4);
  longer[3] += 4;  // the length field still matches
  server_.SendTo(answer(kSsrc), client.from, client.fromLen);
  server_.SendTo(answer(kSsrc), client.from, client.fromLen);
  server_.SendTo(answer(kSsrc + 1), client.from, client.fromLen);
  server_.SendTo(longer, client.from, client.fromLen);
  ASSERT_TRUE(WaitUntil([&] { return Stats()["transport"]["decryptionFailures"].asUInt() >= 2u; }));
  // Datagrams reach the worker in order: the late answers came first.
  EXPECT_EQ(Stats()["transport"]["decryptionFailures"].asUInt(), 2u);
  EXPECT_EQ(log.Count("Decryption error, dropping packet."), 2u);
}

TEST_F(SocketClientTest, StatsAddTheTransportKeys) {
  Json::Value empty;
  worker_->PostSync([&] { client_->GetStats(empty); });
  EXPECT_EQ(empty["transport"].getMemberNames(),
            (std::vector<std::string>{"decryptionFailures", "localAddress", "rtt"}));
  EXPECT_EQ(empty["transport"]["rtt"].asInt(), 0);

  Connect();
  Json::Value root;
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
    client_->TryConnect(kSsrc, server_.Host(), server_.Port(),
                        [&](const ConnectionInfo& info, const std::string& error) {
                          EXPECT_FALSE(info.success);
                          second.set_value(error);
                        });
  });
  EXPECT_EQ(second.get_future().get(), "Connection already in progress");
  auto request = server_.AnswerDiscovery();
  ASSERT_TRUE(request);
  std::vector<uint8_t> response(kIpDiscoveryPacketLength);
  WriteIpDiscoveryResponse(response.data(), kSsrc, "192.0.2.1", 4000);
  server_.SendTo(response, *request);
  // The second answer arrives after the completion and is dropped as a late
  // one; the junk after it is counted, and once it is, no second completion
  // can come.
  server_.SendTo(RtpPacket(kSsrc, 10), *request);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Stats()["transport"]["decryptionFailures"].asUInt() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(Stats()["transport"]["decryptionFailures"].asUInt(), 1u);
  EXPECT_EQ(firstCalls.load(), 1);
}

TEST_F(SocketClientTest, DestructionRunsQueuedReportsAndCompletesAPendingAttempt) {
  LogCapture log(rtc::LS_VERBOSE);
  std::vector<std::string> events;  // worker loop only
  ConnectionSettings settings;
  settings.attemptCallback = std::function<void(int, int, ConnectionAttemptResult)>(
      [&](int attempt, int, ConnectionAttemptResult) { events.push_back("attempt " + std::to_string(attempt)); });
  worker_->PostSync([&] { client_->ApplySettings(settings); });
  bool requested = false;
  // One task: the worker cannot run the client's queue before the destructor
  // does, so the first attempt's report is still queued then.
  worker_->PostSync([&] {
    client_->TryConnect(kSsrc, server_.Host(), server_.Port(),
                        [&](const ConnectionInfo& info, const std::string& text) {
                          events.push_back((info.success ? "done: " : "failed: ") + text);
                        });
    // The report leaves before the request; the peer never answers.
    requested = server_.Receive().has_value();
    client_.reset();
  });
  ASSERT_TRUE(requested);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), "attempt 1");
  EXPECT_EQ(events.back(), "failed: Disconnected before we managed to connect");
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) { return e.rfind("failed: ", 0) == 0; }),
            1);
  EXPECT_EQ(log.Count("*** ~SocketClient() pre-flush, pending: "), 1u);
  EXPECT_EQ(log.Count("*** ~SocketClient() pre-flush, pending: 0"), 0u);
  EXPECT_EQ(log.Count("*** ~SocketClient() post-flush, pending: 0"), 1u);
}

// The ping callback names the host and port of the last TryConnect, also when
// that call was refused; the attempt callback sees each request.
TEST_F(SocketClientTest, PingAndAttemptCallbacksCarryTheLastAttempt) {
  std::mutex mutex;
  std::vector<std::tuple<int, int, int>> attempts;
  std::promise<std::tuple<int, std::string, uint16_t>> ping;
  std::atomic<bool> pinged{false};
  ConnectionSettings settings;
  settings.attemptCallback = std::function<void(int, int, ConnectionAttemptResult)>(
      [&](int attempt, int next, ConnectionAttemptResult result) {
        std::lock_guard<std::mutex> lock(mutex);
        attempts.emplace_back(attempt, next, static_cast<int>(result));
      });
  settings.pingCallback = std::function<void(int, const std::string&, uint16_t)>(
      [&](int rtt, const std::string& host, uint16_t port) {
        if (!pinged.exchange(true)) ping.set_value({rtt, host, port});
      });
  worker_->PostSync([&] { client_->ApplySettings(settings); });
  auto first = StartAttempt(server_.Host());
  std::promise<std::string> refused;
  worker_->PostSync([&] {
    client_->TryConnect(kSsrc, "192.0.2.44", 5555,
                        [&](const ConnectionInfo&, const std::string& error) { refused.set_value(error); });
  });
  EXPECT_EQ(refused.get_future().get(), "Connection already in progress");
  ASSERT_TRUE(server_.AnswerDiscovery());
  ASSERT_EQ(first.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(first.get().first.success);

  auto echo = server_.ReceiveWhere([](const UdpPeer::Datagram& d) { return d.bytes.size() == 8; });
  ASSERT_TRUE(echo);
  server_.SendTo(echo->bytes, *echo);
  auto report = ping.get_future();
  ASSERT_EQ(report.wait_for(3s), std::future_status::ready);
  auto [rtt, host, port] = report.get();
  EXPECT_GE(rtt, 0);
  EXPECT_EQ(host, "192.0.2.44");
  EXPECT_EQ(port, 5555);
  EXPECT_EQ(Stats()["transport"]["rtt"].asInt(), rtt);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(attempts[0], std::make_tuple(1, 20, 0));
}

// A failed libuv call (libuv refuses an empty host name) ends that attempt
// only: the next one on the same client connects.
TEST_F(SocketClientTest, FailedAttemptDoesNotDoomTheNext) {
  auto bad = StartAttempt("");
  ASSERT_EQ(bad.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(bad.get().second, "[TryConnect] Failed to begin DNS resolution");
  Connect();
  SetKey("xsalsa20_poly1305_lite", Key(1));
  ASSERT_TRUE(Send(RtpPacket(kSsrc, 10)));
  EXPECT_TRUE(ReceiveMedia());
  EXPECT_EQ(client_->SendFailureCount(), 0u);
}

// The end report is the end: an attempt started from it is taken, even while
// the socket's thread is still finishing the old attempt.
TEST_F(SocketClientTest, AttemptStartedFromTheEndReportIsTaken) {
  struct HoldAfterReport : sigslot::has_slots<> {
    std::promise<void> retried;
    std::atomic<bool> held{false};
    void OnComplete(const ConnectionInfo&, const std::string&) {
      if (!held.exchange(true)) retried.get_future().wait_for(3s);
    }
  } hold;
  // After the client's own slot: the report is queued, the socket not yet done.
  client_->SocketForTesting().SignalConnectionComplete.connect(&hold, &HoldAfterReport::OnComplete);
  auto second = std::make_shared<std::promise<std::pair<ConnectionInfo, std::string>>>();
  worker_->PostSync([&] {
    client_->TryConnect(kSsrc, "", server_.Port(), [&, second](const ConnectionInfo&, const std::string&) {
      client_->TryConnect(kSsrc, server_.Host(), server_.Port(),
                          [second](const ConnectionInfo& info, const std::string& error) {
                            second->set_value({info, error});
                          });
      hold.retried.set_value();
    });
  });
  auto result = second->get_future();
  server_.AnswerDiscovery();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  auto [info, error] = result.get();
  EXPECT_TRUE(info.success) << error;
  // Gone before the listener is.
  worker_->PostSync([&] { client_.reset(); });
}

// A stalled name server holds up neither the client's destruction on the
// worker loop nor the loop's other tasks.
TEST_F(SocketClientTest, SlowLookupNeverStallsTheWorker) {
  testing::ScopedTestResolver resolver;
  resolver->Hold(true);
  auto attempt = StartAttempt("localhost");
  ASSERT_TRUE(resolver->WaitFor([&] { return resolver->calls == 1; }));
  worker_->PostSync([&] { client_.reset(); });
  bool ran = false;
  EXPECT_TRUE(worker_->PostSync([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(resolver->Returned(), 0);
  ASSERT_EQ(attempt.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(attempt.get().second, "Disconnected before we managed to connect");
}

// While the worker loop is stalled, received datagrams beyond the cap are
// dropped and counted, so the stall costs a bounded number of buffers, all
// taken from the pool the client filled; the free list is trimmed once they
// come back.
TEST_F(SocketClientTest, StalledWorkerCostsBoundedMemory) {
  LogCapture log;
  UdpPeer::Datagram client = Connect();
  const uint64_t allocationsBefore = uv::GetBufferPoolCounts().allocations;
  std::promise<void> stalled, release;
  std::shared_future<void> released = release.get_future().share();
  worker_->Post([&stalled, released] {
    stalled.set_value();
    released.wait_for(20s);
  });
  stalled.get_future().wait();
  // Small paced batches until the cap is reached, so the network thread, not
  // the kernel, is the one that drops.
  std::vector<uint8_t> junk(40, 0x80);
  size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client_->ReceiveDropCount() == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 32; ++i) server_.SendTo(junk, client);
    total += 32;
    std::this_thread::sleep_for(2ms);
  }
  uint64_t dropped = client_->ReceiveDropCount();
  const uv::BufferPoolCounts stall = uv::GetBufferPoolCounts();
  release.set_value();
  EXPECT_GT(dropped, 0u);
  // The queued datagrams, and at most the one libuv is reading into: only
  // that one may have come from the heap.
  EXPECT_LE(stall.receiveBuffersOut, SocketClient::kMaxDatagramsInFlight + 1);
  EXPECT_LE(stall.allocations - allocationsBefore, 1u);

  // The worker drains 512 failing decryptions: slow under a sanitizer on a busy machine.
  deadline = std::chrono::steady_clock::now() + 30s;
  while (uv::GetBufferPoolCounts().receiveBuffersOut > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  uv::BufferPoolCounts after = uv::GetBufferPoolCounts();
  EXPECT_LE(after.receiveBuffersOut, 1u);
  EXPECT_LE(after.receiveBuffers, uv::kReceivePoolHighWater);
  uint64_t failures = Stats()["transport"]["decryptionFailures"].asUInt64();
  EXPECT_GE(failures, 1u);
  EXPECT_LE(failures + client_->ReceiveDropCount(), total);
  EXPECT_LE(log.Count("Receive queue full, dropping packet."), 10 + client_->ReceiveDropCount() / 1000);
}

// A datagram's slot is free once its task ran, not when the whole batch a
// stalled worker took at once is gone: the count falls with each packet.
TEST_F(SocketClientTest, SlotIsFreedAsSoonAsItsTaskRan) {
  UdpPeer::Datagram client = Connect();
  const auto key = Key(3);
  SetKey("xsalsa20_poly1305_lite", key);
  PacketCrypter peer(kEncryptionXSalsa20Poly1305Lite, std::span<const uint8_t, 32>(key.data(), 32));
  // A promise that goes unset (a failed assertion) still ends the stall.
  std::promise<void> stalled, release;
  worker_->Post([&stalled, released = release.get_future().share()] {
    stalled.set_value();
    released.wait();
  });
  stalled.get_future().wait();
  // Batches the network thread takes whole before the next is sent, so the
  // socket's own buffer never overflows: every datagram is either in flight
  // or counted as dropped by the full queue, and none arrives once the
  // worker runs again.
  constexpr uint64_t kSent = 600, kBatch = 30;
  for (uint64_t i = 0; i < kSent; ++i) {
    std::vector<uint8_t> sealed = RtpPacket(0xFEDCBA98u, 40);
    size_t length = sealed.size();
    sealed.resize(length + 64);
    ASSERT_TRUE(peer.Encrypt(sealed.data(), &length, sealed.size()));
    sealed.resize(length);
    server_.SendTo(sealed, client.from, client.fromLen);
    if ((i + 1) % kBatch == 0) {
      ASSERT_TRUE(WaitUntil([&] {
        return client_->DatagramsInFlight() + client_->ReceiveDropCount() == i + 1;
      })) << "taken " << client_->DatagramsInFlight() << " + " << client_->ReceiveDropCount()
          << " of " << i + 1;
    }
  }
  release.set_value();
  ASSERT_TRUE(WaitForPackets(100));
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 1; i < 100; ++i) {
    ASSERT_LT(inFlightAtPacket_[i], inFlightAtPacket_[i - 1]) << "packet " << i;
  }
}

TEST_F(SocketClientTest, SendersOnThreeThreadsAcrossAKeySwap) {
  Connect();
  SetKey("xsalsa20_poly1305_suffix", Key(1));
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&, t] {
      auto packet = RtpPacket(kSsrc + t, 100);
      // Few enough that the peer's receive buffer holds them all.
      for (int i = 0; i < 40 && !stop.load(); ++i) {
        if (Send(packet)) ++sent;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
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
    if (!ok) { copy = wire->bytes; length = copy.size(); ok = b.Decrypt(copy.data(), &length); }
    if (!ok) { copy = wire->bytes; length = copy.size(); ok = c.Decrypt(copy.data(), &length); }
    ASSERT_TRUE(ok);
    EXPECT_EQ(length, 112u);
    ++checked;
  }
  EXPECT_EQ(checked, sent.load());
}

}  // namespace
}  // namespace corvane
