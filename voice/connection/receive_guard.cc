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
// The sender's and our clocks may drift apart by this share of the time,
// and the path's delay fall below the first packet's, by kMaxDriftMs in
// all: the band's width, and so how far back WebRTC's timing can put a
// frame, stays bounded however long the stream runs.
constexpr int64_t kDriftDivisor = 100;
constexpr int64_t kMaxDriftMs = 30'000;
// Behind the arrival clock, a stalled network's burst or a stalled worker
// loop hands over packets this much later on top.
constexpr int64_t kLateTicks = kTicksPerMs * 30'000;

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
    codecs_.fill(Codec::kOther);
    for (const VideoCodecDescription& codec : *codecs.videoCodecs) {
      videoTypes_.push_back(codec.payloadType);
      rtxTypes_.push_back(codec.rtxPayloadType);
      const Codec kind = codec.name == "VP8"   ? Codec::kVp8
                         : codec.name == "VP9" ? Codec::kVp9
                                               : Codec::kOther;
      // Retransmissions are read by what they carry; the first entry of a
      // type wins, as in the receive stream's decoder list.
      for (uint8_t type : {codec.payloadType, codec.rtxPayloadType}) {
        if (std::count(videoTypes_.begin(), videoTypes_.end(), type) +
                std::count(rtxTypes_.begin(), rtxTypes_.end(), type) ==
            (codec.payloadType == codec.rtxPayloadType ? 2 : 1))
          codecs_[type & 0x7F] = kind;
      }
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

int64_t ReceiveGuard::Tolerance(int64_t elapsedUs, int64_t leadTicks) {
  return kTicksPerMs * kBaseToleranceMs +
         std::min(kTicksPerMs * (elapsedUs / 1000 / kDriftDivisor) + leadTicks,
                  kTicksPerMs * kMaxDriftMs);
}

void ReceiveGuard::AddFrame(int64_t timestamp, Frame frame) {
  if (spareFrames_.empty()) {
    frames_.emplace(timestamp, frame);
    return;
  }
  FrameMap::node_type node = std::move(spareFrames_.back());
  spareFrames_.pop_back();
  node.key() = timestamp;
  node.mapped() = frame;
  frames_.insert(std::move(node));
}

void ReceiveGuard::ForgetFrame(FrameMap::iterator frame) {
  if (spareFrames_.size() < kMaxFrames)
    spareFrames_.push_back(frames_.extract(frame));
  else
    frames_.erase(frame);
}

void ReceiveGuard::ResetVideo() {
  anchored_ = false;
  while (!frames_.empty())
    ForgetFrame(frames_.begin());
  forgottenTimestamp_ = INT64_MIN;
  wrapped_ = false;
  holdRecoveryUntilUs_ = INT64_MIN;
  timingLapped_ = false;
  run_ = {};
  // The kept packets carry their own arrival times, earlier than the last.
  lastArrivalUs_ = INT64_MIN;
}

void ReceiveGuard::Hold(size_t slot, const uint8_t* packet, size_t length, bool rtx,
                        int64_t arrivalUs) {
  Held& held = held_[slot];
  held.bytes.assign(packet, packet + length);
  held.rtx = rtx;
  held.arrivalUs = arrivalUs;
}

ReceiveGuard::Verdict ReceiveGuard::Restart(size_t count) {
  std::swap(held_, handOver_);
  handOverCount_ = count;
  ResetVideo();
  return Verdict::kRestartVideo;
}

bool ReceiveGuard::HandOver(Deliver deliver) {
  const size_t count = std::exchange(handOverCount_, 0);
  bool delivered = false;
  for (size_t i = 0; i < count; ++i) {
    const Held& held = handOver_[i];
    delivered = CheckVideo(held.bytes.data(), held.bytes.size(), held.rtx, held.arrivalUs) ==
                Verdict::kDeliver;
    if (delivered)
      deliver(held.bytes.data(), held.bytes.size(), held.arrivalUs);
  }
  return delivered;
}

std::optional<int64_t> ReceiveGuard::Vp8KeyFramePixels(const uint8_t* payload, size_t size) {
  // The payload descriptor: X, S and the partition; then, with X, the
  // picture id (one or two bytes), TL0PICIDX and TID/KEYIDX as flagged.
  if (size < 1 || (payload[0] & 0x10) == 0 || (payload[0] & 0x07) != 0)
    return std::nullopt;
  size_t at = 1;
  if ((payload[0] & 0x80) != 0) {
    if (size < 2)
      return std::nullopt;
    const uint8_t flags = payload[1];
    at = 2;
    if ((flags & 0x80) != 0) {
      if (size <= at)
        return std::nullopt;
      at += (payload[at] & 0x80) != 0 ? 2 : 1;
    }
    at += (flags & 0x40) != 0 ? 1 : 0;
    at += (flags & 0x30) != 0 ? 1 : 0;
  }
  // The frame header: bit 0 clear for a key frame, a start code, then the
  // width and height in 14 bits each.
  if (size < at + 10 || (payload[at] & 0x01) != 0)
    return std::nullopt;
  const int64_t width = (payload[at + 6] | payload[at + 7] << 8) & 0x3FFF;
  const int64_t height = (payload[at + 8] | payload[at + 9] << 8) & 0x3FFF;
  return width * height;
}

bool ReceiveGuard::BeginsKeyFrame(uint8_t type, const uint8_t* payload, size_t size) const {
  switch (codecs_[type]) {
    case Codec::kVp8:
      return Vp8KeyFramePixels(payload, size).has_value();
    case Codec::kVp9:
      // Begins a picture (B) that is not predicted from another (P).
      return size >= 1 && (payload[0] & 0x08) != 0 && (payload[0] & 0x40) == 0;
    case Codec::kOther:
      return false;
  }
  return false;
}

void ReceiveGuard::Anchor(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs) {
  ResetVideo();
  anchored_ = true;
  highestSequence_ = sequence;
  newestTimestamp_ = originTimestamp_ = timestamp;
  originArrivalUs_ = lastArrivalUs_ = arrivalUs;
  leadTicks_ = 0;
  AddFrame(timestamp, Frame{.firstSequence = sequence, .lastSequence = sequence});
}

bool ReceiveGuard::ExtendsRun(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs) const {
  if (run_.length == 0)
    return false;
  const int64_t steps = static_cast<int16_t>(sequence - run_.sequence);
  const int64_t ticks = static_cast<int32_t>(timestamp - run_.timestamp);
  const int64_t expected = (arrivalUs - run_.arrivalUs) * kTicksPerMs / 1000;
  return steps > -kSequenceWindow && steps <= kSequenceWindow &&
         std::abs(ticks - expected) <= Tolerance(0, 0);
}

ReceiveGuard::Verdict ReceiveGuard::CheckVideo(const uint8_t* packet, size_t length, bool rtx,
                                               int64_t arrivalUs) {
  const uint8_t type = PayloadType(packet);
  if (IsRtcpPayloadType(type) || !Lists(rtx ? rtxTypes_ : videoTypes_, type))
    return Drop(kPayloadType);

  uint16_t sequence = GetRtpSequenceNumber(packet, length);
  const size_t headerLength = GetRtpHeaderLength(packet, length);
  const size_t padding = (packet[0] & 0x20) != 0 ? packet[length - 1] : 0;
  if (rtx) {
    // The original's number is what reaches the video stream. A packet of
    // padding alone carries none and goes no further than the statistics.
    if (headerLength + padding + 2 > length)
      return Verdict::kDeliver;
    sequence = ReadBe16(packet + headerLength);
  }
  // The codec's payload (of a retransmission: after the original's number);
  // empty for padding alone.
  const size_t payloadAt = headerLength + (rtx ? 2 : 0);
  const size_t payloadSize = payloadAt + padding < length ? length - payloadAt - padding : 0;
  const uint8_t* payload = packet + payloadAt;
  const uint32_t timestamp = Timestamp(packet);
  // The clock never runs back; a late reading counts as now.
  arrivalUs = std::max(arrivalUs, lastArrivalUs_);

  // A VP8 key frame claiming more than a decoder takes goes before it can
  // anchor or renew anything.
  if (codecs_[type] == Codec::kVp8 &&
      Vp8KeyFramePixels(payload, payloadSize).value_or(0) > kMaxFramePixels)
    return Drop(kFrameSize);

  if (anchored_ && arrivalUs - lastArrivalUs_ >= kHoldPauseUs) {
    if (arrivalUs - lastArrivalUs_ < kTimingResetUs)
      holdRecoveryUntilUs_ = arrivalUs + kHoldRecoveryUs;
    else if (wrapped_)
      timingLapped_ = true;
  }
  // A key frame the sender made after the pause, not one resent from before.
  const bool keyFrame =
      BeginsKeyFrame(type, payload, payloadSize) &&
      (!anchored_ || static_cast<int32_t>(timestamp - static_cast<uint32_t>(newestTimestamp_)) > 0);
  // A stream old enough is remade at a key frame's first packet, so the new
  // one starts with something to decode; or, failing one, a minute later.
  // So is one a pause left in a state WebRTC does not leave by itself.
  if ((RenewalDue(arrivalUs) &&
       (keyFrame || arrivalUs - originArrivalUs_ >= kMaxStreamAgeUs + kKeyFrameWaitUs)) ||
      (keyFrame && arrivalUs <= holdRecoveryUntilUs_)) {
    ++renewals_;
    Hold(0, packet, length, rtx, arrivalUs);
    return Restart(1);
  }

  // The first packet anchors the windows, then counts in its frame.
  if (!anchored_)
    Anchor(sequence, timestamp, arrivalUs);
  lastArrivalUs_ = arrivalUs;
  const int64_t unwrappedSequence =
      highestSequence_ + static_cast<int16_t>(sequence - static_cast<uint16_t>(highestSequence_));
  const int64_t unwrappedTimestamp =
      newestTimestamp_ +
      static_cast<int32_t>(timestamp - static_cast<uint32_t>(newestTimestamp_));
  const int64_t elapsedUs = arrivalUs - originArrivalUs_;
  // Where the first packet's delay puts the timestamp; the band's top
  // follows the delay down from there.
  const int64_t expected = originTimestamp_ + elapsedUs * kTicksPerMs / 1000;
  const int64_t ahead = Tolerance(elapsedUs, leadTicks_);
  const int64_t lowest = expected - ahead - kLateTicks;

  const bool sequenceFits = unwrappedSequence >= highestSequence_ - kSequenceWindow &&
                            unwrappedSequence <= highestSequence_ + kSequenceWindow;
  const bool timestampFits = unwrappedTimestamp >= lowest && unwrappedTimestamp <= expected + ahead;
  if (!sequenceFits || !timestampFits) {
    if (ExtendsRun(sequence, timestamp, arrivalUs)) {
      ++run_.length;
    } else {
      run_ = {.length = 1, .sequence = sequence, .timestamp = timestamp, .arrivalUs = arrivalUs};
    }
    run_.sequence = sequence;
    run_.timestamp = timestamp;
    run_.arrivalUs = arrivalUs;
    // The run's first packets stay, and its latest in the last place.
    const size_t held = std::min<size_t>(run_.length, kRestartRun);
    Hold(held - 1, packet, length, rtx, arrivalUs);
    if (run_.length >= kRestartRun &&
        (!lastRestartUs_ || arrivalUs - *lastRestartUs_ >= kMinRestartIntervalUs)) {
      lastRestartUs_ = arrivalUs;
      ++restarts_;
      return Restart(held);
    }
    return Drop(sequenceFits ? kTimestamp : kSequence);
  }
  run_ = {};

  // Frames whose timestamps fell below the window would be dropped anyway;
  // past the map's size, the oldest are dropped from then on.
  while (!frames_.empty() &&
         (frames_.begin()->first < lowest || frames_.size() > kMaxFrames)) {
    forgottenTimestamp_ = std::max(forgottenTimestamp_, frames_.begin()->first);
    ForgetFrame(frames_.begin());
  }
  auto frame = frames_.find(unwrappedTimestamp);
  if (frame == frames_.end()) {
    if (unwrappedTimestamp <= forgottenTimestamp_)
      return Drop(kTimestamp);
    AddFrame(unwrappedTimestamp,
             Frame{.firstSequence = unwrappedSequence, .lastSequence = unwrappedSequence});
  } else {
    const int64_t first = std::min(frame->second.firstSequence, unwrappedSequence);
    const int64_t last = std::max(frame->second.lastSequence, unwrappedSequence);
    if (last - first >= kSequenceWindow)
      return Drop(kSequence);
    frame->second.firstSequence = first;
    frame->second.lastSequence = last;
  }
  highestSequence_ = std::max(highestSequence_, unwrappedSequence);
  newestTimestamp_ = std::max(newestTimestamp_, unwrappedTimestamp);
  wrapped_ = wrapped_ || unwrappedTimestamp < 0 || unwrappedTimestamp > UINT32_MAX;
  leadTicks_ = std::max(leadTicks_, unwrappedTimestamp - expected);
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
