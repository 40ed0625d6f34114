/*
 * Tests the UDP socket on its own, over IPv4 and IPv6. The checks cover the bytes of the discovery
 * request, the retry schedule and timeout, rejection of a wrong SSRC or a foreign sender, pings
 * and RTT, how reads are dispatched, and send marking. A `UdpPeer` plays the server, and a
 * `Recorder` copies each signal from the socket's network thread under a mutex for the test thread
 * to wait on. `FastConfig` keeps the retry timing short and lets connections time out;
 * `PatientConfig` gives more attempts for cases where the test must answer in time. Further cases
 * cover a send made from inside the success signal, rejected retry settings, and failures in
 * resolution or destruction.
 */
#include "src/udp_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "native/transport/ip_discovery.h"
#include "tests/src/udp_peer.h"

namespace corvane {
namespace {

using testing::UdpPeer;
using namespace std::chrono_literals;

// Collects what the socket reports, from its network thread.
class Recorder : public sigslot::has_slots<> {
 public:
  // Connects every signal the tests look at. Each slot runs on the socket's network thread.
  explicit Recorder(UdpSocket& socket) {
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
    // Moves the buffer into a local copy before reading its used bytes. The copy is then destroyed
    // when the slot ends.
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

std::vector<uint8_t> Response(uint32_t ssrc, const std::string& address, uint16_t port) {
  // A discovery response is 74 bytes, the same size as the request.
  std::vector<uint8_t> bytes(74);
  WriteIpDiscoveryResponse(bytes.data(), ssrc, address, port);
  return bytes;
}

// The next datagram of `size` bytes within 3 s; pings and retries keep coming,
// so the wait is bounded by a deadline, not by silence.
std::optional<UdpPeer::Datagram> ReceiveOfSize(UdpPeer& peer, size_t size) {
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto datagram = peer.Receive(100);
    if (datagram && datagram->bytes.size() == size) return datagram;
  }
  return std::nullopt;
}

UdpSocket::Config FastConfig() {
  UdpSocket::Config config;
  config.baseDelayMs = 20;
  config.maxDelayMs = 60;
  // Three attempts at delays of 20, 40 and then 60 ms, which is 40 doubled and capped at
  // `maxDelayMs`.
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
  UdpSocket socket(PatientConfig());
  Recorder recorder(socket);
  // Chosen so the SSRC shows up at bytes 4–7 in big-endian order.
  const uint32_t ssrc = 0x89ABCDEF;  // above 2^31: printed unsigned
  socket.TryConnect(ssrc, server_.Host(), server_.Port());

  auto request = server_.Receive();
  ASSERT_TRUE(request);
  std::vector<uint8_t> expected(74, 0);
  expected[1] = 1;
  // The length field, 0x46 = 70, counts the bytes that follow the 4-byte header in the 74-byte
  // request.
  expected[3] = 0x46;
  expected[4] = 0x89, expected[5] = 0xAB, expected[6] = 0xCD, expected[7] = 0xEF;
  EXPECT_EQ(request->bytes, expected);
  // The marking is on by default.
  EXPECT_EQ(request->tos, 0xA0);

  server_.SendTo(Response(ssrc, "203.0.113.7", 50004), request->from, request->fromLen);
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));
  std::lock_guard<std::mutex> lock(recorder.mutex_);
  const auto& [info, error] = recorder.completions[0];
  EXPECT_TRUE(info.success);
  EXPECT_EQ(info.protocol, "udp");
  EXPECT_EQ(info.address, "203.0.113.7");
  EXPECT_EQ(info.port, 50004);
  EXPECT_EQ(error, "");
  ASSERT_FALSE(recorder.attempts.empty());
  // Attempt 1 reports the next delay as `baseDelayMs` (20) and result 0.
  EXPECT_EQ(recorder.attempts[0], std::make_tuple(1, 20, 0));
}

TEST_P(UdpSocketTest, AttemptScheduleAndTimeout) {
  UdpSocket socket(FastConfig());
  Recorder recorder(socket);
  socket.TryConnect(7, server_.Host(), server_.Port());
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));
  // Exactly three requests reach the peer, one per attempt, and no fourth follows within 50 ms.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(server_.Receive(100));
  EXPECT_FALSE(server_.Receive(50));
  std::lock_guard<std::mutex> lock(recorder.mutex_);
  // The delay doubles from 20 to 40, then is capped at 60. Retries report result 1 where the first
  // attempt reports 0.
  EXPECT_EQ(recorder.attempts, (std::vector<std::tuple<int, int, int>>{{1, 20, 0}, {2, 40, 1}, {3, 60, 1}}));
  EXPECT_FALSE(recorder.completions[0].first.success);
  EXPECT_EQ(recorder.completions[0].second, "[OnConnectAttemptTimedOut] Connection timed out 3 times.");
  EXPECT_FALSE(socket.IsConnecting());
}

