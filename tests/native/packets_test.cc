/*
 * Tests the transport packet helpers: telling RTP, RTCP and IP discovery datagrams apart, reading
 * IP discovery fields and SSRCs, editing RTCP compounds, and reading, building and rewriting RTP
 * header extensions, along with silence packets. Most checks run on Exact copies whose heap size
 * is the packet length, so a read one byte too far lands outside the allocation. Two kinds of
 * reader are covered: forms that take a length must stay inside a received datagram and report
 * nothing that does not fit, while forms without a length, used on the program's own packets, may
 * stop on a failed check, which the death tests match by the check's text.
 */
#include "native/transport/packets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "native/core/check.h"
#include "native/transport/ip_discovery.h"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A 12-byte fixed header with sequence 0x1234, timestamp 0xAABBCCDD and SSRC 0x01020304; byte0
// carries the version, padding, extension and CSRC count bits, and byte1 the marker and payload
// type.
Bytes RtpHeader(uint8_t byte0 = 0x80, uint8_t byte1 = 0x78) {
  return {byte0, byte1, 0x12, 0x34, 0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A heap copy of exactly the packet's length, so AddressSanitizer sees any
// read past its end.
std::unique_ptr<uint8_t[]> Exact(const Bytes& bytes) {
  // The caller keeps the size, since the returned pointer holds no length.
  auto copy = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return copy;
}

// One extension element as the reader reports it, compared by id and bytes.
struct Element {
  uint8_t id;
  Bytes data;
  bool operator==(const Element&) const = default;
};

// The walk is bounded by the end of the exact copy, so an element that would run past the datagram
// must stop the reader; when there is no usable block the reader is expected to be invalid at once
// and the list is empty.
std::vector<Element> ReadElements(const Bytes& packet) {
  auto copy = Exact(packet);
  const uint8_t* ext = FindRtpHeaderExtension(copy.get(), packet.size());
  std::vector<Element> elements;
  for (RtpExtensionReader reader(ext, copy.get() + packet.size()); reader.IsValid();
       reader.Next()) {
    elements.push_back({reader.Id(), Bytes(reader.Data(), reader.Data() + reader.Length())});
  }
  return elements;
}

TEST(PacketsTest, Classification) {
  struct Case {
    Bytes packet;
    bool rtcp;
    bool rtp;
    size_t clear;
  };
  Bytes rtcp8 = {0x80, 0xC8, 0, 6, 1, 2, 3, 4};
  Bytes pt192 = RtpHeader(0x80, 192);
  Bytes pt193 = RtpHeader(0x80, 193);
  // RTCP needs 8 bytes and a second byte from 200 to 223, while RTP needs 12 bytes and version 2;
  // second bytes 192 and 193 count as RTP with the marker set, a version other than 2 is neither,
  // and so is an IP discovery datagram; the clear length is 8, 12 or 0 to match.
  const Case cases[] = {
      {Bytes(rtcp8.begin(), rtcp8.begin() + 7), false, false, 0},
      {rtcp8, true, false, 8},
      {{0x80, 223, 0, 0, 0, 0, 0, 0}, true, false, 8},
      {{0x80, 224, 0, 0, 0, 0, 0, 0}, false, false, 0},
      {Bytes(pt192.begin(), pt192.begin() + 8), false, false, 0},
      {pt192, false, true, 12},
      {pt193, false, true, 12},
      {Bytes(pt192.begin(), pt192.begin() + 11), false, false, 0},
      {RtpHeader(0x00), false, false, 0},
      {RtpHeader(0x40), false, false, 0},
      {RtpHeader(0xC0), false, false, 0},
      {Concat({{0, 1, 0, 70}, Bytes(70, 0)}), false, false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto p = Exact(c.packet);
    EXPECT_EQ(IsRtcp(p.get(), c.packet.size()), c.rtcp) << i;
    EXPECT_EQ(IsRtp(p.get(), c.packet.size()), c.rtp) << i;
    EXPECT_EQ(GetUnencryptedHeaderLength(p.get(), c.packet.size()), c.clear) << i;
  }
}

TEST(PacketsTest, IpDiscoveryReaders) {
  // Layout of a 74-byte response: type 2 in bytes 0 to 1, 70 in bytes 2 to 3 (the size less those
  // four bytes), SSRC in 4 to 7, a 64-byte address field and a two-byte port.
  Bytes response = Concat({{0, 2, 0, 70, 0x11, 0x22, 0x33, 0x44}, Bytes(64, 0), {0x1F, 0x90}});
  ASSERT_EQ(response.size(), 74u);
  struct Case {
    Bytes packet;
    int type;
  };
  Bytes shorter(response.begin(), response.end() - 1);
  Bytes length71 = response;
  length71[3] = 71;
  Bytes firstByte2 = response;
  firstByte2[0] = 2;
  Bytes request = response;
  request[1] = 1;
  Bytes longer = Concat({response, Bytes(6, 0)});
  longer[3] = 76;
  Bytes longerWrongLength = Concat({response, Bytes(6, 0)});
  // The type is -1 when the datagram is short, when the length field disagrees, or when the first
  // byte is not zero; a longer datagram passes only when its length field grows with it, as 76
  // does for 80 bytes.
  const Case cases[] = {{response, 2},  {shorter, -1},        {length71, -1},
                        {firstByte2, -1}, {request, 1}, {longer, 2}, {longerWrongLength, -1}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto p = Exact(cases[i].packet);
    EXPECT_EQ(GetIpDiscoveryType(p.get(), cases[i].packet.size()), cases[i].type) << i;
    EXPECT_EQ(IsIpDiscoveryResponse(p.get(), cases[i].packet.size()), cases[i].type == 2) << i;
  }
  // The SSRC is read big-endian from bytes 4 to 7.
  EXPECT_EQ(GetIpDiscoverySsrc(response.data()), 0x11223344u);
}

// The fields on exact-length heap buffers: an address that fills its whole
// field without a NUL is read within the field, never past it.
TEST(PacketsTest, IpDiscoveryFieldsStayInsideTheirFields) {
  auto make = [](const std::string& address, size_t extra) {
    Bytes packet(kIpDiscoveryPacketLength + extra, 0);
    // The response is written with an empty address, and the case's address is then copied into
    // the field over it.
    WriteIpDiscoveryResponse(packet.data(), 0xA1B2C3D4u, "", 0x1F90);
    std::copy(address.begin(), address.end(), packet.begin() + kIpDiscoveryAddressOffset);
    // Bytes after the field are not part of the address.
    for (size_t i = kIpDiscoveryPortOffset + 2; i < packet.size(); ++i) packet[i] = 'z';
    return packet;
  };
  const std::string full(kIpDiscoveryAddressLength, 'a');
  struct Case {
    const char* name;
    Bytes packet;
    std::string address;
  } cases[] = {
      {"empty address", make("", 0), ""},
      {"ordinary address", make("203.0.113.7", 0), "203.0.113.7"},
      {"63 bytes and the NUL", make(full.substr(0, 63), 0), full.substr(0, 63)},
      {"64 bytes, no NUL", make(full, 0), full},
      {"no NUL, longer datagram", make(full, 6), full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exact = Exact(c.packet);
    IpDiscoveryFields fields = ReadIpDiscoveryFields(exact.get(), c.packet.size());
    EXPECT_EQ(fields.ssrc, 0xA1B2C3D4u);
    EXPECT_EQ(fields.address, c.address);
    EXPECT_EQ(fields.port, 0x1F90);
  }
}

TEST(PacketsTest, SsrcReaders) {
  Bytes rtp = RtpHeader();
  // The RTP SSRC is bytes 8 to 11 and the RTCP sender SSRC bytes 4 to 7, both big-endian.
  EXPECT_EQ(GetRtpSsrc(rtp.data()), 0x01020304u);
  Bytes rtcp = {0x80, 0xC9, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(GetRtcpSenderSsrc(rtcp.data(), rtcp.size()), 0xDEADBEEFu);
}

// Peers' bandwidth requests and estimates leave a compound; every other
// block stays, in order, whatever its kind.
TEST(PacketsTest, BandwidthRequestsLeaveTheCompound) {
  // Each block's size is its length field plus one, in 32-bit words: 6 gives the 28 bytes here.
  const Bytes sr = {0x80, 200, 0, 6, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  // 1 bit/s for source 1000.
  const Bytes remb = {0x8F, 206, 0, 5, 0, 0, 0, 10, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0, 0, 1, 0, 0, 0x03, 0xE8};
  // TMMBR is feedback type 205 with format 3 and goes; TMMBN below, with format 4, stays, like the
  // NACK (format 1) and the picture loss (206, format 1).
  const Bytes tmmbr = {0x83, 205, 0, 4, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0x04, 0x01};
  const Bytes tmmbn = {0x84, 205, 0, 4, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0x04, 0x01};
  const Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 10, 0, 0, 0x03, 0xE8, 0, 5, 0, 0};
  const Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 10, 0, 0, 0x03, 0xE8};
  // Application feedback that is not a REMB, and one too short to name it.
  const Bytes lossNotice = {0x8F, 206, 0, 4, 0, 0, 0, 10, 0, 0, 0x03, 0xE8, 'L', 'N', 'T', 'F', 0, 1, 0, 2};
  // Twelve bytes end where the name would start, so "REMB" at offset 8 does not make this a REMB,
  // and it stays.
  const Bytes shortFeedback = {0x8F, 206, 0, 2, 0, 0, 0, 10, 'R', 'E', 'M', 'B'};
  // APP blocks: WebRTC's remote network estimate ("goog", subtype 13,
  // capacity bounds), and one of no name we know.
  const Bytes estimate = {0x8D, 204, 0, 4, 0, 0, 0, 10, 'g', 'o', 'o', 'g', 1, 0, 0, 1, 2, 0, 0, 1};
  const Bytes otherApp = {0x80, 204, 0, 2, 0, 0, 0, 10, 'a', 'b', 'c', 'd'};
  struct Case {
    const char* name;
    Bytes packet;
    Bytes kept;
    size_t removed;
  };
  const Case cases[] = {
      {"report, REMB and NACK", Concat({sr, remb, nack}), Concat({sr, nack}), 1},
      {"TMMBR between picture loss and NACK", Concat({pli, tmmbr, nack}), Concat({pli, nack}), 1},
      {"REMB alone", remb, {}, 1},
      {"two REMBs and a TMMBR", Concat({remb, tmmbr, remb}), {}, 3},
      {"no request", Concat({sr, pli, tmmbn}), Concat({sr, pli, tmmbn}), 0},
      {"other application feedback", Concat({lossNotice, shortFeedback}), Concat({lossNotice, shortFeedback}), 0},
      {"a remote estimate between reports", Concat({sr, estimate, nack}), Concat({sr, nack}), 1},
      {"any APP block", Concat({otherApp, pli, otherApp}), pli, 2},
      {"a last block past the end", Concat({sr, remb, {0x81, 205, 0, 9, 0, 0, 0, 10}}), sr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = Exact(c.packet);
    // Starting at 99 shows the function sets the count even when it removes nothing.
    size_t removed = 99;
    const size_t length = RemoveRtcpBandwidthRequests(copy.get(), c.packet.size(), &removed);
    EXPECT_EQ(Bytes(copy.get(), copy.get() + length), c.kept);
    EXPECT_EQ(removed, c.removed);
  }
}

// Report blocks about the named sources leave a receiver or sender report;
// the sender's own part, the other report blocks and what follows them
// stay, the count and the length follow.
TEST(PacketsTest, ReportBlocksLeaveTheirReport) {
  // The source SSRC is the block's first four bytes, big-endian, so b[3] alone sets a small source
  // number.
  auto reportBlock = [](uint8_t source) {
    Bytes b(24, 0);
    b[3] = source;
    b[4] = 230;  // 90 % lost
    return b;
  };
  const Bytes senderInfo = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  const Bytes extension = {0xAA, 0xBB, 0xCC, 0xDD};
  auto rr = [&](std::vector<uint8_t> sources, const Bytes& tail = {}) {
    // The count goes in the low five bits of the first byte; bytes 4 to 7 are the reporter's SSRC,
    // 44.
    Bytes b = {uint8_t(0x80 | sources.size()), 201, 0, 0, 0, 0, 0, 44};
    for (uint8_t source : sources)
      b = Concat({b, reportBlock(source)});
    b = Concat({b, tail});
    // The length field is the size in words less one: one block gives 8 + 24 = 32 bytes, so 7.
    b[3] = uint8_t(b.size() / 4 - 1);
    return b;
  };
  auto sr = [&](std::vector<uint8_t> sources) {
    Bytes b = Concat({{uint8_t(0x80 | sources.size()), 200, 0, 0, 0, 0, 0, 44}, senderInfo});
    for (uint8_t source : sources)
      b = Concat({b, reportBlock(source)});
    b[3] = uint8_t(b.size() / 4 - 1);
    return b;
  };
  const Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 44, 0, 0, 0, 7, 0, 5, 0, 0};
  struct Case {
    const char* name;
    Bytes block;
    Bytes kept;
  };
  const Case cases[] = {
      {"a receiver report about ours alone", rr({7}), rr({})},
      {"ours between others", rr({1, 7, 2, 8}), rr({1, 2})},
      {"none of ours", rr({1, 2}), rr({1, 2})},
      {"an extension after the blocks", rr({7, 1}, extension), rr({1}, extension)},
      {"a sender report keeps its sender's part", sr({8, 3}), sr({3})},
      {"not a report", nack, nack},
      {"a count past the length", Bytes{0x83, 201, 0, 7, 0, 0, 0, 44, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                        0, 0, 0, 0, 0, 0, 0, 0},
       Bytes{0x83, 201, 0, 7, 0, 0, 0, 44, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = Exact(c.block);
    const size_t length =
        LeaveOutReportBlocks(copy.get(), c.block.size(), [](uint32_t source) { return source == 7 || source == 8; });
    EXPECT_EQ(Bytes(copy.get(), copy.get() + length), c.kept);
  }
  // Inside a compound, the blocks after an edited one move up.
  Bytes compound = Concat({rr({7, 1}), nack});
  // The callback gets each block and its length and returns the block's new length; the blocks
  // after it are moved up and the total is returned.
  const size_t length = EditRtcpBlocks(compound.data(), compound.size(), [](uint8_t* block, size_t blockLength) {
    return LeaveOutReportBlocks(block, blockLength, [](uint32_t source) { return source == 7; });
  });
  EXPECT_EQ(Bytes(compound.data(), compound.data() + length), Concat({rr({1}), nack}));
}

TEST(PacketsTest, SequenceNumberStaysInsideTheLength) {
  Bytes rtp = RtpHeader();
  auto exact = Exact(rtp);
  // The sequence number is bytes 2 to 3, big-endian.
  EXPECT_EQ(GetRtpSequenceNumber(exact.get(), rtp.size()), 0x1234);
  ASSERT_TRUE(SetRtpSequenceNumber(exact.get(), rtp.size(), 0xFFFE));
  EXPECT_EQ(exact[2], 0xFF);
  EXPECT_EQ(exact[3], 0xFE);
  EXPECT_EQ(GetRtpSequenceNumber(exact.get(), rtp.size()), 0xFFFE);

  // Too short for the fixed header: nothing read, nothing written.
  auto shorter = Exact(Bytes(rtp.begin(), rtp.begin() + 11));
  // Eleven bytes cannot hold the fixed header, so the read gives 0 and the write is refused
  // without changing either byte.
  EXPECT_EQ(GetRtpSequenceNumber(shorter.get(), 11), 0);
  EXPECT_FALSE(SetRtpSequenceNumber(shorter.get(), 11, 7));
  EXPECT_EQ(shorter[2], 0x12);
  EXPECT_EQ(shorter[3], 0x34);
}

TEST(PacketsTest, HeaderLengthOfOwnPackets) {
  // The length is 12 plus four per CSRC plus the extension block, four header bytes and four per
  // word: two CSRCs give 20, and a one-word extension gives 12 + 4 + 4 = 20.
  EXPECT_EQ(GetRtpHeaderLength(RtpHeader().data()), 12u);
  Bytes csrc2 = Concat({RtpHeader(0x82), Bytes(8, 7)});
  EXPECT_EQ(GetRtpHeaderLength(csrc2.data()), 20u);
  Bytes ext = Concat({RtpHeader(0x90), {0xBE, 0xDE, 0, 1, 0x90, 1, 0, 0}});
  EXPECT_EQ(GetRtpHeaderLength(ext.data()), 20u);
  EXPECT_EQ(GetRtpHeaderLength(ext.data(), ext.size()), 20u);
}

TEST(PacketsDeathTest, OwnPacketsUseTheOneByteForm) {
  Bytes ext = Concat({RtpHeader(0x90), {0x10, 0x00, 0, 1, 1, 1, 0, 0}});
  // The form without a length accepts only the one-byte profile 0xBEDE; a 0x1000 block stops it on
  // that check.
  EXPECT_DEATH(GetRtpHeaderLength(ext.data()), "obxId == 0xbede");
}

TEST(PacketsTest, ReaderWalksBothForms) {
  // One-byte form: id 9 length 1, padding, id 3 length 2, padding to the word.
  Bytes oneByte = Concat({RtpHeader(0x90), {0xBE, 0xDE, 0, 2, 0x90, 0x7F, 0, 0x31, 0xAA, 0xBB, 0, 0}});
  EXPECT_EQ(ReadElements(oneByte), (std::vector<Element>{{9, {0x7F}}, {3, {0xAA, 0xBB}}}));

  // Two-byte form: an empty element, padding, then id 200 with 3 bytes.
  Bytes twoByte = Concat({RtpHeader(0x90), {0x10, 0x00, 0, 2, 5, 0, 0, 200, 3, 1, 2, 3}});
  EXPECT_EQ(ReadElements(twoByte), (std::vector<Element>{{5, {}}, {200, {1, 2, 3}}}));

  // Word count 0, an unknown profile, no X bit: nothing.
  EXPECT_TRUE(ReadElements(Concat({RtpHeader(0x90), {0xBE, 0xDE, 0, 0}})).empty());
  // A profile that is neither form yields nothing, and without the X bit the same bytes are not
  // read as an extension at all.
  EXPECT_TRUE(ReadElements(Concat({RtpHeader(0x90), {0x12, 0x34, 0, 1, 0x90, 1, 0, 0}})).empty());
  EXPECT_TRUE(ReadElements(Concat({RtpHeader(0x80), {0xBE, 0xDE, 0, 1, 0x90, 1, 0, 0}})).empty());
  // A reader over no bytes is invalid from the start, and Next on it returns false.
  RtpExtensionReader empty(nullptr, nullptr);
  EXPECT_FALSE(empty.IsValid());
  EXPECT_FALSE(empty.Next());
}

// Received packets: sizes come from the datagram, so every reader must stay
// inside it, report nothing for what does not fit, and never assert.
TEST(PacketsTest, MalformedReceivedPacketsStayInBounds) {
  struct Case {
    const char* name;
    Bytes packet;
    size_t headerLength;  // 0: does not fit
    std::vector<Element> elements;
  };
  const Case cases[] = {
      {"csrc count past the end", Concat({RtpHeader(0x8F), Bytes(8, 0)}), 0, {}},
      {"extension header past the end", Concat({RtpHeader(0x90), {0xBE, 0xDE}}), 0, {}},
      {"word count 0xFFFF", Concat({RtpHeader(0x90), {0xBE, 0xDE, 0xFF, 0xFF, 0x90, 1, 0, 0}}),
       0, {{9, {1}}}},
      {"one-byte element past the block",
       Concat({RtpHeader(0x90), {0xBE, 0xDE, 0, 1, 0x10, 1, 0x3F, 2}, {0xF8, 0xFF, 0xFE}}), 20,
       {{1, {1}}}},
      {"one-byte element past the packet", Concat({RtpHeader(0x90), {0xBE, 0xDE, 0, 2, 0x13, 1}}),
       0, {}},
      {"two-byte header on the last byte",
       Concat({RtpHeader(0x90), {0x10, 0x00, 0, 1, 1, 1, 9, 7}}), 20, {{1, {9}}}},
      {"two-byte element past the block",
       Concat({RtpHeader(0x90), {0x10, 0x00, 0, 1, 1, 9, 0, 0}, Bytes(9, 0)}), 20, {}},
      {"two-byte profile with payload",
       Concat({RtpHeader(0x90), {0x10, 0x05, 0, 1, 4, 1, 0x55, 0}, {0xF8, 0xFF, 0xFE}}), 20,
       {{4, {0x55}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Exact(c.packet);
    EXPECT_EQ(GetRtpHeaderLength(p.get(), c.packet.size()), c.headerLength);
    EXPECT_EQ(ReadElements(c.packet), c.elements);
  }
}

TEST(PacketsTest, SilenceDetection) {
  struct Case {
    const char* name;
    Bytes packet;
    bool silence;
  };
  Bytes ext = {0xBE, 0xDE, 0, 1, 0x90, 1, 0, 0};
  Bytes twoByteExt = {0x10, 0x00, 0, 1, 9, 1, 1, 0};
  // A packet is silence only when the three bytes F8 FF FE follow the full header, CSRCs and
  // extension included, and nothing comes after them; a header that cannot be measured, or no
  // payload, is not silence.
  const Case cases[] = {
      {"plain", Concat({RtpHeader(), {0xF8, 0xFF, 0xFE}}), true},
      {"csrc and extension", Concat({RtpHeader(0x91), Bytes(4, 1), ext, {0xF8, 0xFF, 0xFE}}), true},
      {"two-byte profile", Concat({RtpHeader(0x90), twoByteExt, {0xF8, 0xFF, 0xFE}}), true},
      {"followed by more", Concat({RtpHeader(), {0xF8, 0xFF, 0xFE, 0}}), false},
      {"other frame", Concat({RtpHeader(), {0xF8, 0xFF, 0xFF}}), false},
      {"header only", RtpHeader(), false},
      {"extension past the end", Concat({RtpHeader(0x90), {0xBE, 0xDE, 0, 9, 0xF8, 0xFF, 0xFE}}),
       false},
      {"too short", {0x80, 0x78, 0xF8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Exact(c.packet);
    EXPECT_EQ(IsSilencePacket(p.get(), c.packet.size()), c.silence);
  }
}

TEST(PacketsTest, MakeSilencePacketKeepsTheHeader) {
  // Padding, marker, sequence, timestamp, SSRC, one CSRC and an extension.
  Bytes packet = Concat({RtpHeader(0xB1, 0xF8), Bytes(4, 9), {0xBE, 0xDE, 0, 1, 0x90, 1, 0, 0},
                         {1, 2, 3, 4, 5, 0, 0, 3}});
  Bytes silence = MakeSilencePacket(packet.data());
  // The 24 kept bytes are 12 of fixed header, 4 of CSRC and 8 of extension; only the padding bit
  // is cleared, 0xB1 to 0x91, because the padding went with the old payload.
  Bytes expected = Concat({Bytes(packet.begin(), packet.begin() + 24), {0xF8, 0xFF, 0xFE}});
  expected[0] = 0x91;
  EXPECT_EQ(silence, expected);
  EXPECT_TRUE(IsSilencePacket(silence.data(), silence.size()));
}

TEST(PacketsTest, BuilderWritesOneByteForm) {
  RtpExtensionBuilder builder;
  EXPECT_EQ(builder.Size(), 0u);
  const uint8_t speaker = 0x5A;
  ASSERT_TRUE(builder.add(9, 1, &speaker));
  // The element byte is id << 4 | (length - 1), here 0x90, and the block is padded to the word
  // with zeros, the word count being 1.
  EXPECT_EQ(Bytes(builder.Data(), builder.Data() + 8), (Bytes{0xBE, 0xDE, 0, 1, 0x90, 0x5A, 0, 0}));
  EXPECT_EQ(builder.Size(), 8u);

  RtpExtensionBuilder two;
  const uint8_t data[16] = {1, 2, 3, 4};
  ASSERT_TRUE(two.add(1, 3, data));
  ASSERT_TRUE(two.add(2, 4, data));
  EXPECT_EQ(two.Size(), 16u);
  // 1 + 3 and 1 + 4 bytes make 9, padded to 12, with 4 header bytes making 16 and a word count of
  // 3.
  EXPECT_EQ(Bytes(two.Data(), two.Data() + 16),
            (Bytes{0xBE, 0xDE, 0, 3, 0x12, 1, 2, 3, 0x23, 1, 2, 3, 4, 0, 0, 0}));
}

TEST(PacketsTest, BuilderRefusesWhatTheOneByteFormCannotCarry) {
  const uint8_t data[17] = {};
  struct Case {
    uint8_t id;
    size_t length;
    bool accepted;
  };
  // Ids 1 to 14 and lengths 1 to 16 fit the one-byte form; id 0, id 15, length 0 and length 17 are
  // refused.
  const Case cases[] = {{0, 1, false},  {15, 1, false}, {1, 0, false}, {1, 17, false},
                        {1, 16, true},  {14, 1, true}};
  for (const Case& c : cases) {
    RtpExtensionBuilder builder;
    EXPECT_EQ(builder.add(c.id, c.length, data), c.accepted) << int(c.id) << "/" << c.length;
    // An accepted element gives 4 header bytes plus 1 + length rounded up to the word: length 1
    // gives 8 and length 16 gives 24.
    EXPECT_EQ(builder.Size(), c.accepted ? 4 + (c.length + 4) / 4 * 4 : 0u);
    if (!c.accepted) {
      // A refused add leaves the builder empty, with Size 0, though its data still starts with the
      // profile and a zero word count.
      EXPECT_EQ(Bytes(builder.Data(), builder.Data() + 8), (Bytes{0xBE, 0xDE, 0, 0, 0, 0, 0, 0}));
    }
  }
}

TEST(PacketsDeathTest, BuffersRefuseToOverflow) {
  // Adding 16-byte elements until the builder is full stops on its capacity check rather than
  // writing past data_.
  EXPECT_DEATH(
      {
        RtpExtensionBuilder builder;
        const uint8_t data[16] = {};
        for (int i = 0; i < 200; ++i)
          builder.add(1, 16, data);
      },
      "length_ \\+ length \\+ HeaderLength \\+ 1 <= sizeof\\(data_\\)");
  // Appending 1601 bytes to a PacketBuffer stops on its capacity check.
  EXPECT_DEATH(
      {
        PacketBuffer buffer;
        Bytes big(1601);
        buffer.Append(big.data(), big.size());
      },
      "length_ \\+ length <= sizeof\\(data_\\)");
}

TEST(PacketsTest, RewriteReplacesTheExtension) {
  Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF, 0, 0, 0, 2};  // ends in RTP padding
  Bytes csrc = {9, 9, 9, 9};
  RtpExtensionBuilder builder;
  const uint8_t speaker = 1;
  builder.add(9, 1, &speaker);
  Bytes block(builder.Data(), builder.Data() + builder.Size());

  {
    SCOPED_TRACE("not RTP");
    Bytes datagram = Concat({{0, 1, 0, 70}, Bytes(70, 3)});
    PacketBuffer out;
    // A datagram that is not RTP is copied out unchanged.
    RewriteRtpHeaderExtension(builder, datagram.data(), datagram.size(), out);
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), datagram);
  }
  {
    SCOPED_TRACE("empty builder removes the extension");
    Bytes packet = Concat({RtpHeader(0xB1), csrc, {0xBE, 0xDE, 0, 1, 0x20, 7, 0, 0}, payload});
    PacketBuffer out;
    RewriteRtpHeaderExtension(RtpExtensionBuilder(), packet.data(), packet.size(), out);
    // With an empty builder the block is dropped and the X bit cleared, 0xB1 to 0xA1, while the
    // padding bit, the CSRC and the payload with its padding stay.
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), Concat({RtpHeader(0xA1), csrc, payload}));
  }
  {
    SCOPED_TRACE("new block after the CSRCs, X set");
    Bytes packet = Concat({RtpHeader(0x81), csrc, payload});
    PacketBuffer out;
    RewriteRtpHeaderExtension(builder, packet.data(), packet.size(), out);
    // A packet with no extension gets the block after its CSRCs, and X is set, 0x81 to 0x91.
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()),
              Concat({RtpHeader(0x91), csrc, block, payload}));
  }
  {
    SCOPED_TRACE("old block replaced");
    Bytes packet = Concat({RtpHeader(0x90), {0xBE, 0xDE, 0, 2, 0x20, 7, 0x30, 1, 2, 0, 0, 0}, payload});
    PacketBuffer out;
    RewriteRtpHeaderExtension(builder, packet.data(), packet.size(), out);
    // A two-word block is replaced by the builder's one-word block, and the payload moves up to
    // follow it.
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), Concat({RtpHeader(0x90), block, payload}));
  }
}

}  // namespace
}  // namespace corvane
