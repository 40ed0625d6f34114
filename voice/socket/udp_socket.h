#pragma once

#include <netdb.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "native/core/options.h"
#include "native/transport/connection_info.h"
#include "native/uv/allocator.h"
#include "native/uv/threaded_event_loop.h"
#include "rtc_base/third_party/sigslot/sigslot.h"

namespace corvane {

// Receive times of one datagram, on WebRTC's monotonic clock (microseconds).
struct ReceiveTimes {
  int64_t receivedAtUs = 0;
  int64_t previousReceivedAtUs = 0;
};

// The UDP endpoint of one voice connection. All socket work runs on a network
// loop of its own: resolution, IP discovery with retries, pings, sends and
// receives. Only datagrams from the resolved server address are accepted.
// Address literals are read on the network thread; names are looked up on a
// thread of their own whose answer the socket drops when it is gone, so
// neither the network thread nor the destructor waits for a name server.
class UdpSocket {
 public:
  // Timings and initial retry values; the defaults are the protocol's. An
  // invalid retry triple (base delay below 1 ms, maximum below the base,
  // negative attempts) or ping timing (negative first delay, interval below
  // 1 ms) is logged and replaced by the defaults. Zero attempts is allowed:
  // the attempt then times out at once.
  struct Config {
    int pingFirstDelayMs = 100;
    int pingIntervalMs = 5000;
    int baseDelayMs = 1000;
    int maxDelayMs = 3000;
    int maxAttempts = 3;
  };

  UdpSocket();
  explicit UdpSocket(const Config& config);
  ~UdpSocket();

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Off the network thread. Returns at once; the sequence reports through the
  // signals.
  void TryConnect(uint32_t ssrc, const std::string& host, uint16_t port);
  // Off the network thread. False when not connected: the caller keeps the
  // request. True: the socket owns it and returns it to the pool when done.
  bool Send(uv_udp_send_t* request, uv_buf_t buffer);
  // Off the network thread; waits until applied. New retries also re-arm a
  // running attempt.
  void ApplySettings(const ConnectionSettings& settings);
  bool IsConnecting() const { return connecting_.load(); }

  // Datagrams dropped because they came from another address than the server
  // (logged rate-limited, with the sender's address).
  uint64_t ForeignDatagramCount() const { return foreignDatagrams_.load(); }
  // Sends the system reported as failed, and sends dropped because a libuv
  // call of the current attempt failed. Any thread.
  uint64_t SendFailureCount() const { return sendFailures_.load(); }

  // Pings sent and not yet echoed that are remembered at most; older ones are
  // forgotten, so a silent server cannot grow the list.
  static constexpr size_t kMaxPendingPings = 64;
  // Threads that name lookups of all sockets share.
  static constexpr int kMaxLookupThreads = 4;

  // The slot takes the buffer by moving it out (sigslot cannot pass rvalues).
  sigslot::signal2<const ReceiveTimes&, uv::ReceiveBuffer&> SignalRead;
  sigslot::signal1<int> SignalPingResolved;
  sigslot::signal2<const ConnectionInfo&, const std::string&> SignalConnectionComplete;
  sigslot::signal3<int, int, ConnectionAttemptResult> SignalConnectionAttempt;

 private:
  struct ConnectState {
    std::string host;
    uint16_t port = 0;
    uint32_t ssrc = 0;
    std::string externalAddress;
    uint16_t externalPort = 0;
  };
  struct PendingPing {
    uint64_t sequence;
    int64_t sentAtNs;
  };
  struct LookupLink;
  struct AddrInfoDeleter {
    void operator()(addrinfo* result) const;
  };
  using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

  static Config Validate(const Config& config);
  static void RunLookup(std::shared_ptr<LookupLink> link, uint64_t generation, std::string host,
                        std::string service, addrinfo hints);

  void Initialize();
  void Destroy();
  void InitQoS();
  void DeinitQoS();
  void ApplyQoS(bool on);
  void udpSafeSend(uv_udp_send_t* request, uv_buf_t buffer);
  void DisconnectOnNetworkThread();
  bool ParseAddrInfo(const addrinfo* result);
  void CloseSocketHandle();
  void ReportUvFailure(const char* function, int line, int code);
  void CountSendFailure(int code);

  void TryConnectOnNetworkThread(uint32_t ssrc, const std::string& host, uint16_t port);
  bool StartLookup(const std::string& host, const std::string& service, const addrinfo& hints);
  void OnLookupDone(uint64_t generation, int status, AddrInfoPtr result);
  void OnAddressIPResolved(int status, addrinfo* result);
  void ConnectNow();
  static void StaticOnAttemptTimer(uv_timer_t* timer);
  void ConnectionAttempt(uv_timer_t* timer);
  void OnConnectionResponse(const uint8_t* response, size_t length);
  void ConnectionAttemptFinished(bool success, const std::string& error);
  void SendPing();
  void LogSilence();
  void ResolvePing(uint64_t sequence, const ReceiveTimes& times);
  bool IsFromServer(const sockaddr* sender) const;

  static void StaticOnUdpSocketRead(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buffer,
                                    const sockaddr* sender, unsigned flags);
  static void StaticOnSent(uv_udp_send_t* request, int status);

  const Config config_;
  std::unique_ptr<uv::ThreadedEventLoop> networkLoop_;
  uv_udp_t* socket_ = nullptr;
  sockaddr_storage* address_ = nullptr;
  std::atomic<bool> connected_{false};
  std::atomic<bool> connecting_{false};
  uv_async_t* wake_ = nullptr;
  // A libuv call of the current attempt failed: its sends are dropped
  // (counted and logged). Cleared when a new attempt starts.
  bool uvFailed_ = false;
  bool qos_ = true;
  int64_t lastReceiveUs_ = 0;
  // Ping ticks in a row that found the server silent; logged rate-limited.
  uint64_t silentTicks_ = 0;
  uint64_t nextPingSequence_ = 1;
  std::list<PendingPing> pendingPings_;
  uv_timer_t* pingTimer_ = nullptr;
  ConnectState connection_;
  uv_timer_t* attemptTimer_ = nullptr;
  int baseDelayMs_;
  int maxDelayMs_;
  int maxAttempts_;
  int attemptCount_ = 0;
  int lastUvResult_ = 0;
  // Each attempt's lookup carries the generation it was started with; an
  // answer of another generation is stale and dropped.
  uint64_t resolutionGeneration_ = 0;
  // Shared with lookup threads; cut by the destructor before the loop stops.
  std::shared_ptr<LookupLink> lookupLink_;
  std::atomic<bool> destroying_{false};
  std::atomic<uint64_t> foreignDatagrams_{0};
  std::atomic<uint64_t> sendFailures_{0};
};

// Seam for tests: the getaddrinfo that name lookups use (null: the system's).
// Address literals never reach it.
using GetAddrInfoFunction = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
void SetGetAddrInfoForTesting(GetAddrInfoFunction function);

}  // namespace corvane
