#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/call/transport.h"
#include "native/core/transport_options.h"

namespace corvane::media {

// The transport of the local user's audio send stream: shapes the outgoing
// audio before it reaches the connection's transport. It holds packets back
// by a count (the voice-activity lead), turns the packets after speech into
// ten silence frames and then drops them until the user speaks again,
// numbers what it really sends with its own sequence numbers, and writes the
// speaker element (id 9: 1 for a priority speaker) into the first ten
// packets after every change of the speaking flags. RTCP passes through.
//
// Threads: SendRtp and SendRtcp on WebRTC's sending threads; the setters
// and counters on the worker loop. One mutex guards the state; the inner
// transport is called outside it.
class LocalUserTransport : public webrtc::Transport {
 public:
  static constexpr int kSilenceLimit = 10;
  static constexpr int kExtensionLimit = 10;
  static constexpr uint8_t kSpeakerExtensionId = 9;
  // Packets of 20 ms: five seconds. More would hold every packet back and
  // let the queue grow without end.
  static constexpr int64_t kMaxHoldBack = 250;

  // `canSend`, when given, says whether `inner` can send yet (the call's key
  // is set): until then WebRTC's packets are dropped here, before they take
  // a sequence number, rather than refused by `inner` (WebRTC warns about
  // every refused packet).
  LocalUserTransport(std::shared_ptr<webrtc::Transport> inner, uint16_t firstSequenceNumber,
                     std::function<bool()> canSend = {});
  ~LocalUserTransport() override;

  bool SendRtp(const uint8_t* packet, size_t length,
               const webrtc::PacketOptions& options) override;
  bool SendRtcp(const uint8_t* packet, size_t length) override;

  // Clamped to 0..kMaxHoldBack (logged when it had to be).
  void SetHoldBack(int64_t count);
  uint64_t GetHoldBack();
  // A change of flags restarts the speaker element's count.
  void SetFlags(SpeakingFlags flags);
  void ResetSilence();
  bool SilenceBelowLimit();
  uint64_t GetPacketsSent();
  uint64_t GetBytesSent();

 private:
  struct Entry {
    std::vector<uint8_t> packet;
    webrtc::PacketOptions options;
  };

  // Renumbers the candidate and, while the count allows, rewrites its
  // header extension with the speaker element. Under mutex_.
  void PrepareLocked(Entry& candidate);

  std::mutex mutex_;
  std::deque<Entry> queue_;
  const std::shared_ptr<webrtc::Transport> inner_;
  const std::function<bool()> canSend_;
  uint64_t holdBack_ = 0;
  SpeakingFlags flags_ = 0;
  int silenceCount_ = 0;
  int extensionCount_ = 0;
  // The sequence number of the last packet sent.
  uint16_t sequenceNumber_;
  uint64_t packetsSent_ = 0;
  uint64_t bytesSent_ = 0;
};

}  // namespace corvane::media
