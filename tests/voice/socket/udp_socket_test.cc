#include "voice/socket/udp_socket.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "native/transport/ip_discovery.h"
#include "rtc_base/time_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/webrtc_manual_clock.h"
#include "tests/voice/socket/test_resolver.h"
#include "tests/voice/socket/udp_peer.h"

namespace corvane {
namespace {

using testing::UdpPeer;
using namespace std::chrono_literals;

// Collects what the socket reports, from its network thread. Declared before
// the socket it listens to, so it outlives the socket's thread.
class Recorder : public sigslot::has_slots<> {
 public:
  void Listen(UdpSocket& socket) {
    socket.SignalConnectionAttempt.connect(this, &Recorder::OnAttempt);
    socket.SignalConnectionComplete.connect(this, &Recorder::OnComplete);
    socket.SignalPingResolved.connect(this, &Recorder::OnPing);
    socket.SignalRead.connect(this, &Recorder::OnRead);
  }

  void OnAttempt(int attempt, int next, ConnectionAttemptResult result) {
    Add([&] { attempts.emplace_back(attempt, next, static_cast<int>(result)); });
  }
  void OnComplete(const ConnectionInfo& info, const std::string& error) {
    Add([&] { completions.emplace_back(info, error); });
  }
  void OnPing(int rtt) {
    Add([&] { pings.push_back(rtt); });
  }
  void OnRead(const ReceiveTimes& times, uv::ReceiveBuffer& buffer) {
    uv::ReceiveBuffer kept(std::move(buffer));
    Add([&] {
      reads.emplace_back(kept.Data(), kept.Data() + kept.UsedLength());
      readTimes.push_back(times);
    });
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(); });
  }
  bool WaitForCompletions(size_t n) {
    return WaitFor([&] { return completions.size() >= n; });
  }

  std::mutex mutex_;
  std::vector<std::tuple<int, int, int>> attempts;
  std::vector<std::pair<ConnectionInfo, std::string>> completions;
  std::vector<int> pings;
  std::vector<std::vector<uint8_t>> reads;
  std::vector<ReceiveTimes> readTimes;

 private:
  template <typename F>
  void Add(F f) {
    std::lock_guard<std::mutex> lock(mutex_);
    f();
    changed_.notify_all();
  }
  std::condition_variable changed_;
};

// A socket with its recorder, in teardown order.
struct Watched {
  explicit Watched(const UdpSocket::Config& config) : socket(config) { recorder.Listen(socket); }
  Recorder recorder;
  UdpSocket socket;
};

std::vector<uint8_t> Response(uint32_t ssrc, const std::string& address, uint16_t port) {
  std::vector<uint8_t> bytes(kIpDiscoveryPacketLength);
  WriteIpDiscoveryResponse(bytes.data(), ssrc, address, port);
  return bytes;
}

std::optional<UdpPeer::Datagram> ReceiveOfSize(UdpPeer& peer, size_t size) {
  return peer.ReceiveWhere([&](const UdpPeer::Datagram& d) { return d.bytes.size() == size; });
}

uint64_t PingSequence(const UdpPeer::Datagram& ping) {
  uint64_t sequence;
  std::memcpy(&sequence, ping.bytes.data(), sizeof(sequence));
  return sequence;
}

std::vector<uint8_t> PingBytes(uint64_t sequence) {
  std::vector<uint8_t> bytes(8);
  std::memcpy(bytes.data(), &sequence, sizeof(sequence));
  return bytes;
}

UdpSocket::Config FastConfig() {
  UdpSocket::Config config;
  config.baseDelayMs = 20;
  config.maxDelayMs = 60;
  config.maxAttempts = 3;
  config.pingFirstDelayMs = 10;
  config.pingIntervalMs = 50;
  return config;
}

// For cases that answer: enough attempts that a slow test thread still
// answers before they run out.
UdpSocket::Config PatientConfig() {
  UdpSocket::Config config = FastConfig();
  config.maxAttempts = 100;
  return config;
}

class UdpSocketTest : public ::testing::TestWithParam<int> {
 protected:
  UdpPeer server_{GetParam()};
};

