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

bool Marker(const uint8_t* packet) {
  return (packet[1] & 0x80) != 0;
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

int64_t ReceiveGuard::Tolerance(int64_t elapsedUs) {
  return kTicksPerMs * (kBaseToleranceMs + elapsedUs / 1000 / kDriftDivisor);
}

void ReceiveGuard::ResetVideo() {
  anchored_ = false;
  frames_.clear();
  forgottenTimestamp_ = INT64_MIN;
  run_ = {};
  // A new receive stream has a timing of its own.
  clock_ = {};
  maxPairKey_.reset();
  reachStartUs_ = lastFedUs_ = newestFedTimestamp_ = INT64_MIN;
  if (nacked_ != nullptr)
    nacked_->Reset();
}

int64_t ReceiveGuard::Vp8KeyFramePixels(const uint8_t* payload, size_t size) {
  // The payload descriptor: X, S and the partition; then, with X, the
  // picture id (one or two bytes), TL0PICIDX and TID/KEYIDX as flagged.
  if (size < 1 || (payload[0] & 0x10) == 0 || (payload[0] & 0x07) != 0)
    return 0;
  size_t at = 1;
  if ((payload[0] & 0x80) != 0) {
    if (size < 2)
      return 0;
    const uint8_t flags = payload[1];
    at = 2;
    if ((flags & 0x80) != 0) {
      if (size <= at)
        return 0;
      at += (payload[at] & 0x80) != 0 ? 2 : 1;
    }
    at += (flags & 0x40) != 0 ? 1 : 0;
    at += (flags & 0x30) != 0 ? 1 : 0;
  }
  // The frame header: bit 0 clear for a key frame, a start code, then the
  // width and height in 14 bits each.
  if (size < at + 10 || (payload[at] & 0x01) != 0)
    return 0;
  const int64_t width = (payload[at + 6] | payload[at + 7] << 8) & 0x3FFF;
  const int64_t height = (payload[at + 8] | payload[at + 9] << 8) & 0x3FFF;
  return width * height;
}

bool ReceiveGuard::BeginsFrame(uint8_t type, uint8_t first) const {
  switch (codecs_[type]) {
    case Codec::kVp8:
      // Start of a partition, partition 0.
      return (first & 0x10) != 0 && (first & 0x07) == 0;
    case Codec::kVp9:
      return (first & 0x08) != 0;
    case Codec::kOther:
      // H.264 frames are cut by timestamp: any packet may begin one.
      return true;
  }
  return true;
}

bool ReceiveGuard::AddPacket(Frame& frame, int64_t sequence, bool begins, bool marker) {
  if (frame.complete)
    return false;
  if (frame.seen.empty())
    frame.base = sequence & ~int64_t{63};
  if (sequence < frame.base) {
    const size_t words = static_cast<size_t>((frame.base - (sequence & ~int64_t{63})) / 64);
    frame.seen.insert(frame.seen.begin(), words, 0);
    frame.begins.insert(frame.begins.begin(), words, 0);
    frame.base -= static_cast<int64_t>(words) * 64;
  }
  const size_t offset = static_cast<size_t>(sequence - frame.base);
  if (offset / 64 >= frame.seen.size()) {
    frame.seen.resize(offset / 64 + 1, 0);
    frame.begins.resize(offset / 64 + 1, 0);
  }
  frame.seen[offset / 64] |= uint64_t{1} << (offset % 64);
  if (begins)
    frame.begins[offset / 64] |= uint64_t{1} << (offset % 64);
  if (marker && (!frame.markerSequence || sequence < *frame.markerSequence))
    frame.markerSequence = sequence;
  if (!frame.markerSequence)
    return false;
  // Down from the marker through numbers that are all there, to one that
  // begins the frame.
  for (int64_t at = *frame.markerSequence; at >= frame.base; --at) {
    const size_t bit = static_cast<size_t>(at - frame.base);
    if ((frame.seen[bit / 64] >> (bit % 64) & 1) == 0)
      return false;
    if ((frame.begins[bit / 64] >> (bit % 64) & 1) != 0)
      return frame.complete = true;
  }
  return false;
}

void ReceiveGuard::RemovePacket(Frame& frame, int64_t sequence) {
  const size_t bit = static_cast<size_t>(sequence - frame.base);
  frame.seen[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  frame.begins[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  frame.complete = false;
}

bool ReceiveGuard::PairsHold(int64_t timestamp, int64_t key) const {
  if (!maxPairKey_)
    return true;
  if (timestamp > newestFedTimestamp_)
    return key >= *maxPairKey_;
  // Reordered here, but WebRTC may not have been fed the newer frames.
  for (auto it = frames_.begin(); it != frames_.end() && it->first < timestamp; ++it) {
    const Frame& older = it->second;
    if (older.pairKey && older.fedUs >= reachStartUs_ && key < *older.pairKey)
      return false;
  }
  return true;
}

bool ReceiveGuard::TimingAdmits(Frame& frame, int64_t timestamp, bool delayed, int64_t nowUs,
                                int64_t lowestAdmitted, int64_t toleranceUs) {
  FrameClockModel next = clock_;
  const int64_t key = timestamp * 1000 - kMinPairTicksPerMs * nowUs;
  if (!delayed) {
    if (lastFedUs_ == INT64_MIN || nowUs - lastFedUs_ > FrameClockModel::kResetGapUs) {
      maxPairKey_.reset();
      reachStartUs_ = nowUs;
    }
    if (!PairsHold(timestamp, key))
      return false;
    next.Update(nowUs, timestamp);
  }
  const std::optional<int64_t> at = next.Extrapolate(timestamp);
  const std::optional<int64_t> oldest = next.Extrapolate(lowestAdmitted);
  if (at && std::abs(*at - nowUs) > kMaxFrameSkewUs)
    return false;
  if (oldest && *oldest < nowUs - 2 * toleranceUs - kMaxLagUs)
    return false;
  clock_ = next;
  if (!delayed) {
    frame.pairKey = key;
    frame.fedUs = lastFedUs_ = nowUs;
    if (timestamp > newestFedTimestamp_) {
      maxPairKey_ = std::max(maxPairKey_.value_or(key), key);
      newestFedTimestamp_ = timestamp;
    }
  }
  return true;
}

void ReceiveGuard::Anchor(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs) {
  ResetVideo();
  anchored_ = true;
  highestSequence_ = sequence;
  newestTimestamp_ = originTimestamp_ = timestamp;
  originArrivalUs_ = lastArrivalUs_ = arrivalUs;
  frames_[timestamp] = Frame{.firstSequence = sequence, .lastSequence = sequence};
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
                                               int64_t arrivalUs, int64_t frameClockUs) {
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
  const uint32_t timestamp = Timestamp(packet);
  // The clocks never run back; a late reading counts as now.
  arrivalUs = std::max(arrivalUs, lastArrivalUs_);
  frameClockUs = lastFrameClockUs_ = std::max(frameClockUs, lastFrameClockUs_);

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
  bool added = false;
  if (frame == frames_.end()) {
    if (unwrappedTimestamp <= forgottenTimestamp_)
      return Drop(kTimestamp);
    frame = frames_.emplace(unwrappedTimestamp,
                             Frame{.firstSequence = unwrappedSequence, .lastSequence = unwrappedSequence}).first;
    added = true;
  } else {
    const int64_t first = std::min(frame->second.firstSequence, unwrappedSequence);
    const int64_t last = std::max(frame->second.lastSequence, unwrappedSequence);
    if (last - first >= kSequenceWindow)
      return Drop(kSequence);
    frame->second.firstSequence = first;
    frame->second.lastSequence = last;
  }
  // WebRTC does not time a frame by a packet it asked for again.
  const bool askedFor = nacked_ != nullptr && nacked_->Contains(sequence);
  if (codecs_[type] == Codec::kVp8 &&
      Vp8KeyFramePixels(packet + payloadAt, payloadSize) > kMaxFramePixels) {
    if (added)
      frames_.erase(frame);
    return Drop(kFrameSize);
  }
  // A packet of padding alone is no part of a frame.
  if (payloadSize > 0 &&
      AddPacket(frame->second, unwrappedSequence, BeginsFrame(type, packet[payloadAt]),
                Marker(packet))) {
    if (!TimingAdmits(frame->second, unwrappedTimestamp, frame->second.delayed || askedFor,
                      frameClockUs, lowest, tolerance * 1000 / kTicksPerMs)) {
      if (added)
        frames_.erase(frame);
      else
        RemovePacket(frame->second, unwrappedSequence);
      return Drop(kTiming);
    }
  }
  frame->second.delayed |= askedFor;
  if (askedFor)
    nacked_->Clear(sequence);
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
