#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native/core/options.h"
#include "native/encryption/nonce_memory.h"
#include "native/encryption/packet_crypter.h"
#include "native/transport/connection_info.h"
#include "native/uv/post_queue.h"
#include "native/uv/threaded_event_loop.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/socket/udp_socket.h"

namespace corvane {

enum PacketType : int {
  kPacketTypeRtp = 1,
  kPacketTypeRtcp = 2,
};

// The voice transport of one connection: owns the UDP socket and the packet
// crypter, encrypts and sends what WebRTC hands it (any thread), decrypts
// received datagrams and emits them on the worker loop, and carries the
// socket's reports from the network thread to the worker loop.
//
// Lifetime: the client is created and destroyed on the worker loop. Its mutex
// guards the socket and the crypter, not the client itself, so a sending
// thread must never be the one that releases it: callers hold the client by
// std::shared_ptr and a copy taken on a sending thread is never the last
// reference, or they stop their sending threads before releasing it. The
// destructor asserts the worker loop.
class SocketClient : public sigslot::has_slots<> {
 public:
  using ConnectCallback = std::function<void(const ConnectionInfo&, const std::string&)>;

  // Received datagrams queued for the worker loop at most; each holds a
  // 32 KiB pooled buffer, so a stalled loop costs at most 16 MiB. Datagrams
  // beyond it are dropped and counted.
  static constexpr uint32_t kMaxDatagramsInFlight = 512;
  // Any thread: received datagrams whose task has not run yet.
  uint32_t DatagramsInFlight() const { return datagramsInFlight_.load(std::memory_order_relaxed); }

  // Worker loop.
  explicit SocketClient(const std::shared_ptr<uv::ThreadedEventLoop>& workerLoop,
                        const UdpSocket::Config& socketConfig = UdpSocket::Config());
  // Worker loop: destroys the socket, then runs what its thread still posted.
  ~SocketClient() override;

  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  // Worker loop.
  void TryConnect(uint32_t ssrc, const std::string& host, uint16_t port, ConnectCallback done);
  void GetEncryptionModes(std::vector<std::string>& out);
  void GetStats(Json::Value& root);
  void ApplySettings(const ConnectionSettings& settings);
  void SetEncryptionSettings(const EncryptionSettings& settings);

  // Any thread (see Lifetime above). False when encryption fails or the
  // socket is not connected.
  bool SendPacket(const uint8_t* data, int len);
  // Any thread: a send could be encrypted now (a key is set).
  bool CanEncrypt();

  // Any thread. Sends the system reported as failed or dropped after a
  // socket failure, and received datagrams dropped because too many were
  // queued. Not part of the statistics, whose keys are fixed.
  uint64_t SendFailureCount();
  uint64_t ReceiveDropCount() const;

  // type, data, length, receive times, synchronisation source; worker loop.
  sigslot::signal5<int, const uint8_t*, size_t, const ReceiveTimes*, uint32_t> SignalPacket;

  // Seam for tests: the socket, whose signals a test may listen to as well.
  UdpSocket& SocketForTesting() { return *udpSocket_; }

 private:
  struct ConnectAttempt {
    std::string host;
    int32_t port;
  };

  void ReadOnWorkerThread(const ReceiveTimes& times, uv::ReceiveBuffer& buffer);
  void OnRead(const ReceiveTimes& times, uv::ReceiveBuffer& buffer);
  void OnPingResolved(int rttMs);
  void OnConnectionComplete(const ConnectionInfo& info, const std::string& error);
  void OnConnectionAttempt(int attempt, int nextAttemptInMs, ConnectionAttemptResult result);
  void LogDecryptionFailure();
  bool IsLateDiscoveryAnswer(const uint8_t* data, size_t length) const;

  // Declared before queue_: tasks destroyed with it still release their slot.
  std::atomic<uint32_t> datagramsInFlight_{0};
  std::atomic<uint64_t> receiveDrops_{0};
  std::unique_ptr<uv::PostQueue> queue_;
  std::shared_ptr<uv::ThreadedEventLoop> workerLoop_;
  // Guards udpSocket_ (detached by the destructor), the crypter and the
  // nonce memory. The worker thread, the only one that replaces the crypter,
  // decrypts with it without the lock.
  std::mutex mutex_;
  std::unique_ptr<UdpSocket> udpSocket_;
  std::unique_ptr<PacketCrypter> crypter_;
  NonceMemory nonceMemory_;
  // Worker thread: whether the nonce warning of mode xsalsa20_poly1305 was
  // logged for this connection.
  bool warnedNonceReuse_ = false;
  uint32_t decryptionFailures_ = 0;
  std::string localAddress_;
  std::vector<ConnectAttempt> connectAttempts_;
  int32_t rtt_ = 0;
  bool attemptInProgress_ = false;
  // The source of the attempt in progress, and of the connection once one
  // succeeded: a discovery answer for it after that is the server answering
  // a retry late, not a packet.
  uint32_t attemptSsrc_ = 0;
  std::optional<uint32_t> connectedSsrc_;
  std::function<void(int, const std::string&, uint16_t)> onPing_;
  ConnectCallback onConnect_;
  std::function<void(int, int, ConnectionAttemptResult)> onConnectionAttempt_;
};

}  // namespace corvane