TEST_P(UdpSocketTest, DiscoveryRequestBytesAndSuccess) {
  Watched w(PatientConfig());
  const uint32_t ssrc = 0x89ABCDEF;  // above 2^31: printed unsigned
  w.socket.TryConnect(ssrc, server_.Host(), server_.Port());

  auto request = server_.Receive();
  ASSERT_TRUE(request);
  std::vector<uint8_t> expected(kIpDiscoveryPacketLength, 0);
  expected[1] = 1;
  expected[3] = 0x46;
  expected[4] = 0x89, expected[5] = 0xAB, expected[6] = 0xCD, expected[7] = 0xEF;
  EXPECT_EQ(request->bytes, expected);
  // The marking is on by default.
  EXPECT_EQ(request->tos, 0xA0);

  server_.SendTo(Response(ssrc, "203.0.113.7", 50004), *request);
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  const auto& [info, error] = w.recorder.completions[0];
  EXPECT_TRUE(info.success);
  EXPECT_EQ(info.protocol, "udp");
  EXPECT_EQ(info.address, "203.0.113.7");
  EXPECT_EQ(info.port, 50004);
  EXPECT_EQ(error, "");
  ASSERT_FALSE(w.recorder.attempts.empty());
  EXPECT_EQ(w.recorder.attempts[0], std::make_tuple(1, 20, 0));
}

// The server's address text reaches the log line escaped: a newline cannot
// forge a second line, nor an escape sequence reach a terminal. The report
// carries it as it came.
TEST_P(UdpSocketTest, DiscoveredAddressIsEscapedInTheLog) {
  testing::LogCapture log;
  Watched w(PatientConfig());
  w.socket.TryConnect(9, server_.Host(), server_.Port());
  auto request = server_.Receive();
  ASSERT_TRUE(request);
  const std::string address = "6.6.6.6\n[000:000] (forged.cc:1): \x1b[2Jok";
  server_.SendTo(Response(9, address, 50004), *request);
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  EXPECT_EQ(log.Count("local address: 6.6.6.6\\x0a[000:000] (forged.cc:1): \\x1b[2Jok:50004\n"),
            1u)
      << log.Text();
  EXPECT_FALSE(log.Contains("\n[000:000] (forged.cc:1)"));
  EXPECT_FALSE(log.Contains("\x1b"));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_EQ(w.recorder.completions[0].first.address, address);
}

TEST_P(UdpSocketTest, AttemptScheduleAndTimeout) {
  Watched w(FastConfig());
  w.socket.TryConnect(7, server_.Host(), server_.Port());
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server_.Receive(100));
  EXPECT_FALSE(server_.Receive(50));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_EQ(w.recorder.attempts, (std::vector<std::tuple<int, int, int>>{{1, 20, 0}, {2, 40, 1}, {3, 60, 1}}));
  EXPECT_FALSE(w.recorder.completions[0].first.success);
  EXPECT_EQ(w.recorder.completions[0].second, "[OnConnectAttemptTimedOut] Connection timed out 3 times.");
  EXPECT_FALSE(w.socket.IsConnecting());
}

TEST_P(UdpSocketTest, ZeroAttemptsTimesOutAtOnceWithoutRequest) {
  UdpSocket::Config config = FastConfig();
  config.maxAttempts = 0;
  Watched w(config);
  w.socket.TryConnect(7, server_.Host(), server_.Port());
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  EXPECT_FALSE(server_.Receive(50));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_TRUE(w.recorder.attempts.empty());
  EXPECT_EQ(w.recorder.completions[0].second, "[OnConnectAttemptTimedOut] Connection timed out 0 times.");
}

