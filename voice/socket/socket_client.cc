#include "voice/socket/socket_client.h"

#include <sodium.h>

#include <cstring>
#include <span>
#include <utility>

#include "native/core/check.h"
#include "native/core/log_limit.h"
#include "native/transport/packets.h"
#include "native/uv/allocator.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"

namespace corvane {
namespace {

// One of the client's in-flight receive slots, held by a datagram's task
// until the task has run or is destroyed unrun.
// Every datagram that may wait finds a kept buffer once the pool is warm.
static_assert(SocketClient::kMaxDatagramsInFlight <= uv::kReceivePoolHighWater);

class InFlightSlot {
 public:
  explicit InFlightSlot(std::atomic<uint32_t>* count) : count_(count) {}
  InFlightSlot(InFlightSlot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  InFlightSlot(const InFlightSlot&) = delete;
  InFlightSlot& operator=(const InFlightSlot&) = delete;
  ~InFlightSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t>* count_;
};

}  // namespace

SocketClient::SocketClient(const std::shared_ptr<uv::ThreadedEventLoop>& workerLoop,
                           const UdpSocket::Config& socketConfig)
    : queue_(std::make_unique<uv::PostQueue>(workerLoop->GetLoop())),
      workerLoop_(workerLoop),
      udpSocket_(std::make_unique<UdpSocket>(socketConfig)),
      crypter_(std::make_unique<PacketCrypter>()) {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  // What a datagram takes on its way to the worker is pooled before the
  // first one comes, up to the most that may wait: the receive path then
  // allocates nothing however far the worker falls behind.
  queue_->Reserve(kMaxDatagramsInFlight);
  task_blocks::Reserve(kMaxDatagramsInFlight);
  uv::ReserveReceiveBuffers(kMaxDatagramsInFlight);
  udpSocket_->SignalRead.connect(this, &SocketClient::OnRead);
  udpSocket_->SignalPingResolved.connect(this, &SocketClient::OnPingResolved);
  udpSocket_->SignalConnectionComplete.connect(this, &SocketClient::OnConnectionComplete);
  udpSocket_->SignalConnectionAttempt.connect(this, &SocketClient::OnConnectionAttempt);
}

SocketClient::~SocketClient() {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  std::unique_ptr<UdpSocket> socket;
  {
    // Senders on other threads see no socket from here on.
    std::lock_guard<std::mutex> lock(mutex_);
    socket = std::move(udpSocket_);
  }
  // Joins the network thread: nothing more is posted to queue_ after this.
  socket.reset();
  RTC_LOG(LS_VERBOSE) << "*** ~SocketClient() pre-flush, pending: " << queue_->PendingCount();
  queue_->Flush();
  RTC_LOG(LS_VERBOSE) << "*** ~SocketClient() post-flush, pending: " << queue_->PendingCount();
  if (onConnect_) {
    ConnectCallback done = std::move(onConnect_);
    done(ConnectionInfo(), "Disconnected before we managed to connect");
  }
}

void SocketClient::TryConnect(uint32_t ssrc, const std::string& host, uint16_t port, ConnectCallback done) {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  connectAttempts_.push_back({host, port});
  // Our own flag, cleared by the end report: the socket's is set only once
  // its thread runs the attempt, and cleared only after the report left.
  if (attemptInProgress_) {
    if (done) done(ConnectionInfo(), "Connection already in progress");
    return;
  }
  attemptInProgress_ = true;
  attemptSsrc_ = ssrc;
  onConnect_ = std::move(done);
  udpSocket_->TryConnect(ssrc, host, port);
}

void SocketClient::GetEncryptionModes(std::vector<std::string>& out) {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  PacketCrypter::GetEncryptionModes(out);
}

void SocketClient::GetStats(Json::Value& root) {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  Json::Value transport = root.isMember("transport") ? root["transport"] : Json::Value(Json::objectValue);
  transport["rtt"] = Json::Int(rtt_);
  transport["decryptionFailures"] = Json::UInt(decryptionFailures_);
  transport["localAddress"] = localAddress_;
  root["transport"] = transport;
}

void SocketClient::ApplySettings(const ConnectionSettings& settings) {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  udpSocket_->ApplySettings(settings);
  if (settings.pingCallback) {
    onPing_ = *settings.pingCallback;
  }
  if (settings.attemptCallback) {
    onConnectionAttempt_ = *settings.attemptCallback;
  }
  if (settings.encryptionSettings) {
    SetEncryptionSettings(*settings.encryptionSettings);
  }
}

void SocketClient::SetEncryptionSettings(const EncryptionSettings& settings) {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  int mode = EncryptionModeFromString(settings.mode);
  if (mode == kEncryptionNone) {
    RTC_LOG(LS_ERROR) << "SetEncryptionSettings error: unknown mode: "
                      << foundation::EscapeForLog(settings.mode);
    return;
  }
  if (!ValidateEncryptionKeyLength(settings.mode, settings.secretKey.size())) {
    return;
  }
  // The wire format makes the RTCP header this mode's nonce; peers rely on
  // it, so it stays, with one warning per connection.
  if (mode == kEncryptionXSalsa20Poly1305 && !warnedNonceReuse_) {
    warnedNonceReuse_ = true;
    RTC_LOG(LS_WARNING) << "Encryption mode " << kXSalsa20Poly1305
                        << " reuses RTCP nonces (its header is the nonce); the counter modes do not";
  }
  std::span<const uint8_t, kPacketKeyLength> key(settings.secretKey.data(), kPacketKeyLength);
  auto fresh = std::make_unique<PacketCrypter>(mode, key);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The same mode and key again keep the running crypter.
    if (crypter_->Uses(mode, key)) {
      return;
    }
    // A key used before continues its counter, also in the other counter
    // mode: restarting it would reuse nonces under that key.
    nonceMemory_.Remember(*crypter_);
    nonceMemory_.Resume(*fresh);
    std::swap(crypter_, fresh);
  }
  // The old crypter (now in fresh) wipes its key as it goes.
}

bool SocketClient::CanEncrypt() {
  std::lock_guard<std::mutex> lock(mutex_);
  return udpSocket_ && crypter_->mode() != kEncryptionNone;
}

bool SocketClient::SendPacket(const uint8_t* data, int len) {
  CORVANE_CHECK(len > 0);
  // Block and copy outside the lock, sized for the largest overhead of any
  // mode: the lock covers only the seal and the post.
  uv_buf_t buffer = uv_buf_init(nullptr, 0);
  uv_udp_send_t* request =
      uv::AllocRequest(&buffer, static_cast<size_t>(len) + kPacketTagLength + kPacketNonceLength);
  size_t capacity = buffer.len;
  std::memcpy(buffer.base, data, static_cast<size_t>(len));
  size_t length = static_cast<size_t>(len);
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (udpSocket_ && crypter_->Encrypt(reinterpret_cast<uint8_t*>(buffer.base), &length, capacity)) {
      buffer.len = static_cast<decltype(buffer.len)>(length);
      // Posted under the lock so the destructor cannot free the socket
      // meanwhile; Send only queues for the network loop.
      sent = udpSocket_->Send(request, buffer);
    }
  }
  if (!sent) uv::FreeSendRequest(request, 0);
  return sent;
}