TEST_P(UdpSocketTest, ZeroAttemptsTimesOutAtOnceWithoutRequest) {
  UdpSocket::Config config = FastConfig();
  // With zero attempts, `TryConnect` completes with a timeout at once. It sends no request and
  // emits no attempt signal.
  config.maxAttempts = 0;
  UdpSocket socket(config);
  Recorder recorder(socket);
  socket.TryConnect(7, server_.Host(), server_.Port());
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));
  EXPECT_FALSE(server_.Receive(50));
  std::lock_guard<std::mutex> lock(recorder.mutex_);
  EXPECT_TRUE(recorder.attempts.empty());
  EXPECT_EQ(recorder.completions[0].second, "[OnConnectAttemptTimedOut] Connection timed out 0 times.");
}

TEST_P(UdpSocketTest, WrongSsrcAndForeignSenders) {
  UdpSocket socket(PatientConfig());
  Recorder recorder(socket);
  socket.TryConnect(0x80000001u, server_.Host(), server_.Port());
  auto request = server_.Receive();
  ASSERT_TRUE(request);

  // Another host answering with our ssrc is ignored and counted.
  UdpPeer intruder(GetParam());
  // The intruder's datagram carries the right SSRC, but it comes from a different address. It is
  // counted in `ForeignDatagramCount` and does not complete the attempt.
  intruder.SendTo(Response(0x80000001u, "6.6.6.6", 1), request->from, request->fromLen);
  // The server answers with a ssrc that is not ours, and no NUL in the address.
  std::vector<uint8_t> response = Response(0xFFFFFFFEu, "", 9);
  // Fills bytes 8–71 with 'a', so the address field has no terminator. The completion must then
  // report an empty address.
  std::fill(response.begin() + 8, response.begin() + 72, 'a');
  server_.SendTo(response, request->from, request->fromLen);

  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));
  EXPECT_EQ(socket.ForeignDatagramCount(), 1u);
  std::lock_guard<std::mutex> lock(recorder.mutex_);
  ASSERT_EQ(recorder.completions.size(), 1u);
  EXPECT_FALSE(recorder.completions[0].first.success);
  EXPECT_EQ(recorder.completions[0].first.address, "");
  // Both SSRCs are printed as unsigned decimals: 0xFFFFFFFE is 4294967294 and 0x80000001 is
  // 2147483649.
  EXPECT_EQ(recorder.completions[0].second,
            "[OnConnectionResponse] Server acknowledged our connection attempt but the SSRC returned "
            "(4294967294) did not match (2147483649)");
}

TEST_P(UdpSocketTest, PingsLateResponsesAndReadDispatch) {
  UdpSocket socket(PatientConfig());
  Recorder recorder(socket);
  socket.TryConnect(5, server_.Host(), server_.Port());
  auto request = server_.Receive();
  ASSERT_TRUE(request);
  server_.SendTo(Response(5, "10.0.0.1", 1234), request->from, request->fromLen);
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));

  // First ping carries sequence 1 in native order; echo it 30 ms later.
  std::optional<UdpPeer::Datagram> ping = ReceiveOfSize(server_, 8);
  ASSERT_TRUE(ping);
  uint64_t sequence;
  std::memcpy(&sequence, ping->bytes.data(), 8);
  // The first ping's sequence is 1, read in host byte order as the socket wrote it.
  EXPECT_EQ(sequence, 1u);
  std::this_thread::sleep_for(30ms);
  server_.SendTo(ping->bytes, ping->from, ping->fromLen);
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.pings.empty(); }));
  {
    std::lock_guard<std::mutex> lock(recorder.mutex_);
    // The echo was held back 30 ms, so the measured RTT must be at least 30.
    EXPECT_GE(recorder.pings[0], 30);
  }

  // A late discovery response and media go to the read signal.
  server_.SendTo(Response(5, "10.0.0.1", 1234), request->from, request->fromLen);
  std::vector<uint8_t> media(172, 0x80);
  server_.SendTo(media, request->from, request->fromLen);
  ASSERT_TRUE(recorder.WaitFor([&] { return recorder.reads.size() >= 2; }));
  std::lock_guard<std::mutex> lock(recorder.mutex_);
  // A discovery response that arrives after the connection has completed is passed on unparsed as
  // a 74-byte read.
  EXPECT_EQ(recorder.reads[0].size(), 74u);
  EXPECT_EQ(recorder.reads[1], media);
  // Each read carries the previous read's receive time, so the second read's previous time is no
  // earlier than the first read's receive time.
  EXPECT_GE(recorder.readTimes[1].previousReceivedAtUs, recorder.readTimes[0].receivedAtUs);
}

