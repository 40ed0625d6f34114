#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/call/transport.h"
#include "rtc_base/network/sent_packet.h"
#include "voice/connection/sent_packet_log.h"

namespace webrtc {
class Call;
}

namespace corvane {
class SocketClient;
}

namespace corvane::media {

// A media connection's way to its socket client, shared by the call's
// streams and the users. Refuses every RTP packet while no client is
// attached; drops RTCP until the connection can send.
//
// Threads: SendRtp and SendRtcp on WebRTC's sending threads; SetSocketClient
// and the destructor on the worker loop. A send copies the client under a
// small mutex held only for the copy (libstdc++'s atomic shared pointer
// releases a load's lock with relaxed order, a race for ThreadSanitizer). A
// socket client must be released on the worker loop, so a sending thread's
// copy is never the last reference: a replaced client is kept until no send
// is in flight and released on the worker.
class ConnectionTransport : public webrtc::Transport {
 public:
  // Where the notice of every RTP packet handed on goes.
  using SentPacketSink = std::function<void(const rtc::SentPacket&)>;

  // Notices go to call->OnSentPacket.
  explicit ConnectionTransport(webrtc::Call* call);
  explicit ConnectionTransport(SentPacketSink sink);
  ~ConnectionTransport() override;

  ConnectionTransport(const ConnectionTransport&) = delete;
  ConnectionTransport& operator=(const ConnectionTransport&) = delete;

  // Worker loop. Replaces the client (empty detaches).
  void SetSocketClient(std::shared_ptr<SocketClient> client);

  // The sent-packet notice comes first, also when the send then fails; none
  // while detached.
  bool SendRtp(const uint8_t* packet, size_t length,
               const webrtc::PacketOptions& options) override;
  // No notice for RTCP. Accepted and dropped while the connection cannot
  // send (see CanSend).
  bool SendRtcp(const uint8_t* packet, size_t length) override;
  // Any thread: a client is attached and can encrypt (its key is set).
  bool CanSend();
  // The transport-wide numbers handed on lately, and when.
  const SentPacketLog& GetSentLog() const { return sentLog_; }

 private:
  class Sending;

  std::mutex clientMutex_;
  std::shared_ptr<SocketClient> client_;
  const SentPacketSink sink_;
  SentPacketLog sentLog_;
  // Sends between reading the client and dropping their copy.
  std::atomic<int> sending_{0};
  // Worker loop only: replaced clients not yet known to be out of every
  // sender's hands.
  std::vector<std::shared_ptr<SocketClient>> retired_;
};

}  // namespace corvane::media
