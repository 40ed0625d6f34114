// The voice server against the library's own UDP socket: what the server
// answers is what the client expects.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "tools/voice_server/lib/voice_server.h"
#include "voice/socket/udp_socket.h"

namespace corvane::tools {
namespace {

using namespace std::chrono_literals;

// Declared before the socket it listens to, so it outlives the socket's thread.
class SocketOutcome : public sigslot::has_slots<> {
 public:
  void Listen(UdpSocket& socket) {
    // Both handlers may run on the socket's own thread, so they record under the mutex and wake
    // any waiter.
    socket.SignalConnectionComplete.connect(this, &SocketOutcome::OnComplete);
    socket.SignalPingResolved.connect(this, &SocketOutcome::OnPing);
  }

  // Stores the outcome and its error text together, so a waiter reads a consistent pair.
  void OnComplete(const ConnectionInfo& info, const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    info_ = info;
    error_ = error;
    changed_.notify_all();
  }
  // The argument is ignored; only the number of resolved pings is counted.
  void OnPing(int) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pings_;
    changed_.notify_all();
  }

  // Bounded waits.
  bool WaitForCompletion(ConnectionInfo* info, std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate form covers a completion that arrived before the wait began, and spurious
    // wakeups. The wait gives up after 5 s.
    if (!changed_.wait_for(lock, 5s, [&] { return info_.has_value(); }))
      return false;
    *info = *info_;
    *error = error_;
    return true;
  }
  bool WaitForPing() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return pings_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // An empty optional means no completion yet, as distinct from a completion that failed.
  std::optional<ConnectionInfo> info_;
  std::string error_;
  int pings_ = 0;
};

// Short delays and three attempts, so each failing case runs out of attempts quickly.
UdpSocket::Config FastConfig() {
  UdpSocket::Config config;
  config.baseDelayMs = 20;
  config.maxDelayMs = 40;
  config.maxAttempts = 3;
  config.pingFirstDelayMs = 10;
  return config;
}

// A running server with the given faults, or null (with a test failure).
std::unique_ptr<VoiceServer> StartServer(const VoiceServerFaults& faults = {}) {
  VoiceServerOptions options;
  options.durationMs = 60000;
  options.faults = faults;
  auto server = std::make_unique<VoiceServer>(options);
  std::string error;
  // Returns null after recording the failure, so callers ASSERT on the pointer before using it.
  if (!server->Start(&error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return server;
}

TEST(VoiceServerUdpSocketTest, ConnectsPingsAndSeesTheMarking) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  {
    UdpSocket::Config config = FastConfig();
    // Enough attempts that a slow server thread still answers in time.
    config.maxAttempts = 100;
    SocketOutcome outcome;
    UdpSocket socket(config);
    outcome.Listen(socket);
    // Connects as SSRC 77 to the server's port on IPv4 loopback.
    socket.TryConnect(77, "127.0.0.1", server->port());
    ConnectionInfo info;
    std::string error;
    ASSERT_TRUE(outcome.WaitForCompletion(&info, &error));
    EXPECT_TRUE(info.success) << error;
    EXPECT_EQ(info.protocol, "udp");
    EXPECT_EQ(info.address, "127.0.0.1");
    // A successful completion carries the discovered address and a non-zero port taken from the
    // server's answer.
    EXPECT_NE(info.port, 0);
    EXPECT_TRUE(outcome.WaitForPing());
  }
  Json::Value report = server->Report();
  EXPECT_GE(report["requestsSeen"].asUInt64(), 1u);
  EXPECT_GE(report["pingsEchoed"].asUInt64(), 1u);
  ASSERT_GE(report["typeOfService"].size(), 1u);
  // The server records the type of service that UdpSocket set on its datagrams, and the first
  // value seen must be 0xA0.
  EXPECT_EQ(report["typeOfService"][0].asInt(), 0xA0);
}

TEST(VoiceServerUdpSocketTest, FaultsEndTheAttempt) {
  struct Case {
    const char* name;
    VoiceServerFaults faults;
    std::string error;
    // An answer that ends the attempt gets room to arrive from a slow server.
    int maxAttempts = 3;
  };
  // The expected texts are the socket's own error strings, compared in full.
  const Case cases[] = {
      {"wrong ssrc", {.wrongSsrc = true},
       "[OnConnectionResponse] Server acknowledged our connection attempt but the SSRC returned "
       "(78) did not match (77)",
       100},
      {"silent", {.silent = true}, "[OnConnectAttemptTimedOut] Connection timed out 3 times."},
      {"second socket", {.answerFromSecondSocket = true},
       "[OnConnectAttemptTimedOut] Connection timed out 3 times."},
      {"late answer", {.answerFromRequest = 4},
       "[OnConnectAttemptTimedOut] Connection timed out 3 times."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server and a new socket, so no fault setting or attempt count carries
    // over.
    auto server = StartServer(c.faults);
    ASSERT_TRUE(server);
    UdpSocket::Config config = FastConfig();
    config.maxAttempts = c.maxAttempts;
    // As in the first test, the outcome is declared before the socket so it outlives the socket's
    // thread.
    SocketOutcome outcome;
    UdpSocket socket(config);
    outcome.Listen(socket);
    socket.TryConnect(77, "127.0.0.1", server->port());
    ConnectionInfo info;
    std::string error;
    ASSERT_TRUE(outcome.WaitForCompletion(&info, &error));
    EXPECT_FALSE(info.success);
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace corvane::tools
