#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// Looking into RTP, RTCP and IP-discovery datagrams without parsing them fully.
// Every function that may see a received datagram takes its length and stays
// within it; the one-argument GetRtpHeaderLength is for packets this library
// built itself.
namespace corvane {

inline constexpr size_t kRtpHeaderLength = 12;
inline constexpr size_t kRtcpHeaderLength = 8;
inline constexpr size_t kIpDiscoveryPacketLength = 74;
inline constexpr uint16_t kRtpOneByteExtensionProfile = 0xBEDE;
inline constexpr size_t kMaxPacketLength = 1600;

// The Opus frame that carries silence; the whole payload of a silence packet.
inline constexpr uint8_t kSilenceFrame[3] = {0xF8, 0xFF, 0xFE};

bool IsRtcp(const uint8_t* packet, size_t len);
bool IsRtp(const uint8_t* packet, size_t len);
// 8 for RTCP, 12 for RTP, 0 for anything else.
size_t GetUnencryptedHeaderLength(const uint8_t* packet, size_t len);

// The 16-bit type of an IP-discovery datagram, or -1 when it is not one.
int GetIpDiscoveryType(const uint8_t* packet, size_t len);
bool IsIpDiscoveryResponse(const uint8_t* packet, size_t len);
// Callers classify first: these read fixed offsets.
uint32_t GetIpDiscoverySsrc(const uint8_t* packet);
uint32_t GetRtpSsrc(const uint8_t* packet);
// 0 when len is too short for the sender's SSRC.
uint32_t GetRtcpSenderSsrc(const uint8_t* packet, size_t len);
// Whether a compound RTCP packet is whole blocks, each naming a sender (its
// first source) for which `known` holds. Receivers keep state for every
// sender they hear of, and a real participant reports from its own sources
// only.
template <typename Known>
bool AllRtcpSendersKnown(const uint8_t* packet, size_t len, Known&& known) {
  if (len == 0)
    return false;
  for (size_t at = 0; at < len;) {
    if (len - at < kRtcpHeaderLength)
      return false;
    const size_t blockLength = 4 * (size_t{packet[at + 2]} << 8 | packet[at + 3]) + 4;
    if (blockLength < kRtcpHeaderLength || blockLength > len - at ||
        !known(GetRtcpSenderSsrc(packet + at, blockLength)))
      return false;
    at += blockLength;
  }
  return true;
}

// The clients number a participant's sources from its audio source: video
// is audio + 1 and retransmission audio + 2 (wrapping). A participant sends
// reports from these even where it was announced with audio only (a viewer
// without a camera sends its video feedback from audio + 1).
inline bool IsImpliedSource(uint32_t audioSsrc, uint32_t source) {
  return source - audioSsrc <= 2;
}

// Rewrites each block of a compound RTCP packet in place: `edit(block,
// length)` returns the block's new length (at most `length`, a multiple of
// 4; 0 leaves it out), and the blocks move together. Returns the new length
// (0 when nothing is left). Meant for packets of whole blocks: a block that
// does not fit ends the packet.
template <typename Edit>
size_t EditRtcpBlocks(uint8_t* packet, size_t len, Edit&& edit) {
  size_t kept = 0;
  for (size_t at = 0; len - at >= kRtcpHeaderLength;) {
    uint8_t* block = packet + at;
    const size_t blockLength = 4 * (size_t{block[2]} << 8 | block[3]) + 4;
    if (blockLength > len - at)
      break;
    const size_t edited = std::min(edit(block, blockLength), blockLength);
    if (edited > 0 && kept != at)
      std::memmove(packet + kept, block, edited);
    kept += edited;
    at += blockLength;
  }
  return kept;
}

// Keeps the blocks for which `keep(block, length)` holds (it may rewrite
// the block in place), as EditRtcpBlocks.
template <typename Keep>
size_t FilterRtcpBlocks(uint8_t* packet, size_t len, Keep&& keep) {
  return EditRtcpBlocks(packet, len, [&](uint8_t* block, size_t blockLength) -> size_t {
    return keep(block, blockLength) ? blockLength : 0;
  });
}

// In one receiver or sender report block (whole, `length` bytes), leaves
// out the report blocks whose source `drop(source)` names, moving the rest
// together and fixing the count and the length; anything after them (a
// profile's extension) stays. Returns the block's new length; any other
// kind of block is left as it is.
template <typename Drop>
size_t LeaveOutReportBlocks(uint8_t* block, size_t length, Drop&& drop) {
  constexpr uint8_t kSenderReport = 200, kReceiverReport = 201;
  constexpr size_t kReportBlockLength = 24;
  const size_t first = block[1] == kSenderReport ? 28 : block[1] == kReceiverReport ? 8 : 0;
  const size_t count = block[0] & 0x1F;
  if (first == 0 || first + count * kReportBlockLength > length)
    return length;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t* report = block + first + i * kReportBlockLength;
    if (drop(uint32_t{report[0]} << 24 | uint32_t{report[1]} << 16 | uint32_t{report[2]} << 8 | report[3]))
      continue;
    if (kept != i)
      std::memmove(block + first + kept * kReportBlockLength, report, kReportBlockLength);
    ++kept;
  }
  if (kept == count)
    return length;
  const size_t tail = length - first - count * kReportBlockLength;
  std::memmove(block + first + kept * kReportBlockLength, block + first + count * kReportBlockLength, tail);
  const size_t newLength = length - (count - kept) * kReportBlockLength;
  block[0] = static_cast<uint8_t>((block[0] & 0xE0) | kept);
  block[2] = static_cast<uint8_t>((newLength / 4 - 1) >> 8);
  block[3] = static_cast<uint8_t>(newLength / 4 - 1);
  return newLength;
}

