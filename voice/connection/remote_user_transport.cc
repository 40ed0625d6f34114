/*
 * Passes each RTCP packet unchanged to the shared connection transport; SendRtp has no path but
 * CheckFailed.
 */
#include "voice/connection/remote_user_transport.h"

#include "native/core/check.h"

namespace corvane::media {

// Holding a shared_ptr keeps the connection transport alive as long as this object.
RemoteUserTransport::RemoteUserTransport(std::shared_ptr<webrtc::Transport> transport)
    : transport_(std::move(transport)) {}

RemoteUserTransport::~RemoteUserTransport() = default;

bool RemoteUserTransport::SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) {
  CheckFailed(__FILE__, __LINE__, "RemoteUser should be sending nothing but Rtcp");
}

bool RemoteUserTransport::SendRtcp(const uint8_t* packet, size_t length) {
  return transport_->SendRtcp(packet, length);
}

}  // namespace corvane::media