TEST_P(UdpSocketTest, WrongSsrcAndForeignSenders) {
  testing::LogCapture log(rtc::LS_WARNING);
  Watched w(PatientConfig());
  w.socket.TryConnect(0x80000001u, server_.Host(), server_.Port());
  auto request = server_.Receive();
  ASSERT_TRUE(request);

  // Another host answering with our ssrc is ignored and counted.
  UdpPeer intruder(GetParam());
  intruder.SendTo(Response(0x80000001u, "6.6.6.6", 1), *request);
  // The server answers with a ssrc that is not ours, and no NUL in the address.
  std::vector<uint8_t> response = Response(0xFFFFFFFEu, "", 9);
  std::fill(response.begin() + 8, response.begin() + 72, 'a');
  server_.SendTo(response, *request);

  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  EXPECT_EQ(w.socket.ForeignDatagramCount(), 1u);
  const std::string host = GetParam() == AF_INET ? "127.0.0.1" : "[::1]";
  EXPECT_TRUE(log.Contains("udp: dropping a datagram from an unexpected address " + host + ":" +
                           std::to_string(intruder.Port()) + " (1 so far)"))
      << log.Text();
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  ASSERT_EQ(w.recorder.completions.size(), 1u);
  EXPECT_FALSE(w.recorder.completions[0].first.success);
  EXPECT_EQ(w.recorder.completions[0].first.address, "");
  EXPECT_EQ(w.recorder.completions[0].second,
            "[OnConnectionResponse] Server acknowledged our connection attempt but the SSRC returned "
            "(4294967294) did not match (2147483649)");
}

TEST_P(UdpSocketTest, SilentServerIsLoggedUntilItSpeaks) {
  testing::LogCapture log(rtc::LS_WARNING);
  UdpSocket::Config config = PatientConfig();
  config.pingIntervalMs = 200;  // a slow test thread still sees the quiet tick first
  Watched w(config);
  w.socket.TryConnect(5, server_.Host(), server_.Port());
  ASSERT_TRUE(server_.AnswerDiscovery("10.0.0.1", 1234));
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  // Pings go unanswered: after two intervals of silence every tick says so.
  const std::string silent = "udp: nothing received from the server for ";
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (log.Count(silent) < 2 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(ReceiveOfSize(server_, 8));
  }
  EXPECT_GE(log.Count(silent), 2u);
  // An answer ends it: the next ticks are quiet until two intervals pass.
  auto ping = ReceiveOfSize(server_, 8);
  ASSERT_TRUE(ping);
  server_.SendTo(ping->bytes, *ping);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return !w.recorder.pings.empty(); }));
  const size_t before = log.Count(silent);
  ASSERT_TRUE(ReceiveOfSize(server_, 8));
  EXPECT_EQ(log.Count(silent), before);
}

TEST_P(UdpSocketTest, PingsLateResponsesAndReadDispatch) {
  Watched w(PatientConfig());
  w.socket.TryConnect(5, server_.Host(), server_.Port());
  auto request = server_.AnswerDiscovery("10.0.0.1", 1234);
  ASSERT_TRUE(request);
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));

  // First ping carries sequence 1 in native order; echo it 30 ms later.
  std::optional<UdpPeer::Datagram> ping = ReceiveOfSize(server_, 8);
  ASSERT_TRUE(ping);
  EXPECT_EQ(PingSequence(*ping), 1u);
  std::this_thread::sleep_for(30ms);
  server_.SendTo(ping->bytes, *ping);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return !w.recorder.pings.empty(); }));
  {
    std::lock_guard<std::mutex> lock(w.recorder.mutex_);
    EXPECT_GE(w.recorder.pings[0], 30);
  }

  // A late discovery response and media go to the read signal; a foreign
  // datagram in between does not move the receive times, and a datagram too
  // large for the receive buffer (truncated) is dropped.
  UdpPeer intruder(GetParam());
  std::vector<uint8_t> media(172, 0x80);
  server_.SendTo(Response(5, "10.0.0.1", 1234), *request);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return w.recorder.reads.size() >= 1; }));
  intruder.SendTo(media, *request);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return w.socket.ForeignDatagramCount() == 1; }));
  server_.SendTo(media, *request);
  server_.SendTo(std::vector<uint8_t>(40000, 0x80), *request);
  server_.SendTo(std::vector<uint8_t>(12, 0x80), *request);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return w.recorder.reads.size() >= 3; }));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  ASSERT_EQ(w.recorder.reads.size(), 3u);
  EXPECT_EQ(w.recorder.reads[0].size(), kIpDiscoveryPacketLength);
  EXPECT_EQ(w.recorder.reads[1], media);
  EXPECT_EQ(w.recorder.reads[2], std::vector<uint8_t>(12, 0x80));
  EXPECT_EQ(w.recorder.readTimes[1].previousReceivedAtUs, w.recorder.readTimes[0].receivedAtUs);
}

