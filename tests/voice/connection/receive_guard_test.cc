// The guard in front of WebRTC's receive path: what it lets through of
// ordinary streams (loss, reordering, retransmission, pauses, drift, a
// sender starting over) and what it keeps from WebRTC's checks.

#include "voice/connection/receive_guard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/voice/connection/rtp_test_util.h"

namespace corvane::media {
namespace {

using testing::Bytes;
using testing::RtpPacket;
using Verdict = ReceiveGuard::Verdict;

constexpr uint8_t kOpus = 120;
constexpr uint8_t kVp8 = 101;
constexpr uint8_t kRtx = 102;
constexpr int64_t kSecond = 1'000'000;

AudioCodecDescription Audio(uint8_t type) {
  AudioCodecDescription codec;
  codec.payloadType = type;
  codec.name = "opus";
  return codec;
}

CodecOptions Codecs() {
  CodecOptions codecs;
  codecs.audioCodecs = std::vector<AudioCodecDescription>{Audio(kOpus)};
  VideoCodecDescription vp8;
  vp8.payloadType = kVp8;
  vp8.rtxPayloadType = kRtx;
  vp8.name = "VP8";
  codecs.videoCodecs = std::vector<VideoCodecDescription>{vp8};
  return codecs;
}

Bytes Video(uint16_t sequence, uint32_t timestamp) {
  return RtpPacket(11, sequence, timestamp, Bytes(20, 1), {}, kVp8);
}

// A packet of a VP8 frame: the first carries the start of partition 0, the
// last the marker.
Bytes VideoPart(uint16_t sequence, uint32_t timestamp, bool first, bool last) {
  Bytes payload(20, 1);
  payload[0] = first ? 0x10 : 0x00;
  payload[1] = 0x10;  // the frame header: a key frame
  return RtpPacket(11, sequence, timestamp, payload, {}, uint8_t(last ? 0x80 | kVp8 : kVp8));
}

// A retransmission of `sequence`: the original's number leads the payload.
Bytes Rtx(uint16_t rtxSequence, uint16_t sequence, uint32_t timestamp) {
  Bytes payload = {uint8_t(sequence >> 8), uint8_t(sequence)};
  payload.resize(22, 1);
  return RtpPacket(12, rtxSequence, timestamp, payload, {}, kRtx);
}

// A generic NACK from the receive stream for `sequence` of source 11.
Bytes Nack(uint16_t sequence, uint16_t mask = 0) {
  return {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 11,
          uint8_t(sequence >> 8), uint8_t(sequence), uint8_t(mask >> 8), uint8_t(mask)};
}

struct Sender {
  Sender() {
    nacked.SetMediaSsrc(11);
    guard.SetNackedPackets(&nacked);
  }
  Verdict Send(const Bytes& packet, int64_t arrivalUs, bool rtx = false) {
    return guard.CheckVideo(packet.data(), packet.size(), rtx, arrivalUs);
  }
  // What the receive stream asks for before a sender retransmits.
  void AskFor(uint16_t sequence) {
    const Bytes nack = Nack(sequence);
    nacked.Record(nack.data(), nack.size(), 11);
  }
  NackedPackets nacked;
  ReceiveGuard guard{Codecs()};
};

TEST(ReceiveGuardTest, PayloadTypesByKind) {
  ReceiveGuard guard(Codecs());
  struct Case {
    uint8_t secondByte;
    bool audio, video, rtx;
  };
  const std::vector<Case> cases = {
      {kOpus, true, false, false},       {kVp8, false, true, false},
      {kRtx, false, false, true},        {0x80 | kVp8, false, true, false},
      {63, false, false, false},         {72, false, false, false},
      {0x80 | 64, false, false, false},  {0, false, false, false},
  };
  int64_t now = kSecond;
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.secondByte));
    Bytes packet = RtpPacket(10, 1, 0, Bytes(20, 1));
    packet[1] = c.secondByte;
    EXPECT_EQ(guard.CheckAudio(packet.data(), packet.size()) == Verdict::kDeliver, c.audio);
    ReceiveGuard video(Codecs());
    EXPECT_EQ(video.CheckVideo(packet.data(), packet.size(), false, now) == Verdict::kDeliver,
              c.video);
    ReceiveGuard rtx(Codecs());
    Bytes withOriginal = packet;
    withOriginal.insert(withOriginal.begin() + 12, {0, 1});
    EXPECT_EQ(rtx.CheckVideo(withOriginal.data(), withOriginal.size(), true, now) ==
                  Verdict::kDeliver,
              c.rtx);
  }
  // Types negotiated later replace the lists; a type WebRTC reads as RTCP
  // stays out even when negotiated.
  CodecOptions other;
  other.audioCodecs = std::vector<AudioCodecDescription>{Audio(111), Audio(72)};
  guard.SetCodecs(other);
  for (auto [type, delivered] : {std::pair{111, true}, {kOpus, false}, {72, false}}) {
    Bytes packet = RtpPacket(10, 1, 0, Bytes(20, 1), {}, uint8_t(type));
    EXPECT_EQ(guard.CheckAudio(packet.data(), packet.size()) == Verdict::kDeliver, delivered)
        << type;
  }
  EXPECT_EQ(guard.GetDropped(ReceiveGuard::kPayloadType), 7u + 2u);
}

