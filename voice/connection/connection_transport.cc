#include "voice/connection/connection_transport.h"

#include <utility>

#include "call/call.h"
#include "native/core/check.h"
#include "rtc_base/time_utils.h"
#include "voice/socket/socket_client.h"

namespace corvane::media {

// One send: counted in flight while it holds a copy of the client.
class ConnectionTransport::Sending {
 public:
  explicit Sending(ConnectionTransport& transport) : transport_(transport) {
    transport_.sending_.fetch_add(1);
    std::lock_guard<std::mutex> lock(transport_.clientMutex_);
    client_ = transport_.client_;
  }
  ~Sending() {
    // The copy goes before the count: once a replacement reads no sends,
    // nobody holds a replaced client but the transport.
    client_.reset();
    transport_.sending_.fetch_sub(1);
  }
  SocketClient* client() const { return client_.get(); }

 private:
  ConnectionTransport& transport_;
  std::shared_ptr<SocketClient> client_;
};

ConnectionTransport::ConnectionTransport(webrtc::Call* call)
    : ConnectionTransport([call](const rtc::SentPacket& sent) { call->OnSentPacket(sent); }) {
  CORVANE_CHECK(call != nullptr);
}

ConnectionTransport::ConnectionTransport(SentPacketSink sink) : sink_(std::move(sink)) {
  CORVANE_CHECK(sink_);
}

ConnectionTransport::~ConnectionTransport() = default;

void ConnectionTransport::SetSocketClient(std::shared_ptr<SocketClient> client) {
  std::shared_ptr<SocketClient> old;
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    old = std::exchange(client_, std::move(client));
  }
  if (old)
    retired_.push_back(std::move(old));
  // A send that starts after this reads the new client; one that started
  // before is still counted.
  if (sending_.load() == 0)
    retired_.clear();
}

bool ConnectionTransport::SendRtp(const uint8_t* packet, size_t length,
                                  const webrtc::PacketOptions& options) {
  Sending sending(*this);
  if (!sending.client())
    return false;
  // The send-side bandwidth estimate needs to know what feedback and the
  // allocation cover, not only the id.
  rtc::PacketInfo info;
  info.included_in_feedback = options.included_in_feedback;
  info.included_in_allocation = options.included_in_allocation;
  info.packet_size_bytes = length;
  sink_(rtc::SentPacket(options.packet_id, rtc::TimeMillis(), info));
  if (options.packet_id >= 0)
    sentLog_.Record(static_cast<uint16_t>(options.packet_id), rtc::TimeMicros(), options.is_retransmit);
  return sending.client()->SendPacket(packet, static_cast<int>(length));
}

bool ConnectionTransport::CanSend() {
  Sending sending(*this);
  return sending.client() && sending.client()->CanEncrypt();
}

bool ConnectionTransport::SendRtcp(const uint8_t* packet, size_t length) {
  Sending sending(*this);
  // Before the connection can send (no client yet, no key) reports and the
  // goodbye of a stream that ends first have no one to reach: dropped, as
  // the local user's media is, not refused (WebRTC warns of each refusal).
  if (!sending.client() || !sending.client()->CanEncrypt())
    return true;
  return sending.client()->SendPacket(packet, static_cast<int>(length));
}

}  // namespace corvane::media