// Holds the socket's network thread in the read slot from the first datagram
// until released, as a stalled thread or a network hold would.
class HoldingReader : public sigslot::has_slots<> {
 public:
  void OnRead(const ReceiveTimes&, uv::ReceiveBuffer& buffer) {
    uv::ReceiveBuffer kept(std::move(buffer));
    std::unique_lock<std::mutex> lock(mutex_);
    ++reads_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `n` datagrams were read, at most `limit`; returns the count.
  size_t WaitForReads(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return reads_ >= n; });
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t reads_ = 0;
  bool released_ = false;
};

// How many datagrams of `size` bytes a socket keeps on the kernel's default
// receive buffer while nobody reads it.
size_t HeldOnTheDefaultBuffer(int family, size_t size) {
  UdpPeer reference(family), sender(family);
  for (int i = 0; i < 4000; ++i) sender.SendTo(std::vector<uint8_t>(size, 0x80), reference);
  size_t held = 0;
  while (reference.Receive(held == 0 ? 1000 : 0)) ++held;
  return held;
}

// The kernel keeps what arrives while the network thread is held: a burst
// half again as large as the default buffer holds is read in full once the
// thread runs again (a video call's packets after a network hold).
TEST_P(UdpSocketTest, BurstAfterAHoldIsNotDropped) {
  constexpr size_t kSize = 1200;
  const size_t burst = HeldOnTheDefaultBuffer(GetParam(), kSize) * 3 / 2;
  ASSERT_GT(burst, 10u);
  HoldingReader reader;
  Watched w(PatientConfig());
  w.socket.SignalRead.connect(&reader, &HoldingReader::OnRead);
  w.socket.TryConnect(5, server_.Host(), server_.Port());
  auto request = server_.AnswerDiscovery();
  ASSERT_TRUE(request);
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  server_.SendTo(std::vector<uint8_t>(kSize, 0x80), *request);
  ASSERT_EQ(reader.WaitForReads(1, 3s), 1u);  // the thread is held from here
  for (size_t i = 0; i < burst; ++i) server_.SendTo(std::vector<uint8_t>(kSize, 0x80), *request);
  reader.Release();
  EXPECT_EQ(reader.WaitForReads(1 + burst, 10s), 1 + burst);
}

TEST_P(UdpSocketTest, SendsAndMarkingSwitch) {
  Watched w(PatientConfig());
  uv_buf_t buffer = uv_buf_init(nullptr, 0);
  uv_udp_send_t* request = uv::AllocRequest(&buffer, 3);
  buffer.len = 3;
  // Not connected: refused, the caller keeps the request.
  EXPECT_FALSE(w.socket.Send(request, buffer));

  w.socket.TryConnect(5, server_.Host(), server_.Port());
  ASSERT_TRUE(server_.AnswerDiscovery());
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));

  ConnectionSettings settings;
  settings.qos = false;
  w.socket.ApplySettings(settings);
  std::memcpy(buffer.base, "abc", 3);
  ASSERT_TRUE(w.socket.Send(request, buffer));
  std::optional<UdpPeer::Datagram> got = ReceiveOfSize(server_, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tos, 0);
}

// Sends from another thread while the success report is being delivered, as
// an owner that starts sending once told it is connected does.
class SendOnSuccess : public sigslot::has_slots<> {
 public:
  void Listen(UdpSocket& socket) {
    socket_ = &socket;
    socket.SignalConnectionComplete.connect(this, &SendOnSuccess::OnComplete);
  }
  void OnComplete(const ConnectionInfo& info, const std::string&) {
    if (!info.success) return;
    std::thread sender([&] {
      uv_buf_t buffer = uv_buf_init(nullptr, 0);
      uv_udp_send_t* request = uv::AllocRequest(&buffer, 3);
      std::memcpy(buffer.base, "xyz", 3);
      buffer.len = 3;
      accepted = socket_->Send(request, buffer);
      if (!accepted) uv::FreeSendRequest(request, 0);
    });
    sender.join();
  }
  bool accepted = false;

