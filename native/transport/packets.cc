/*
 * Classifies datagrams by their first bytes, reads header fields at fixed offsets, walks and
 * rebuilds RTP header extensions, and filters RTCP bandwidth blocks through FilterRtcpBlocks. The
 * functions that take a length check bounds before each read. The one-argument ones assume a
 * packet built here and abort through CORVANE_CHECK when it is not. RtpExtensionBuilder fills a
 * one-byte-form block, and RewriteRtpHeaderExtension splices that block into a PacketBuffer
 * between the CSRCs and the payload.
 */
#include "native/transport/packets.h"

#include <cstring>

#include "native/core/check.h"
#include "native/transport/big_endian.h"

namespace corvane {
namespace {

int Version(const uint8_t* packet) {
  // The top two bits of the first byte are the version; callers accept only 2.
  return packet[0] >> 6;
}

size_t CsrcEnd(const uint8_t* packet) {
  // The low four bits are the CSRC count: byte 0x82 gives 12 + 4 * 2 = 20.
  return kRtpHeaderLength + 4 * size_t{packet[0] & 0x0Fu};
}

}  // namespace

bool IsRtcp(const uint8_t* packet, size_t len) {
  // Payload types 192 and 193 are RTP payload types in practice, not RTCP.
  return len >= kRtcpHeaderLength && Version(packet) == 2 && packet[1] >= 194 &&
         packet[1] <= 223;
}

bool IsRtp(const uint8_t* packet, size_t len) {
  // RTP is any version-2 packet of at least 12 bytes that IsRtcp does not claim.
  return len >= kRtpHeaderLength && Version(packet) == 2 && !IsRtcp(packet, len);
}

size_t GetUnencryptedHeaderLength(const uint8_t* packet, size_t len) {
  if (IsRtcp(packet, len))
    return kRtcpHeaderLength;
  if (IsRtp(packet, len))
    return kRtpHeaderLength;
  return 0;
}

int GetIpDiscoveryType(const uint8_t* packet, size_t len) {
  // A first byte of 0 or 1 rules out RTP and RTCP, whose version bits make it at least 0x80. The
  // length field must match exactly: a 74-byte datagram needs 70.
  if (len < kIpDiscoveryPacketLength || packet[0] >= 2 || size_t{ReadBe16(packet + 2)} + 4 != len)
    return -1;
  return ReadBe16(packet);
}

bool IsIpDiscoveryResponse(const uint8_t* packet, size_t len) {
  return GetIpDiscoveryType(packet, len) == 2;
}

uint32_t GetIpDiscoverySsrc(const uint8_t* packet) {
  return ReadBe32(packet + 4);
}

uint32_t GetRtpSsrc(const uint8_t* packet) {
  return ReadBe32(packet + 8);
}

uint32_t GetRtcpSenderSsrc(const uint8_t* packet, size_t len) {
  return len >= kRtcpHeaderLength ? ReadBe32(packet + 4) : 0;
}

size_t RemoveRtcpBandwidthRequests(uint8_t* packet, size_t len, size_t* removed) {
  constexpr uint8_t kApplication = 204, kTransportFeedback = 205, kPayloadFeedback = 206;
  constexpr uint8_t kTmmbr = 3, kApplicationFeedback = 15;
  // After the sender's and the media source's: the identifier of a REMB.
  constexpr size_t kRembIdentifierAt = 12;
  *removed = 0;
  // Returning true keeps a block; *removed was reset above, so it counts the drops of this call
  // only.
  return FilterRtcpBlocks(packet, len, [&](const uint8_t* block, size_t blockLength) {
    const uint8_t format = block[0] & 0x1F;
    // A REMB needs at least 16 bytes for its identifier at offset 12; a shorter block with the
    // same type and format is kept.
    const bool remb = block[1] == kPayloadFeedback && format == kApplicationFeedback &&
                      blockLength >= kRembIdentifierAt + 4 &&
                      std::memcmp(block + kRembIdentifierAt, "REMB", 4) == 0;
    const bool tmmbr = block[1] == kTransportFeedback && format == kTmmbr;
    // WebRTC reads its remote network estimate from an APP block and caps
    // the rate under it until another comes; we send no APP block and read
    // none.
    const bool app = block[1] == kApplication;
    const bool drop = remb || tmmbr || app;
    if (drop)
      ++*removed;
    return !drop;
  });
}

bool HasRtpExtension(const uint8_t* packet) {
  return (packet[0] & 0x10) != 0;
}

uint16_t GetRtpSequenceNumber(const uint8_t* packet, size_t len) {
  return len >= kRtpHeaderLength ? ReadBe16(packet + 2) : 0;
}

bool SetRtpSequenceNumber(uint8_t* packet, size_t len, uint16_t sequenceNumber) {
  if (len < kRtpHeaderLength)
    return false;
  WriteBe16(packet + 2, sequenceNumber);
  return true;
}

size_t GetRtpHeaderLength(const uint8_t* packet) {
  size_t length = CsrcEnd(packet);
  if (!HasRtpExtension(packet))
    return length;
  uint16_t obxId = ReadBe16(packet + length);
  // Any profile other than the one-byte form aborts here. Example: a CSRC end of 12 and a word
  // count of 2 give 12 + 4 + 8 = 24.
  CORVANE_CHECK(obxId == 0xbede);
  return length + 4 + 4 * size_t{ReadBe16(packet + length + 2)};
}

size_t GetRtpHeaderLength(const uint8_t* packet, size_t len) {
  if (len < kRtpHeaderLength)
    return 0;
  size_t length = CsrcEnd(packet);
  if (!HasRtpExtension(packet))
    return length <= len ? length : 0;
  // The 4-byte extension header must fit before its word count at length + 2 is read.
  if (length + 4 > len)
    return 0;
  length += 4 + 4 * size_t{ReadBe16(packet + length + 2)};
  return length <= len ? length : 0;
}

const uint8_t* FindRtpHeaderExtension(const uint8_t* packet, size_t len) {
  if (!IsRtp(packet, len) || !HasRtpExtension(packet))
    return nullptr;
  size_t offset = CsrcEnd(packet);
  return offset + 4 <= len ? packet + offset : nullptr;
}

RtpExtensionReader::RtpExtensionReader(const uint8_t* ext, const uint8_t* packetEnd) {
  // An empty reader keeps kind none, so IsValid and Next return false.
  if (ext == nullptr || packetEnd < ext + 4)
    return;
  size_t words = ReadBe16(ext + 2);
  cursor_ = ext + 4;
  size_t available = static_cast<size_t>(packetEnd - cursor_);
  // The end is clamped to the datagram. A count of 10 words (40 bytes) with 12 bytes left gives
  // end = cursor + 12.
  end_ = cursor_ + (4 * words < available ? 4 * words : available);
  // A block of zero words keeps kind none, so no element is read.
  if (words == 0)
    return;
  uint16_t profile = ReadBe16(ext);
  if (profile == kRtpOneByteExtensionProfile)
    kind_ = kOneByte;
  else if ((profile >> 4) == 0x100)
    kind_ = kTwoByte;
}

bool RtpExtensionReader::IsValid() const {
  switch (kind_) {
    case kOneByte:
      // An element fits only if its header byte(s) and its Length() data bytes all lie before
      // end_.
      return cursor_ < end_ && size_t(end_ - cursor_) >= 1u + Length();
    case kTwoByte:
      return end_ - cursor_ >= 2 && size_t(end_ - cursor_) >= 2u + Length();
    default:
      return false;
  }
}

uint8_t RtpExtensionReader::Id() const {
  if (cursor_ >= end_)
    return 0;
  switch (kind_) {
    case kOneByte:
      return cursor_[0] >> 4;
    case kTwoByte:
      return cursor_[0];
    default:
      return 0;
  }
}

uint8_t RtpExtensionReader::Length() const {
  if (cursor_ >= end_)
    return 0;
  switch (kind_) {
    case kOneByte:
      // The one-byte form stores the length minus one: a low nibble of 0 means one data byte.
      return (cursor_[0] & 0x0F) + 1;
    case kTwoByte:
      // A two-byte element whose length byte lies past end_ reads as length 0, and IsValid still
      // needs 2 bytes.
      return cursor_ + 1 < end_ ? cursor_[1] : 0;
    default:
      return 0;
  }
}

const uint8_t* RtpExtensionReader::Data() const {
  switch (kind_) {
    case kOneByte:
      return cursor_ + 1;
    case kTwoByte:
      return cursor_ + 2;
    default:
      return nullptr;
  }
}

bool RtpExtensionReader::Next() {
  if (!IsValid())
    return false;
  // Moves past the current element's data. Any zero bytes before the next element are padding and
  // are skipped.
  cursor_ = Data() + Length();
  // Padding between elements; the element after it must still fit.
  while (cursor_ < end_ && *cursor_ == 0)
    ++cursor_;
  return IsValid();
}

RtpExtensionBuilder::RtpExtensionBuilder() : data_{} {
  WriteBe16(data_, kRtpOneByteExtensionProfile);
}

bool RtpExtensionBuilder::add(uint8_t id, size_t length, const uint8_t* data) {
  if (id < 1 || id > 14 || length < 1 || length > 16)
    return false;
  CORVANE_CHECK(length_ + length + HeaderLength + 1 <= sizeof(data_));
  // The id goes in the high nibble and the length minus one in the low nibble: id 3 with 2 bytes
  // gives 0x31.
  data_[HeaderLength + length_] = static_cast<uint8_t>((id << 4) | (length - 1));
  std::memcpy(data_ + HeaderLength + length_ + 1, data, length);
  length_ += length + 1;
  // Rounds up to whole words. Five element bytes give 2 words, and Size() gives 4 + 8 = 12. The
  // padding bytes are zero because data_ starts zeroed.
  size_t words = (length_ + 3) / 4;
  WriteBe16(data_ + 2, static_cast<uint16_t>(words));
  return true;
}

size_t RtpExtensionBuilder::Size() const {
  return length_ == 0 ? 0 : HeaderLength + 4 * ((length_ + 3) / 4);
}

PacketBuffer::PacketBuffer() : data_{} {}

void PacketBuffer::Append(const uint8_t* data, size_t length) {
  CORVANE_CHECK(length_ + length <= sizeof(data_));
  std::memcpy(data_ + length_, data, length);
  length_ += length;
}

void RewriteRtpHeaderExtension(const RtpExtensionBuilder& builder, const uint8_t* packet,
                               size_t len, PacketBuffer& out) {
  if (!IsRtp(packet, len)) {
    out.Append(packet, len);
    return;
  }
  size_t csrcEnd = CsrcEnd(packet);
  size_t headerLength = GetRtpHeaderLength(packet);
  // Our own packet: a header longer than the packet would make the tail
  // length wrap around.
  CORVANE_CHECK(headerLength <= len);
  // out may already hold earlier data, so the X bit is set on this packet's own first byte.
  size_t start = out.Length();
  out.Append(packet, csrcEnd);
  if (builder.Size() > 0) {
    // 0x10 is the X bit. It is set when a block follows, and it is cleared (0xEF) when the builder
    // is empty.
    out.Data()[start] |= 0x10;
    out.Append(builder.Data(), builder.Size());
  } else {
    out.Data()[start] &= 0xEF;
  }
  // The old extension is dropped because the copy resumes after the whole old header.
  out.Append(packet + headerLength, len - headerLength);
}

bool IsSilencePacket(const uint8_t* packet, size_t len) {
  size_t h = GetRtpHeaderLength(packet, len);
  // The payload must be exactly the three silence bytes: no more and no less.
  return h != 0 && len == h + sizeof(kSilenceFrame) &&
         std::memcmp(packet + h, kSilenceFrame, sizeof(kSilenceFrame)) == 0;
}

std::vector<uint8_t> MakeSilencePacket(const uint8_t* packet) {
  size_t h = GetRtpHeaderLength(packet);
  std::vector<uint8_t> silence;
  silence.reserve(h + sizeof(kSilenceFrame));
  silence.assign(packet, packet + h);
  // Clears bit 0x20, the RTP padding flag, because the payload is replaced and any padding went
  // with it.
  silence[0] &= 0xDF;
  silence.insert(silence.end(), kSilenceFrame, kSilenceFrame + sizeof(kSilenceFrame));
  return silence;
}

}  // namespace corvane