void SocketClient::ReadOnWorkerThread(const ReceiveTimes& times, uv::ReceiveBuffer& buffer) {
  CORVANE_CHECK(workerLoop_->IsCurrentThread());
  auto* data = reinterpret_cast<uint8_t*>(buffer.Data());
  size_t length = buffer.UsedLength();
  int type = IsRtcp(data, length) ? kPacketTypeRtcp : kPacketTypeRtp;
  // Read before decryption, which may change the bytes it refuses.
  const bool lateAnswer = IsLateDiscoveryAnswer(data, length);
  // No lock: only this thread replaces the crypter, and decryption reads
  // nothing that senders' encryption changes.
  if (!crypter_->Decrypt(data, &length)) {
    if (lateAnswer) {
      RTC_LOG(LS_VERBOSE) << "Late IP discovery response after connecting, dropped";
      return;
    }
    ++decryptionFailures_;
    LogDecryptionFailure();
    return;
  }
  buffer.SetUsedLength(length);
  uint32_t ssrc = type == kPacketTypeRtcp ? GetRtcpSenderSsrc(data, length) : GetRtpSsrc(data);
  SignalPacket(type, data, length, &times, ssrc);
}

// The server answers every discovery request, and the socket takes only the
// first answer: one to a retry that arrives after the connection is up is
// no packet, and no sign of a wrong key either.
bool SocketClient::IsLateDiscoveryAnswer(const uint8_t* data, size_t length) const {
  return connectedSsrc_ && length == kIpDiscoveryPacketLength && IsIpDiscoveryResponse(data, length) &&
         GetIpDiscoverySsrc(data) == *connectedSsrc_;
}