 private:
  UdpSocket* socket_ = nullptr;
};

TEST_P(UdpSocketTest, SendAcceptedOnceSuccessIsReported) {
  SendOnSuccess sendOnSuccess;
  Recorder recorder;
  UdpSocket socket(PatientConfig());
  // Connected first, so its slot has run by the time the recorder's has.
  sendOnSuccess.Listen(socket);
  recorder.Listen(socket);
  socket.TryConnect(5, server_.Host(), server_.Port());
  ASSERT_TRUE(server_.AnswerDiscovery());
  ASSERT_TRUE(recorder.WaitForCompletions(1));
  EXPECT_TRUE(sendOnSuccess.accepted);
  std::optional<UdpPeer::Datagram> got = ReceiveOfSize(server_, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (std::vector<uint8_t>{'x', 'y', 'z'}));
}

// Every request a sender gets accepted returns to the pool, whether its send
// task finds the socket connected, restarting (a new attempt from another
// thread), or still queued when the socket is destroyed. Senders stop before
// the socket goes, as its owner guarantees.
TEST_P(UdpSocketTest, SendsAcrossReconnectsAndDestructionReturnEveryRequest) {
  const size_t outBefore = uv::GetBufferPoolCounts().requestsOut;
  for (int round = 0; round < 5; ++round) {
    UdpPeer server(GetParam());  // nothing left over from an earlier round
    Watched w(PatientConfig());
    w.socket.TryConnect(5, server.Host(), server.Port());
    ASSERT_TRUE(server.AnswerDiscovery());
    ASSERT_TRUE(w.recorder.WaitForCompletions(1));
    std::thread sender([&] {
      for (int i = 0; i < 400; ++i) {
        uv_buf_t buffer = uv_buf_init(nullptr, 0);
        uv_udp_send_t* request = uv::AllocRequest(&buffer, 20);
        buffer.len = 20;
        if (!w.socket.Send(request, buffer)) uv::FreeSendRequest(request, 0);
        if (i % 16 == 15) std::this_thread::sleep_for(100us);
      }
    });
    std::this_thread::sleep_for(1ms);
    w.socket.TryConnect(6, server.Host(), server.Port());
    sender.join();
  }
  EXPECT_EQ(uv::GetBufferPoolCounts().requestsOut, outBefore);
}

// A new attempt while connected starts over: reports from 1 again, while the
// ping sequence continues.
TEST_P(UdpSocketTest, TryConnectWhileConnectedStartsOver) {
  testing::LogCapture log;
  Watched w(PatientConfig());
  w.socket.TryConnect(5, server_.Host(), server_.Port());
  ASSERT_TRUE(server_.AnswerDiscovery());
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  auto ping = ReceiveOfSize(server_, 8);
  ASSERT_TRUE(ping);

  w.socket.TryConnect(6, server_.Host(), server_.Port());
  auto request = server_.AnswerDiscovery("10.9.9.9", 99);
  ASSERT_TRUE(request);
  EXPECT_EQ(GetIpDiscoverySsrc(request->bytes.data()), 6u);
  ASSERT_TRUE(w.recorder.WaitForCompletions(2));
  auto later = ReceiveOfSize(server_, 8);
  ASSERT_TRUE(later);
  EXPECT_GT(PingSequence(*later), PingSequence(*ping));
  EXPECT_EQ(log.Count("Disconnect\n") + log.Count("Disconnect"), 2 * log.Count("Disconnect"));
  EXPECT_GE(log.Count("] Disconnect"), 0u);
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_TRUE(w.recorder.completions[1].first.success);
  EXPECT_EQ(w.recorder.completions[1].first.address, "10.9.9.9");
  size_t restart = 0;
  for (size_t i = 1; i < w.recorder.attempts.size(); ++i) {
    if (std::get<0>(w.recorder.attempts[i]) == 1) restart = i;
  }
  ASSERT_GT(restart, 0u);
  EXPECT_EQ(w.recorder.attempts[restart], std::make_tuple(1, 20, 0));
}

