/*
 * Shapes the audio send stream's RTP before the connection's transport sees it. Each shapeable
 * packet may be held back a few packets, replaced by silence or dropped while the user is quiet,
 * renumbered with the transport's own counter and, for a while after each flag change, stamped
 * with the speaker element. The worker loop sets the flags, hold-back and silence count under the
 * same mutex that SendRtp takes on WebRTC's sending thread. The connection's transport is called
 * outside that lock.
 */
#include "voice/connection/local_user_transport.h"

#include <algorithm>

#include "native/transport/big_endian.h"
#include "native/transport/packets.h"
#include "rtc_base/logging.h"

namespace corvane::media {
namespace {

// Whether the shaping can read the packet: a whole RTP header whose
// extension, if any, is in the one-byte form this library writes.
bool IsShapeable(const uint8_t* packet, size_t length) {
  // A zero header length also counts as not shapeable.
  if (!IsRtp(packet, length) || GetRtpHeaderLength(packet, length) == 0)
    return false;
  const uint8_t* extension = FindRtpHeaderExtension(packet, length);
  return !extension || ReadBe16(extension) == kRtpOneByteExtensionProfile;
}

}  // namespace

LocalUserTransport::LocalUserTransport(std::shared_ptr<webrtc::Transport> inner,
                                       uint16_t firstSequenceNumber, std::function<bool()> canSend)
    : inner_(std::move(inner)), canSend_(std::move(canSend)), sequenceNumber_(firstSequenceNumber) {}

LocalUserTransport::~LocalUserTransport() = default;

bool LocalUserTransport::SendRtp(const uint8_t* packet, size_t length,
                                 const webrtc::PacketOptions& options) {
  if (!IsShapeable(packet, length)) {
    RTC_LOG(LS_WARNING) << "Dropping an audio packet that is not shapeable RTP (" << length
                        << " bytes)";
    // Returning false reports the failure to the stream; nothing is queued.
    return false;
  }
  // While the connection cannot send, the packet is dropped yet reported as sent, and it never
  // enters the queue.
  if (canSend_ && !canSend_())
    return true;

  Entry candidate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Entry{std::vector<uint8_t>(packet, packet + length), options});
    // Example with holdBack_ 3 from an empty queue: the first two packets wait, the third sends
    // the first, and two stay queued.
    if (queue_.size() < holdBack_)
      return true;
    // After holdBack_ is lowered, the oldest packets beyond it are dropped unsent.
    while (queue_.size() > holdBack_ + 1)
      queue_.pop_front();
    candidate = std::move(queue_.front());
    queue_.pop_front();

    // While flags are 0, up to kSilenceLimit packets go out as silence built from the held packet.
    // Once the limit is reached the queue is emptied, and later packets are dropped until
    // ResetSilence.
    if (flags_ == 0) {
      if (silenceCount_ >= kSilenceLimit)
        return true;
      candidate.packet = MakeSilencePacket(candidate.packet.data());
      if (++silenceCount_ == kSilenceLimit)
        queue_.clear();
    }
    PrepareLocked(candidate);
  }

  // The connection's transport encrypts and queues; not under our lock.
  const bool sent =
      inner_->SendRtp(candidate.packet.data(), candidate.packet.size(), candidate.options);
  // Counters grow only for packets the connection's transport accepted.
  if (sent) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++packetsSent_;
    bytesSent_ += candidate.packet.size();
  }
  return sent;
}

void LocalUserTransport::PrepareLocked(Entry& candidate) {
  // Every packet sent takes the next number, so drops leave no gaps; the first is
  // firstSequenceNumber plus one.
  ++sequenceNumber_;
  SetRtpSequenceNumber(candidate.packet.data(), candidate.packet.size(), sequenceNumber_);
  // The speaker element is written on only kExtensionLimit packets after each change of flags, and
  // SetFlags resets the count.
  if (extensionCount_ >= kExtensionLimit)
    return;

  const uint8_t* data = candidate.packet.data();
  const size_t length = candidate.packet.size();
  RtpExtensionBuilder builder;
  if (HasRtpExtension(data)) {
    // An element the one-byte form cannot carry is left out; the others
    // keep their order.
    for (RtpExtensionReader reader(FindRtpHeaderExtension(data, length), data + length);
         reader.IsValid(); reader.Next()) {
      builder.add(reader.Id(), reader.Length(), reader.Data());
    }
  }
  // 1 while the flags carry the priority bit 4, else 0.
  const uint8_t speaker = (flags_ & 4) ? 1 : 0;
  builder.add(kSpeakerExtensionId, 1, &speaker);

  PacketBuffer rewritten;
  RewriteRtpHeaderExtension(builder, data, length, rewritten);
  candidate.packet.assign(rewritten.Data(), rewritten.Data() + rewritten.Length());
  ++extensionCount_;
}

bool LocalUserTransport::SendRtcp(const uint8_t* packet, size_t length) {
  return inner_->SendRtcp(packet, length);
}

void LocalUserTransport::SetHoldBack(int64_t count) {
  // Negative counts become 0.
  const int64_t clamped = std::clamp<int64_t>(count, 0, kMaxHoldBack);
  if (clamped != count) {
    RTC_LOG(LS_WARNING) << "Hold-back of " << count << " packets clamped to " << clamped;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  holdBack_ = static_cast<uint64_t>(clamped);
}

void LocalUserTransport::SetFlags(SpeakingFlags flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (flags == flags_)
    return;
  flags_ = flags;
  extensionCount_ = 0;
}

uint64_t LocalUserTransport::GetHoldBack() {
  std::lock_guard<std::mutex> lock(mutex_);
  return holdBack_;
}

void LocalUserTransport::ResetSilence() {
  std::lock_guard<std::mutex> lock(mutex_);
  silenceCount_ = 0;
}

bool LocalUserTransport::SilenceBelowLimit() {
  std::lock_guard<std::mutex> lock(mutex_);
  return silenceCount_ < kSilenceLimit;
}

uint64_t LocalUserTransport::GetPacketsSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packetsSent_;
}

uint64_t LocalUserTransport::GetBytesSent() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytesSent_;
}

}  // namespace corvane::media
