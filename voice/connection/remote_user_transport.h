#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/call/transport.h"

namespace corvane::media {

// The transport of a remote user's receive streams. A receive stream sends
// only RTCP (reports, retransmission and picture-loss requests, bandwidth
// feedback), which goes on to the connection's transport; RTP through it is
// a programming error.
//
// Threads: called on WebRTC's own threads; takes no lock (the connection's
// transport may be used from any thread).
class RemoteUserTransport : public webrtc::Transport {
 public:
  // `transport`: the connection's transport.
  explicit RemoteUserTransport(std::shared_ptr<webrtc::Transport> transport);
  ~RemoteUserTransport() override;

  RemoteUserTransport(const RemoteUserTransport&) = delete;
  RemoteUserTransport& operator=(const RemoteUserTransport&) = delete;

  // Fatal: a receive stream has no RTP to send.
  bool SendRtp(const uint8_t* packet, size_t length,
               const webrtc::PacketOptions& options) override;
  // The connection transport's answer.
  bool SendRtcp(const uint8_t* packet, size_t length) override;

 private:
  const std::shared_ptr<webrtc::Transport> transport_;
};

}  // namespace corvane::media