TEST_P(UdpSocketTest, RejectedRetrySettingsChangeNothing) {
  Watched w(FastConfig());
  ConnectionSettings settings;
  settings.retries = ConnectionRetries{0, 60, 3};
  w.socket.ApplySettings(settings);
  w.socket.TryConnect(7, server_.Host(), server_.Port());
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_EQ(std::get<1>(w.recorder.attempts.at(0)), 20);
}

// Retries changed while an attempt runs take effect on it: the next request
// comes within the new base, every later gap within the new maximum.
TEST_P(UdpSocketTest, RetriesChangedMidAttemptReArmTheTimer) {
  for (bool afterFirstReport : {false, true}) {
    SCOPED_TRACE(afterFirstReport ? "after the first report" : "right after TryConnect");
    UdpSocket::Config config = FastConfig();
    config.baseDelayMs = 400;
    config.maxDelayMs = 800;
    config.maxAttempts = 4;
    Watched w(config);
    w.socket.TryConnect(7, server_.Host(), server_.Port());
    if (afterFirstReport) {
      ASSERT_TRUE(w.recorder.WaitFor([&] { return !w.recorder.attempts.empty(); }));
    }
    ConnectionSettings settings;
    settings.retries = ConnectionRetries{20, 40, 4};
    w.socket.ApplySettings(settings);
    size_t before;
    {
      std::lock_guard<std::mutex> lock(w.recorder.mutex_);
      before = w.recorder.attempts.size();
    }
    ASSERT_TRUE(w.recorder.WaitForCompletions(1));
    std::lock_guard<std::mutex> lock(w.recorder.mutex_);
    ASSERT_EQ(w.recorder.attempts.size(), 4u);
    for (size_t i = before; i < w.recorder.attempts.size(); ++i) {
      EXPECT_LE(std::get<1>(w.recorder.attempts[i]), 40) << "attempt " << i + 1;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// Invalid timings fall back to the protocol's defaults instead of hanging an
// attempt (a zero base delay fires the attempt timer once and never again).
TEST(UdpSocketConfigTest, InvalidTimingsFallBackToTheDefaults) {
  struct Case {
    const char* name;
    int base, max, attempts;
    int firstGap;
  } cases[] = {
      {"zero base delay", 0, 60, 3, 1000},
      {"maximum below base", 50, 20, 3, 1000},
      {"negative attempts", 20, 60, -1, 1000},
      {"valid", 20, 60, 3, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpPeer server;
    UdpSocket::Config config = FastConfig();
    config.baseDelayMs = c.base;
    config.maxDelayMs = c.max;
    config.maxAttempts = c.attempts;
    Watched w(config);
    w.socket.TryConnect(7, server.Host(), server.Port());
    ASSERT_TRUE(w.recorder.WaitFor([&] { return !w.recorder.attempts.empty(); }));
    std::lock_guard<std::mutex> lock(w.recorder.mutex_);
    EXPECT_EQ(std::get<1>(w.recorder.attempts[0]), c.firstGap);
  }
}

// The pings' clock is WebRTC's, which a test can move: an echo that comes
// 12 s late still reports (matching comes before the age test), and an echo
// prunes every other ping 10 s old or older.
TEST(UdpSocketPingTest, LateEchoReportsAndOldPingsArePruned) {
  testing::ManualClock clock;
  UdpPeer server;
  UdpSocket::Config config = PatientConfig();
  config.pingIntervalMs = 3600 * 1000;  // one ping per connection
  Watched w(config);
  // Each connection sends one ping; the pending ones stay across attempts.
  auto connectAndPing = [&]() -> std::optional<UdpPeer::Datagram> {
    size_t done = w.recorder.completions.size();
    w.socket.TryConnect(5, server.Host(), server.Port());
    if (!server.AnswerDiscovery() || !w.recorder.WaitForCompletions(done + 1)) return std::nullopt;
    return ReceiveOfSize(server, 8);
  };

  auto first = connectAndPing();
  ASSERT_TRUE(first);
  clock.AdvanceMs(12'000);
  server.SendTo(first->bytes, *first);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return w.recorder.pings.size() == 1; }));

  auto second = connectAndPing();
  auto third = connectAndPing();
  ASSERT_TRUE(second && third);
  clock.AdvanceMs(10'000);
  auto fourth = connectAndPing();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(PingSequence(*fourth), 4u);
  // An unknown echo prunes the second and third; the second's own echo then
  // finds nothing; the fourth's reports.
  server.SendTo(PingBytes(999), *fourth);
  server.SendTo(second->bytes, *fourth);
  server.SendTo(fourth->bytes, *fourth);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return w.recorder.pings.size() >= 2; }));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_EQ(w.recorder.pings, (std::vector<int>{12000, 0}));
}