// An hour of 30 frames a second, three packets each, with everything an
// ordinary network and sender do: loss, reordering, retransmissions of
// packets a second old, arrival jitter of half a second, a sender clock
// 0.5 % fast, a minute without video, and the 16- and 32-bit wraps.
TEST(ReceiveGuardTest, OrdinaryStreamsPassWhole) {
  Sender sender;
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> jitter(0, kSecond / 2);
  uint16_t sequence = 65000;
  uint16_t rtxSequence = 0;
  uint32_t timestamp = 0xFFFF0000u;
  int64_t sent = 0;
  uint64_t given = 0;
  uint64_t delivered = 0;
  std::vector<std::pair<Bytes, int64_t>> late;
  for (int frame = 0; frame < 30 * 3600; ++frame) {
    if (frame == 30 * 600) {
      // The camera off for a minute: the sender's clock runs on.
      sent += 60 * kSecond;
      timestamp += 60 * 90450;
    }
    sent += kSecond / 30;
    timestamp += 3015;  // 0.5 % fast
    for (int part = 0; part < 3; ++part, ++sequence) {
      const Bytes packet = VideoPart(sequence, timestamp, part == 0, part == 2);
      if (random() % 100 == 0)
        continue;  // lost
      const int64_t arrival = sent + jitter(random);
      if (random() % 50 == 0) {
        late.emplace_back(packet, arrival);  // reordered behind the next
        continue;
      }
      ++given;
      delivered += sender.Send(packet, arrival) == Verdict::kDeliver;
      for (auto& [held, at] : late) {
        ++given;
        delivered += sender.Send(held, std::max(at, arrival)) == Verdict::kDeliver;
      }
      late.clear();
      if (frame > 30 && random() % 200 == 0) {
        // A retransmission of a packet of the frame a second ago, asked for.
        ++given;
        sender.AskFor(uint16_t(sequence - 90));
        const Bytes resent = Rtx(rtxSequence++, uint16_t(sequence - 90), timestamp - 30 * 3015);
        delivered += sender.Send(resent, arrival, true) == Verdict::kDeliver;
      }
    }
  }
  EXPECT_EQ(delivered, given);
  EXPECT_EQ(sender.guard.GetRestarts(), 0u);
  EXPECT_EQ(sender.guard.GetDropped(ReceiveGuard::kTiming), 0u);
}