TEST_P(UdpSocketTest, SendsAndMarkingSwitch) {
  UdpSocket socket(PatientConfig());
  Recorder recorder(socket);
  uv_buf_t buffer = uv_buf_init(nullptr, 0);
  // `AllocRequest` points `buffer` at storage for 3 bytes. The length is then set to the 3 bytes
  // actually sent.
  uv_udp_send_t* request = uv::AllocRequest(&buffer, 3);
  buffer.len = 3;
  // Not connected: refused, the caller keeps the request.
  EXPECT_FALSE(socket.Send(request, buffer));

  socket.TryConnect(5, server_.Host(), server_.Port());
  auto discovery = server_.Receive();
  ASSERT_TRUE(discovery);
  server_.SendTo(Response(5, "10.0.0.1", 1234), discovery->from, discovery->fromLen);
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));

  ConnectionSettings settings;
  // Turning `qos` off clears the marking, so the next datagram arrives with TOS 0.
  settings.qos = false;
  socket.ApplySettings(settings);
  std::memcpy(buffer.base, "abc", 3);
  ASSERT_TRUE(socket.Send(request, buffer));
  std::optional<UdpPeer::Datagram> got = ReceiveOfSize(server_, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tos, 0);
}

// Sends from another thread while the success report is being delivered, as
// an owner that starts sending once told it is connected does.
class SendOnSuccess : public sigslot::has_slots<> {
 public:
  explicit SendOnSuccess(UdpSocket& socket) : socket_(socket) {
    socket.SignalConnectionComplete.connect(this, &SendOnSuccess::OnComplete);
  }
  void OnComplete(const ConnectionInfo& info, const std::string&) {
    if (!info.success) return;
    // Sends from another thread while the completion signal is still being delivered. Joining
    // inside the slot makes the result visible before the next slot, the recorder's, runs.
    std::thread sender([&] {
      uv_buf_t buffer = uv_buf_init(nullptr, 0);
      uv_udp_send_t* request = uv::AllocRequest(&buffer, 3);
      std::memcpy(buffer.base, "xyz", 3);
      buffer.len = 3;
      accepted = socket_.Send(request, buffer);
      // A refused send leaves ownership of the request with the caller, so the caller frees it
      // here.
      if (!accepted) uv::FreeSendRequest(request, 0);
    });
    sender.join();
  }
  bool accepted = false;

 private:
  UdpSocket& socket_;
};

TEST_P(UdpSocketTest, SendAcceptedOnceSuccessIsReported) {
  UdpSocket socket(PatientConfig());
  // Connected first, so its slot has run by the time the recorder's has.
  SendOnSuccess sendOnSuccess(socket);
  Recorder recorder(socket);
  socket.TryConnect(5, server_.Host(), server_.Port());
  auto discovery = server_.Receive();
  ASSERT_TRUE(discovery);
  server_.SendTo(Response(5, "10.0.0.1", 1234), discovery->from, discovery->fromLen);
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));
  EXPECT_TRUE(sendOnSuccess.accepted);
  std::optional<UdpPeer::Datagram> got = ReceiveOfSize(server_, 3);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST_P(UdpSocketTest, RejectedRetrySettingsChangeNothing) {
  UdpSocket socket(FastConfig());
  Recorder recorder(socket);
  ConnectionSettings settings;
  // These retry settings are rejected: the first attempt still reports `FastConfig`'s 20 ms delay.
  settings.retries = ConnectionRetries{0, 60, 3};
  socket.ApplySettings(settings);
  socket.TryConnect(7, server_.Host(), server_.Port());
  ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));
  std::lock_guard<std::mutex> lock(recorder.mutex_);
  EXPECT_EQ(std::get<1>(recorder.attempts.at(0)), 20);
}

INSTANTIATE_TEST_SUITE_P(Families, UdpSocketTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(UdpSocketResolutionTest, FailuresAndDestructionMidway) {
  {
    UdpSocket socket(FastConfig());
    Recorder recorder(socket);
    socket.TryConnect(1, "", 9);
    ASSERT_TRUE(recorder.WaitFor([&] { return !recorder.completions.empty(); }));
    std::lock_guard<std::mutex> lock(recorder.mutex_);
    // libuv refuses an empty name before any lookup.
    EXPECT_EQ(recorder.completions[0].second, "[TryConnect] Failed to begin DNS resolution");
    EXPECT_FALSE(recorder.completions[0].first.success);
  }
  // Destroyed while resolving, then while attempting: neither blocks nor leaks.
  for (int i = 0; i < 20; ++i) {
    UdpSocket socket(FastConfig());
    socket.TryConnect(1, "127.0.0.1", 9);
    socket.TryConnect(1, "127.0.0.1", 9);
  }
  UdpPeer server;
  UdpSocket socket(FastConfig());
  // This socket is destroyed at the end of the test once its first request has been seen, so
  // destruction happens with an attempt under way.
  socket.TryConnect(1, server.Host(), server.Port());
  ASSERT_TRUE(server.Receive());
}

}  // namespace
}  // namespace corvane