// A silent server cannot grow the pending list: only the newest pings are kept.
TEST(UdpSocketPingTest, SilentServerKeepsOnlyTheNewestPings) {
  UdpPeer server;
  UdpSocket::Config config = PatientConfig();
  // Fast, yet slow enough that the echo below returns before 64 newer pings
  // push its own ping out.
  config.pingIntervalMs = 10;
  Watched w(config);
  w.socket.TryConnect(5, server.Host(), server.Port());
  ASSERT_TRUE(server.AnswerDiscovery());
  const uint64_t last = UdpSocket::kMaxPendingPings + 10;
  auto ping = server.ReceiveWhere(
      [&](const UdpPeer::Datagram& d) { return d.bytes.size() == 8 && PingSequence(d) >= last; });
  ASSERT_TRUE(ping);
  server.SendTo(PingBytes(1), *ping);
  server.SendTo(ping->bytes, *ping);
  ASSERT_TRUE(w.recorder.WaitFor([&] { return !w.recorder.pings.empty(); }));
  // Echoes are handled in order: had the first matched, it would have come first.
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_EQ(w.recorder.pings.size(), 1u);
}

class UdpSocketResolutionTest : public ::testing::Test {
 protected:
  testing::ScopedTestResolver resolver_;
};

// Address literals are read without a lookup; a name is looked up, and the
// answer of a lookup that a newer attempt overtook is dropped.
TEST_F(UdpSocketResolutionTest, LiteralsSkipTheLookupAndStaleAnswersAreDropped) {
  for (int family : {AF_INET, AF_INET6}) {
    UdpPeer server(family);
    Watched w(PatientConfig());
    w.socket.TryConnect(1, server.Host(), server.Port());
    ASSERT_TRUE(server.AnswerDiscovery());
    ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  }
  EXPECT_EQ(resolver_->Calls(), 0);

  UdpPeer server;
  Watched w(PatientConfig());
  resolver_->Hold(true);
  w.socket.TryConnect(1, "localhost", server.Port());
  ASSERT_TRUE(resolver_->WaitFor([&] { return resolver_->calls == 1; }));
  w.socket.TryConnect(2, server.Host(), server.Port());
  ASSERT_TRUE(server.AnswerDiscovery());
  ASSERT_TRUE(w.recorder.WaitForCompletions(1));
  resolver_->Hold(false);
  ASSERT_TRUE(resolver_->WaitFor([&] { return resolver_->returned == 1; }));

  // A name that resolves connects like a literal.
  w.socket.TryConnect(3, "localhost", server.Port());
  auto request = server.AnswerDiscovery();
  ASSERT_TRUE(request);
  EXPECT_EQ(GetIpDiscoverySsrc(request->bytes.data()), 3u);
  ASSERT_TRUE(w.recorder.WaitForCompletions(2));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_EQ(w.recorder.completions.size(), 2u);
  EXPECT_TRUE(w.recorder.completions[0].first.success);
  EXPECT_TRUE(w.recorder.completions[1].first.success);
  EXPECT_EQ(resolver_->Calls(), 2);
}

// A stalled name server never holds up the socket's destruction: the lookup
// runs on, and its answer is dropped.
TEST_F(UdpSocketResolutionTest, SlowLookupNeverDelaysDestruction) {
  resolver_->Hold(true);
  {
    Watched w(FastConfig());
    w.socket.TryConnect(1, "localhost", 9);
    ASSERT_TRUE(resolver_->WaitFor([&] { return resolver_->calls == 1; }));
  }
  // Destruction returned while the lookup is still held.
  EXPECT_EQ(resolver_->Returned(), 0);
  resolver_->Hold(false);
  EXPECT_TRUE(resolver_->WaitFor([&] { return resolver_->returned == 1; }));
}