// Single-packet frames whose timestamps barely move while the arrival clock
// runs drive WebRTC's timing filter to a slope near zero; a frame a few
// seconds of ticks back is then put hours before the clock started, where
// WebRTC aborts. Every timestamp here is inside the arrival-clock window:
// the frame that would bend the filter is what goes.
TEST(ReceiveGuardTest, FramesThatWouldBendTheTimingFilter) {
  struct Frame {
    int64_t afterUs;  // since the frame before
    int64_t ticks;    // from the first frame's timestamp
    // WebRTC never feeds a frame whose references never come: the guard's
    // filter then knows frames WebRTC's does not.
    bool fedThere = true;
  };
  struct Case {
    std::string name;
    int64_t ordinarySeconds;  // of 30 frames a second first, then a pause
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"three frames", 0, {{0, 0}, {100'000, 1}, {100'000, -90000}}},
      {"four, one pause", 0, {{0, 0}, {100'000, 1}, {kSecond, 2}, {100'000, -60000}}},
      {"slow steps", 0, {{0, 0}, {300'000, 1}, {500'000, 3}, {kSecond, 4}, {200'000, -1000}}},
      {"behind a frame WebRTC was never fed", 0,
       {{0, 0}, {100'000, 9000, false}, {100'000, 1}, {100'000, -90000}}},
      {"mid-call, after 11 s without video", 20,
       {{11 * kSecond, 0}, {100'000, 1}, {200'000, 2}, {100'000, -90000 * 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender;
    FrameClockModel webrtc;  // what WebRTC's filter is fed: complete frames let through
    int64_t now = 1000 * kSecond;
    uint16_t sequence = 1;
    uint32_t base = 0x40000000;
    for (int i = 0; i < c.ordinarySeconds * 30; ++i, now += kSecond / 30, base += 3000) {
      ASSERT_EQ(sender.Send(VideoPart(sequence++, base, true, true), now), Verdict::kDeliver);
      webrtc.Update(now, base);
    }
    // The sender's clock ran on through the pause.
    base += uint32_t(c.frames.front().afterUs * 90 / 1000);
    for (const Frame& f : c.frames) {
      now += f.afterUs;
      const uint32_t timestamp = uint32_t(base + f.ticks);
      if (sender.Send(VideoPart(sequence++, timestamp, true, true), now) == Verdict::kDeliver &&
          f.fedThere) {
        webrtc.Update(now, timestamp);
        const std::optional<int64_t> at = webrtc.Extrapolate(timestamp);
        ASSERT_TRUE(at);
        EXPECT_LT(std::abs(*at - now), ReceiveGuard::kMaxFrameSkewUs) << "frame " << f.ticks;
      }
    }
    EXPECT_GE(sender.guard.GetDropped(ReceiveGuard::kTiming), 1u);
    // Ordinary frames go on.
    for (int i = 1; i <= 30; ++i) {
      EXPECT_EQ(sender.Send(VideoPart(sequence++, base + 3000 * (10 + i), true, true),
                            now + (10 + i) * kSecond / 30),
                Verdict::kDeliver);
    }
  }
}

// A sender that starts its numbering over is followed after a short run,
// once; a run that never agrees with itself is not.
TEST(ReceiveGuardTest, SenderStartingOverGetsANewStream) {
  Sender sender;
  int64_t now = kSecond;
  for (int i = 0; i < 100; ++i, now += kSecond / 100)
    ASSERT_EQ(sender.Send(Video(uint16_t(1000 + i), 90 * 10 * i), now), Verdict::kDeliver);

  std::vector<Verdict> verdicts;
  for (int i = 0; i < ReceiveGuard::kRestartRun + 2; ++i, now += kSecond / 100)
    verdicts.push_back(sender.Send(Video(uint16_t(40000 + i), 0x70000000u + 900 * i), now));
  std::vector<Verdict> expected(ReceiveGuard::kRestartRun - 1, Verdict::kDrop);
  expected.insert(expected.end(), {Verdict::kRestartVideo, Verdict::kDeliver, Verdict::kDeliver});
  EXPECT_EQ(verdicts, expected);

  // Numbers all over the place never make a run.
  std::mt19937 random(3);
  for (int i = 0; i < 1000; ++i, now += kSecond / 300) {
    const Bytes packet = Video(uint16_t(random()), uint32_t(random()));
    EXPECT_NE(sender.Send(packet, now), Verdict::kRestartVideo);
  }
  EXPECT_EQ(sender.guard.GetRestarts(), 1u);
}

// What would reach WebRTC's checks: a frame whose packets are numbered
// laps apart, and timestamps far from the arrival clock.
TEST(ReceiveGuardTest, KeepsJumpsFromTheStream) {
  struct Case {
    std::string name;
    int steps;        // packets of other frames, each 999 numbers on
    bool rtx;         // the frame's last packet comes as a retransmission
  };
  for (const Case& c : std::vector<Case>{{"half a lap", 34, false},
                                         {"a lap", 66, false},
                                         {"a lap, retransmitted", 66, true}}) {
    SCOPED_TRACE(c.name);
    Sender sender;
    int64_t now = kSecond;
    ASSERT_EQ(sender.Send(Video(1000, 90000), now), Verdict::kDeliver);
    for (int i = 1; i <= c.steps; ++i)
      sender.Send(Video(uint16_t(1000 + 999 * i), 90000 + 30 * i), now += 100);
    const Bytes last = c.rtx ? Rtx(5, 1001, 90000) : Video(1001, 90000);
    EXPECT_EQ(sender.Send(last, now += 100, c.rtx), Verdict::kDrop);
  }

  struct Jump {
    std::string name;
    uint16_t sequence;
    int64_t ticks;  // from where the arrival clock puts the stream
  };
  for (const Jump& j : std::vector<Jump>{{"hours back", 1001, -90000LL * 3600 * 3},
                                         {"hours ahead", 1001, 90000LL * 3600 * 3},
                                         {"3 s back", 1001, -90000 * 3},
                                         {"20000 numbers on", 21000, 0},
                                         {"20000 numbers back", uint16_t(1000 - 20000), 0}}) {
    SCOPED_TRACE(j.name);
    Sender sender;
    ASSERT_EQ(sender.Send(Video(1000, 1u << 20), kSecond), Verdict::kDeliver);
    const int64_t later = kSecond + 10 * kSecond;
    const uint32_t expected = (1u << 20) + 90000 * 10;
    EXPECT_EQ(sender.Send(Video(j.sequence, uint32_t(expected + j.ticks)), later), Verdict::kDrop);
    EXPECT_EQ(sender.Send(Video(1002, expected), later), Verdict::kDeliver);
  }
}

// A VP8 key frame names its size in its first packet; the decoder takes
// whatever it says, 16383 x 16383 too, at seconds and hundreds of
// megabytes for a 50-byte packet.
TEST(ReceiveGuardTest, KeyFramesNoLargerThanADecoderTakes) {
  auto keyFrame = [](std::vector<uint8_t> descriptor, int width, int height, bool key = true) {
    Bytes payload = std::move(descriptor);
    const Bytes header = {uint8_t(key ? 0x10 : 0x11), 0x02, 0x00, 0x9D, 0x01, 0x2A,
                          uint8_t(width), uint8_t(width >> 8), uint8_t(height), uint8_t(height >> 8)};
    payload.insert(payload.end(), header.begin(), header.end());
    payload.resize(payload.size() + 8, 0);
    return RtpPacket(11, 1, 90000, payload, {}, 0x80 | kVp8);
  };
  const std::vector<uint8_t> plain = {0x10};
  const std::vector<uint8_t> withPictureId = {0x90, 0x80, 0x81, 0x23};  // X, I, 15-bit id
  const std::vector<std::tuple<std::string, Bytes, bool>> cases = {
      {"640 x 480", keyFrame(plain, 640, 480), true},
      {"4096 x 4096", keyFrame(plain, 4096, 4096), true},
      {"4097 x 4096", keyFrame(plain, 4097, 4096), false},
      {"16383 x 16383", keyFrame(plain, 16383, 16383), false},
      {"16383 x 16383 after a picture id", keyFrame(withPictureId, 16383, 16383), false},
      {"a delta frame's bytes", keyFrame(plain, 16383, 16383, false), true},
      {"not the first partition", keyFrame({0x11}, 16383, 16383), true},
  };
  for (const auto& [name, packet, delivered] : cases) {
    SCOPED_TRACE(name);
    Sender sender;
    EXPECT_EQ(sender.Send(packet, kSecond) == Verdict::kDeliver, delivered);
    EXPECT_EQ(sender.guard.GetDropped(ReceiveGuard::kFrameSize), delivered ? 0u : 1u);
  }
}

// The numbers the receive stream asks for again, read from the RTCP it
// sends: generic NACKs of the video source only.
TEST(ReceiveGuardTest, NackedNumbersFromOutgoingRtcp) {
  NackedPackets nacked;
  const Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 11};
  Bytes compound = pli;
  const Bytes nack = Nack(65534, 0b101);  // 65534, 65535 and 1
  compound.insert(compound.end(), nack.begin(), nack.end());
  Bytes otherSource = Nack(7);
  otherSource[11] = 12;
  Bytes cut = Nack(9);
  cut[3] = 9;  // longer than the packet
  for (const Bytes& packet : {compound, otherSource, cut})
    nacked.Record(packet.data(), packet.size(), 11);
  for (auto [sequence, asked] : std::vector<std::pair<uint16_t, bool>>{
           {65534, true}, {65535, true}, {0, false}, {1, true}, {7, false}, {9, false}}) {
    EXPECT_EQ(nacked.Contains(sequence), asked) << sequence;
  }
  nacked.Clear(1);
  EXPECT_FALSE(nacked.Contains(1));
}

TEST(ReceiveGuardTest, RtcpOnlyWhenEveryBlockParses) {
  const Bytes senderReport = {0x80, 200, 0, 6, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0,
                              0,    0,   0, 0, 0, 0, 0, 0,  0, 0, 0, 0};
  const Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 11, 0, 0, 3, 0xE9};
  Bytes compound = senderReport;
  compound.insert(compound.end(), pli.begin(), pli.end());
  Bytes cut = compound;
  cut.pop_back();
  Bytes overlong = pli;
  overlong[3] = 9;
  Bytes trailing = pli;
  trailing.push_back(0);
  Bytes notRtcp = pli;
  notRtcp[1] = 96;
  for (auto [name, packet, accepted] :
       std::vector<std::tuple<std::string, Bytes, bool>>{{"report", senderReport, true},
                                                          {"compound", compound, true},
                                                          {"cut", cut, false},
                                                          {"length past the end", overlong, false},
                                                          {"a byte after", trailing, false},
                                                          {"not RTCP", notRtcp, false}}) {
    EXPECT_EQ(ReceiveGuard::CheckRtcp(packet.data(), packet.size()), accepted) << name;
  }
}

}  // namespace
}  // namespace corvane::media