// Leaves the bandwidth requests and estimates out of a compound RTCP packet,
// moving the other blocks together: REMB (payload-specific feedback, format
// 15, named "REMB"), TMMBR (transport-layer feedback, format 3) and every
// APP block (WebRTC's remote network estimate is one). This client takes its
// send rate from transport-wide feedback and sends none of them, so a peer's
// could only cap the send rate for everyone. Returns the new length, as
// FilterRtcpBlocks; `removed` counts the blocks left out.
size_t RemoveRtcpBandwidthRequests(uint8_t* packet, size_t len, size_t* removed);

bool HasRtpExtension(const uint8_t* packet);

// The RTP sequence number (bytes 2 and 3, big-endian); 0 when len is too
// short for the fixed header.
uint16_t GetRtpSequenceNumber(const uint8_t* packet, size_t len);
// Writes the RTP sequence number; false, writing nothing, when len is too
// short for the fixed header.
bool SetRtpSequenceNumber(uint8_t* packet, size_t len, uint16_t sequenceNumber);

// Header length of a packet this library built: fixed header, CSRCs and a
// one-byte-form extension (anything else is a programming error).
size_t GetRtpHeaderLength(const uint8_t* packet);
// Header length of a received packet: any extension profile, sized by its
// word count. 0 when the header does not fit in len bytes.
size_t GetRtpHeaderLength(const uint8_t* packet, size_t len);

// The 4-byte extension header of an RTP packet with X set, or null when there
// is none or it does not fit in len bytes.
const uint8_t* FindRtpHeaderExtension(const uint8_t* packet, size_t len);

// Cursor over the elements of one header extension block. The block ends at
// its declared word count or at packetEnd, whichever comes first; an element
// that does not fit ends the walk.
class RtpExtensionReader {
 public:
  // ext: what FindRtpHeaderExtension returned (null gives an empty reader);
  // packetEnd: one past the last byte of the datagram.
  RtpExtensionReader(const uint8_t* ext, const uint8_t* packetEnd);

  bool IsValid() const;
  uint8_t Id() const;
  uint8_t Length() const;
  const uint8_t* Data() const;
  bool Next();

 private:
  enum Kind { kNone = 0, kOneByte = 1, kTwoByte = 2 };

  const uint8_t* cursor_ = nullptr;
  const uint8_t* end_ = nullptr;
  int kind_ = kNone;
};

// Builds one one-byte-form extension block.
class RtpExtensionBuilder {
 public:
  static constexpr size_t HeaderLength = 4;

  RtpExtensionBuilder();

  // Appends one element. Returns false, writing nothing, for an id outside
  // 1..14 or a length outside 1..16: the one-byte form cannot carry them.
  bool add(uint8_t id, size_t length, const uint8_t* data);
  size_t Size() const;
  const uint8_t* Data() const { return data_; }

 private:
  uint8_t data_[kMaxPacketLength];
  size_t length_ = 0;
};

// One outgoing packet of at most 1600 bytes.
class PacketBuffer {
 public:
  PacketBuffer();

  void Append(const uint8_t* data, size_t length);
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  size_t Length() const { return length_; }

 private:
  uint8_t data_[kMaxPacketLength];
  size_t length_ = 0;
};

// Appends to out the packet with its header extension replaced by the
// builder's block (or removed when the builder is empty). For packets this
// library built.
void RewriteRtpHeaderExtension(const RtpExtensionBuilder& builder, const uint8_t* packet,
                               size_t len, PacketBuffer& out);

// Whether a received RTP packet's whole payload is the silence frame.
bool IsSilencePacket(const uint8_t* packet, size_t len);
// A silence packet with the header of a packet this library built.
std::vector<uint8_t> MakeSilencePacket(const uint8_t* packet);

}  // namespace corvane