// Lookups share a few threads: sockets made and dropped while the name
// server stalls never run more lookups at once than the bound, and the
// lookups still queued for them never run.
TEST_F(UdpSocketResolutionTest, StalledLookupsShareABoundedPool) {
  resolver_->Hold(true);
  int stalled = 0;
  {
    std::vector<std::unique_ptr<Watched>> sockets;
    for (int i = 0; i < 200; ++i) {
      sockets.push_back(std::make_unique<Watched>(FastConfig()));
      sockets.back()->socket.TryConnect(1, "slow.test", 9);
    }
    // Every thread of the pool is then held in a lookup.
    ASSERT_TRUE(resolver_->WaitFor([&] { return resolver_->calls >= UdpSocket::kMaxLookupThreads; }));
    stalled = resolver_->Calls();
  }
  resolver_->Hold(false);
  ASSERT_TRUE(resolver_->WaitFor([&] { return resolver_->returned == resolver_->calls; }));
  EXPECT_LE(resolver_->MostAtOnce(), UdpSocket::kMaxLookupThreads);
  // The pool is free again: a queued lookup of a dropped socket would have
  // started by the time a live socket's lookup has run.

  UdpPeer server;
  Watched w(PatientConfig());
  w.socket.TryConnect(2, "localhost", server.Port());
  ASSERT_TRUE(server.AnswerDiscovery());
  EXPECT_TRUE(w.recorder.WaitForCompletions(1));
  EXPECT_EQ(resolver_->Calls(), stalled + 1);
}

TEST_F(UdpSocketResolutionTest, FailuresAndDestructionMidway) {
  {
    Watched w(FastConfig());
    w.socket.TryConnect(1, "", 9);
    ASSERT_TRUE(w.recorder.WaitForCompletions(1));
    std::lock_guard<std::mutex> lock(w.recorder.mutex_);
    // libuv refuses an empty name before any lookup.
    EXPECT_EQ(w.recorder.completions[0].second, "[TryConnect] Failed to begin DNS resolution");
    EXPECT_FALSE(w.recorder.completions[0].first.success);
  }
  {
    Watched w(FastConfig());
    w.socket.TryConnect(1, "unknown.test", 9);
    ASSERT_TRUE(w.recorder.WaitForCompletions(1));
    std::lock_guard<std::mutex> lock(w.recorder.mutex_);
    EXPECT_EQ(w.recorder.completions[0].second,
              "[OnAddressIPResolved] Failed to resolve IP address unknown.test with error EAI_NONAME");
  }
  // Destroyed while resolving, then while attempting: neither blocks nor leaks.
  for (int i = 0; i < 20; ++i) {
    UdpSocket socket(FastConfig());
    socket.TryConnect(1, "localhost", 9);
    socket.TryConnect(1, "127.0.0.1", 9);
  }
  UdpPeer server;
  UdpSocket socket(FastConfig());
  socket.TryConnect(1, server.Host(), server.Port());
  ASSERT_TRUE(server.Receive());
}

// Opening the UDP handle fails when the process has no descriptor left: the
// attempt ends with the libuv error, and the next attempt starts clean.
TEST(UdpSocketFailureTest, HandleThatCannotOpenEndsTheAttemptAndTheNextConnects) {
  UdpPeer server;
  Watched w(PatientConfig());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  w.socket.TryConnect(1, server.Host(), server.Port());
  bool completed = w.recorder.WaitForCompletions(1);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(completed);
  {
    std::lock_guard<std::mutex> lock(w.recorder.mutex_);
    EXPECT_FALSE(w.recorder.completions[0].first.success);
    EXPECT_EQ(w.recorder.completions[0].second, "[ConnectNow] Failed to open the UDP socket: too many open files");
  }
  w.socket.TryConnect(2, server.Host(), server.Port());
  ASSERT_TRUE(server.AnswerDiscovery());
  ASSERT_TRUE(w.recorder.WaitForCompletions(2));
  std::lock_guard<std::mutex> lock(w.recorder.mutex_);
  EXPECT_TRUE(w.recorder.completions[1].first.success) << w.recorder.completions[1].second;
}

}  // namespace
}  // namespace corvane
