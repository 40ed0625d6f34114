#include "voice/connection/receive_guard.h"

#include <algorithm>

#include "modules/rtp_rtcp/source/rtcp_packet/common_header.h"
#include "modules/rtp_rtcp/source/rtp_util.h"
#include "native/transport/big_endian.h"
#include "native/transport/packets.h"

namespace corvane::media {
namespace {

constexpr int64_t kTicksPerMs = 90;  // every video codec's RTP clock
constexpr int64_t kBaseToleranceMs = 2000;
// The sender's and our clocks may drift apart by this share of the time.
constexpr int64_t kDriftDivisor = 100;

bool Lists(const std::vector<uint8_t>& types, uint8_t type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

uint8_t PayloadType(const uint8_t* packet) {
  return packet[1] & 0x7F;
}

uint32_t Timestamp(const uint8_t* packet) {
  return ReadBe32(packet + 4);
}

// Types WebRTC takes for RTCP whatever the route it arrives by.
bool IsRtcpPayloadType(uint8_t type) {
  return type >= 64 && type < 96;
}

}  // namespace

void ReceiveGuard::SetCodecs(const CodecOptions& codecs) {
  if (codecs.audioCodecs) {
    audioTypes_.clear();
    for (const AudioCodecDescription& codec : *codecs.audioCodecs)
      audioTypes_.push_back(codec.payloadType);
  }
  if (codecs.videoCodecs) {
    videoTypes_.clear();
    rtxTypes_.clear();
    for (const VideoCodecDescription& codec : *codecs.videoCodecs) {
      videoTypes_.push_back(codec.payloadType);
      rtxTypes_.push_back(codec.rtxPayloadType);
    }
  }
}

ReceiveGuard::Verdict ReceiveGuard::Drop(Reason reason) {
  ++dropped_[reason];
  return Verdict::kDrop;
}

ReceiveGuard::Verdict ReceiveGuard::CheckAudio(const uint8_t* packet, size_t) {
  const uint8_t type = PayloadType(packet);
  if (IsRtcpPayloadType(type) || !Lists(audioTypes_, type))
    return Drop(kPayloadType);
  return Verdict::kDeliver;
}

int64_t ReceiveGuard::Tolerance(int64_t elapsedUs) {
  return kTicksPerMs * (kBaseToleranceMs + elapsedUs / 1000 / kDriftDivisor);
}

void ReceiveGuard::ResetVideo() {
  anchored_ = false;
  frames_.clear();
  forgottenTimestamp_ = INT64_MIN;
  run_ = {};
}

void ReceiveGuard::Anchor(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs) {
  ResetVideo();
  anchored_ = true;
  highestSequence_ = sequence;
  newestTimestamp_ = originTimestamp_ = timestamp;
  originArrivalUs_ = lastArrivalUs_ = arrivalUs;
  frames_[timestamp] = {sequence, sequence};
}

bool ReceiveGuard::ExtendsRun(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs) const {
  if (run_.length == 0)
    return false;
  const int64_t steps = static_cast<int16_t>(sequence - run_.sequence);
  const int64_t ticks = static_cast<int32_t>(timestamp - run_.timestamp);
  const int64_t expected = (arrivalUs - run_.arrivalUs) * kTicksPerMs / 1000;
  return steps > -kSequenceWindow && steps <= kSequenceWindow &&
         std::abs(ticks - expected) <= Tolerance(0);
}

ReceiveGuard::Verdict ReceiveGuard::CheckVideo(const uint8_t* packet, size_t length, bool rtx,
                                               int64_t arrivalUs) {
  const uint8_t type = PayloadType(packet);
  if (IsRtcpPayloadType(type) || !Lists(rtx ? rtxTypes_ : videoTypes_, type))
    return Drop(kPayloadType);

  uint16_t sequence = GetRtpSequenceNumber(packet, length);
  if (rtx) {
    // The original's number is what reaches the video stream. A packet of
    // padding alone carries none and goes no further than the statistics.
    const size_t headerLength = GetRtpHeaderLength(packet, length);
    size_t padding = (packet[0] & 0x20) != 0 ? packet[length - 1] : 0;
    if (headerLength + padding + 2 > length)
      return Verdict::kDeliver;
    sequence = ReadBe16(packet + headerLength);
  }
  const uint32_t timestamp = Timestamp(packet);
  // The receive clock never runs back; a late reading counts as now.
  arrivalUs = std::max(arrivalUs, lastArrivalUs_);

  if (!anchored_) {
    Anchor(sequence, timestamp, arrivalUs);
    return Verdict::kDeliver;
  }
  lastArrivalUs_ = arrivalUs;
  const int64_t unwrappedSequence =
      highestSequence_ + static_cast<int16_t>(sequence - static_cast<uint16_t>(highestSequence_));
  const int64_t unwrappedTimestamp =
      newestTimestamp_ +
      static_cast<int32_t>(timestamp - static_cast<uint32_t>(newestTimestamp_));
  const int64_t elapsedUs = arrivalUs - originArrivalUs_;
  const int64_t expected = originTimestamp_ + elapsedUs * kTicksPerMs / 1000;
  const int64_t tolerance = Tolerance(elapsedUs);

  const bool sequenceFits = unwrappedSequence >= highestSequence_ - kSequenceWindow &&
                            unwrappedSequence <= highestSequence_ + kSequenceWindow;
  const bool timestampFits = std::abs(unwrappedTimestamp - expected) <= tolerance;
  if (!sequenceFits || !timestampFits) {
    if (ExtendsRun(sequence, timestamp, arrivalUs)) {
      ++run_.length;
    } else {
      run_ = {.length = 1, .sequence = sequence, .timestamp = timestamp, .arrivalUs = arrivalUs};
    }
    run_.sequence = sequence;
    run_.timestamp = timestamp;
    run_.arrivalUs = arrivalUs;
    if (run_.length >= kRestartRun &&
        (!lastRestartUs_ || arrivalUs - *lastRestartUs_ >= kMinRestartIntervalUs)) {
      lastRestartUs_ = arrivalUs;
      ++restarts_;
      Anchor(sequence, timestamp, arrivalUs);
      return Verdict::kRestartVideo;
    }
    return Drop(sequenceFits ? kTimestamp : kSequence);
  }
  run_ = {};

  // Frames whose timestamps fell below the window would be dropped anyway;
  // past the map's size, the oldest are dropped from then on.
  const int64_t lowest = expected - tolerance;
  while (!frames_.empty() &&
         (frames_.begin()->first < lowest || frames_.size() > kMaxFrames)) {
    forgottenTimestamp_ = std::max(forgottenTimestamp_, frames_.begin()->first);
    frames_.erase(frames_.begin());
  }
  auto frame = frames_.find(unwrappedTimestamp);
  if (frame == frames_.end()) {
    if (unwrappedTimestamp <= forgottenTimestamp_)
      return Drop(kTimestamp);
    frames_.emplace(unwrappedTimestamp, Frame{unwrappedSequence, unwrappedSequence});
  } else {
    const int64_t first = std::min(frame->second.firstSequence, unwrappedSequence);
    const int64_t last = std::max(frame->second.lastSequence, unwrappedSequence);
    if (last - first >= kSequenceWindow)
      return Drop(kSequence);
    frame->second = {first, last};
  }
  highestSequence_ = std::max(highestSequence_, unwrappedSequence);
  newestTimestamp_ = std::max(newestTimestamp_, unwrappedTimestamp);
  return Verdict::kDeliver;
}

bool ReceiveGuard::CheckRtcp(const uint8_t* packet, size_t length) {
  if (!webrtc::IsRtcpPacket(rtc::ArrayView<const uint8_t>(packet, length)))
    return false;
  webrtc::rtcp::CommonHeader block;
  for (const uint8_t* next = packet; next < packet + length; next = block.NextPacket()) {
    if (!block.Parse(next, static_cast<size_t>(packet + length - next)))
      return false;
  }
  return true;
}

}  // namespace corvane::media