void SocketClient::LogDecryptionFailure() {
  if (!ShouldLogOccurrence(decryptionFailures_)) return;
  if (decryptionFailures_ <= 10) {
    RTC_LOG(LS_WARNING) << "Decryption error, dropping packet.";
  } else {
    RTC_LOG(LS_WARNING) << "Decryption error, dropping packet. (" << decryptionFailures_
                        << " failures so far)";
  }
}

uint64_t SocketClient::SendFailureCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return udpSocket_ ? udpSocket_->SendFailureCount() : 0;
}

uint64_t SocketClient::ReceiveDropCount() const {
  return receiveDrops_.load(std::memory_order_relaxed);
}

void SocketClient::OnRead(const ReceiveTimes& times, uv::ReceiveBuffer& buffer) {
  CORVANE_CHECK(!workerLoop_->IsCurrentThread());
  if (datagramsInFlight_.fetch_add(1, std::memory_order_relaxed) >= kMaxDatagramsInFlight) {
    datagramsInFlight_.fetch_sub(1, std::memory_order_relaxed);
    uint64_t dropped = receiveDrops_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ShouldLogOccurrence(dropped)) {
      RTC_LOG(LS_WARNING) << "Receive queue full, dropping packet. (" << dropped
                          << " dropped so far)";
    }
    return;  // the buffer goes back to the pool with the socket's owner
  }
  queue_->Post([this, times, slot = InFlightSlot(&datagramsInFlight_),
                received = uv::ReceiveBuffer(std::move(buffer))]() mutable {
    // Slot and buffer go back as this task ends, not with the whole batch
    // a stalled loop took at once.
    InFlightSlot held = std::move(slot);
    uv::ReceiveBuffer read = std::move(received);
    ReadOnWorkerThread(times, read);
  });
}

void SocketClient::OnPingResolved(int rttMs) {
  CORVANE_CHECK(!workerLoop_->IsCurrentThread());
  queue_->Post([this, rttMs] {
    rtt_ = rttMs;
    if (onPing_) {
      const ConnectAttempt& last = connectAttempts_.back();
      onPing_(rttMs, last.host, static_cast<uint16_t>(last.port));
    }
  });
}

void SocketClient::OnConnectionComplete(const ConnectionInfo& info, const std::string& error) {
  CORVANE_CHECK(!workerLoop_->IsCurrentThread());
  queue_->Post([this, info, error] {
    localAddress_ = info.address;
    attemptInProgress_ = false;
    connectedSsrc_ = info.success ? std::optional<uint32_t>(attemptSsrc_) : std::nullopt;
    if (onConnect_) {
      ConnectCallback done = std::move(onConnect_);
      onConnect_ = nullptr;
      done(info, error);
    }
  });
}

void SocketClient::OnConnectionAttempt(int attempt, int nextAttemptInMs, ConnectionAttemptResult result) {
  CORVANE_CHECK(!workerLoop_->IsCurrentThread());
  queue_->Post([this, attempt, nextAttemptInMs, result] {
    if (onConnectionAttempt_) {
      onConnectionAttempt_(attempt, nextAttemptInMs, result);
    }
  });
}

}  // namespace corvane
