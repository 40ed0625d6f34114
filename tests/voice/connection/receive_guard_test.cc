// The guard in front of WebRTC's receive path: what it lets through of
// ordinary streams (loss, reordering, retransmission, pauses, drift, a
// sender starting over) and what it keeps from WebRTC's checks, WebRTC's
// own timing filter among them.

#include "voice/connection/receive_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "modules/video_coding/timing/timestamp_extrapolator.h"
#include "native/core/clock.h"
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

// A remote user's intake: on a restart, the new stream takes what the
// guard kept for it.
struct Sender {
  Verdict Send(const Bytes& packet, int64_t arrivalUs, bool rtx = false) {
    const Verdict verdict = guard.CheckVideo(packet.data(), packet.size(), rtx, arrivalUs);
    if (verdict == Verdict::kRestartVideo) {
      guard.ResetVideo();
      handedOver.clear();
      guard.HandOver([&](const uint8_t* held, size_t length, int64_t) {
        handedOver.emplace_back(held, held + length);
      });
    }
    return verdict;
  }
  ReceiveGuard guard{Codecs()};
  std::vector<Bytes> handedOver;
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
      delivered += sender.Send(packet, arrival) != Verdict::kDrop;
      for (auto& [held, at] : late) {
        ++given;
        delivered += sender.Send(held, std::max(at, arrival)) != Verdict::kDrop;
      }
      late.clear();
      if (frame > 30 && random() % 200 == 0) {
        // A retransmission of a packet of the frame a second ago.
        ++given;
        const Bytes resent = Rtx(rtxSequence++, uint16_t(sequence - 90), timestamp - 30 * 3015);
        delivered += sender.Send(resent, arrival, true) != Verdict::kDrop;
      }
    }
  }
  // Delivered whole, once to a stream renewed after the minute's pause (its
  // timestamps crossed the wrap), which is not an hour old at the end.
  EXPECT_EQ(delivered, given);
  EXPECT_EQ(sender.guard.GetRestarts(), 0u);
  EXPECT_EQ(sender.guard.GetRenewals(), 1u);
}

// Ordinary 30 fps video across one pause, of the worker loop (the packets
// arrived in time, are handled late and all at once) or of the network (they
// also arrive late, then in a burst): no frame is lost.
TEST(ReceiveGuardTest, PausesLoseNoFrame) {
  for (const bool network : {false, true}) {
    for (const int64_t pauseMs : {800, 2000, 4000, 12000}) {
      SCOPED_TRACE(std::to_string(pauseMs) + (network ? " ms of network" : " ms of worker"));
      Sender sender;
      int64_t sent = 1000 * kSecond;
      uint16_t sequence = 1;
      uint32_t timestamp = 7;
      int delivered = 0;
      std::vector<Bytes> held;
      for (int frame = 0; frame < 30 * 20; ++frame, sent += kSecond / 30, timestamp += 3000) {
        const Bytes packet = VideoPart(sequence++, timestamp, true, true);
        const bool inPause = frame >= 30 * 5 && sent < 1000 * kSecond + 5 * kSecond + pauseMs * 1000;
        if (inPause) {
          held.push_back(packet);
          continue;
        }
        // The held packets come now; a stalled loop read them at their
        // arrival, a stalled network lets them arrive now.
        for (size_t i = 0; i < held.size(); ++i) {
          const int64_t arrival = network ? sent : sent - pauseMs * 1000 + int64_t(i) * kSecond / 30;
          delivered += sender.Send(held[i], arrival) != Verdict::kDrop;
        }
        held.clear();
        delivered += sender.Send(packet, sent) != Verdict::kDrop;
      }
      EXPECT_EQ(delivered, 30 * 20);
    }
  }
}

// A stream that starts while the path is slow (a bloated uplink) and whose
// delay then falls as the queue drains, the packets arriving faster than
// they were sent: no frame is lost and the stream is not remade, up to the
// band's cap.
TEST(ReceiveGuardTest, FallingDelayLosesNoFrame) {
  struct Case {
    int64_t fallMs;
    int64_t drainMsPerFrame;  // how much nearer each frame arrives
  };
  for (const Case c : {Case{2500, 25}, Case{5000, 25}, Case{5000, 30}, Case{25000, 10}}) {
    SCOPED_TRACE(std::to_string(c.fallMs) + " ms at " + std::to_string(c.drainMsPerFrame));
    Sender sender;
    int64_t sent = 1000 * kSecond;
    int64_t delayMs = 200 + c.fallMs;
    uint16_t sequence = 1;
    uint32_t timestamp = 0x12345678;
    int frames = 0;
    int delivered = 0;
    for (; frames < 30 * 5 || delayMs > 200; ++frames, sent += kSecond / 30, timestamp += 3000) {
      if (frames >= 30 * 5)
        delayMs = std::max<int64_t>(200, delayMs - c.drainMsPerFrame);
      for (int part = 0; part < 3; ++part, ++sequence) {
        delivered += sender.Send(VideoPart(sequence, timestamp, part == 0, part == 2),
                                 sent + delayMs * 1000) == Verdict::kDeliver;
      }
    }
    EXPECT_EQ(delivered, 3 * frames);
    EXPECT_EQ(sender.guard.GetRestarts(), 0u);
  }

  // A sender that walks its timestamps on as a falling delay would, but
  // without end, stops at the band's cap.
  Sender walker;
  int64_t furthest = 0;
  for (int i = 0; i < 100; ++i) {
    const int64_t ticks = 90 * 1500 * int64_t(i);
    if (walker.Send(Video(uint16_t(i), uint32_t(ticks)), kSecond + i * 1000) != Verdict::kDeliver)
      break;
    furthest = ticks;
  }
  EXPECT_GT(furthest, 90 * 30'000);
  EXPECT_LE(furthest, 90 * 32'000);
}

// WebRTC's timing filter, the one in the library, fed whatever subset of the
// frames the guard let through (WebRTC feeds fewer when references never
// come, and more when it stops asking for a packet), and asked for any of
// them at any later time: it never puts a frame further back than the
// guard's bound (the band's span over a stream's whole life, at the least
// slope WebRTC uses, 1e-3 ticks a millisecond), which is far short of where
// WebRTC's clock starts. The shapes are those that aborted before, each
// also where its timestamps cross zero: WebRTC's unwrapping never goes
// below zero, so a frame behind zero is put a lap (13.26 h) ahead, and its
// filter, reset after 10 s without a frame, still compares its first frame
// with the last one before, which may be a lap on.
TEST(ReceiveGuardTest, WebRtcTimingNeverReachesItsClocksStart) {
  // Every timestamp a stream carries lies within this many ticks of any
  // other of the same stream: its life at 90 ticks a millisecond, and the
  // band's width.
  constexpr int64_t kSpanTicks =
      90 * (ReceiveGuard::kMaxStreamAgeUs + ReceiveGuard::kKeyFrameWaitUs) / 1000 +
      90 * (2 * (2'000 + 30'000) + 30'000);
  constexpr int64_t kReachUs = kSpanTicks * 1000 * 1000;  // at 1e-3 ticks a ms
  static_assert(kReachUs * 5 < kWebRtcClockOffsetUs);

  struct Frame {
    int64_t afterUs;  // since the frame before
    int64_t ticks;    // from the arrival clock's timestamp
    bool fed = true;  // WebRTC's filter is given it
  };
  struct Case {
    std::string name;
    int64_t ordinarySeconds;  // of 30 frames a second first
    std::vector<Frame> frames;
  };
  const std::vector<Case> cases = {
      {"three frames", 0, {{0, 0}, {100'000, -9000}, {100'000, -180000}}},
      {"four, one pause", 0, {{0, 0}, {100'000, -9000}, {kSecond, -99000}, {100'000, -170000}}},
      {"a request expired", 0, {{0, 0}, {1'200'000, -108000 + 3}, {10'000, -135000}}},
      {"behind a frame WebRTC was never fed", 0,
       {{0, 0}, {100'000, 9000, false}, {100'000, -8999}, {100'000, -190000}}},
      {"mid-call, after 11 s without video", 20,
       {{11 * kSecond, 0}, {100'000, -8999}, {200'000, -26998}, {100'000, -190000}}},
      {"two minutes in, a request expired", 120,
       {{33'000, 0}, {1'100'000, -99000 + 1}, {10'000, -180000}}},
      {"a late frame timed before it is fed", 0,
       {{0, 0}, {33'000, 0}, {33'000, 0}, {33'000, -180000, false}}},
  };
  // Where the shaped frames begin: mid-lap, just past zero (the frames
  // behind the arrival clock cross it), just before the wrap.
  int lapsAhead = 0;
  int lapsBack = 0;
  for (const Case& c : cases) {
    for (const uint32_t shapedAt : {0x40000000u, 9000u, uint32_t(-9000)}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(shapedAt));
      Sender sender;
      const int64_t start = kWebRtcClockOffsetUs + 1000 * kSecond;
      webrtc::TimestampExtrapolator webrtc(webrtc::Timestamp::Micros(start));
      int64_t now = start;
      uint16_t sequence = 1;
      const int64_t ordinaryUs = c.ordinarySeconds * 30 * (kSecond / 30);
      const uint32_t base = uint32_t(shapedAt - 90 * ordinaryUs / 1000);
      std::vector<uint32_t> delivered;
      auto arrival = [&] { return uint32_t(base + 90 * (now - start) / 1000); };
      for (int i = 0; i < c.ordinarySeconds * 30; ++i, now += kSecond / 30) {
        ASSERT_EQ(sender.Send(VideoPart(sequence++, arrival(), true, true), now),
                  Verdict::kDeliver);
        webrtc.Update(webrtc::Timestamp::Micros(now), arrival());
      }
      for (const Frame& f : c.frames) {
        now += f.afterUs;
        const uint32_t timestamp = uint32_t(arrival() + f.ticks);
        if (sender.Send(VideoPart(sequence++, timestamp, true, true), now) != Verdict::kDeliver)
          continue;
        delivered.push_back(timestamp);
        if (f.fed)
          webrtc.Update(webrtc::Timestamp::Micros(now), timestamp);
        for (uint32_t any : delivered) {
          const auto at = webrtc.ExtrapolateLocalTime(any);
          ASSERT_TRUE(at);
          EXPECT_GT(at->us(), now - kReachUs) << any;
          lapsAhead += at->us() - now > 13 * 3600 * kSecond;
          lapsBack += now - at->us() > 13 * 3600 * kSecond;
        }
      }
    }
  }
  // The shapes did reach WebRTC's lap, both ways.
  EXPECT_GT(lapsAhead, 0);
  EXPECT_GT(lapsBack, 0);

  // Random senders within the band: frames at random times and timestamps,
  // a random subset fed, each delivered one asked for later too; gaps past
  // 10 s reset WebRTC's filter. A third start anywhere, a third within a
  // minute past zero, a third within a minute before the wrap.
  std::mt19937_64 random(11);
  int64_t deepestUs = 0;
  int64_t furthestUs = 0;
  for (int run = 0; run < 900; ++run) {
    Sender sender;
    const int64_t start = kWebRtcClockOffsetUs + 1000 * kSecond;
    webrtc::TimestampExtrapolator webrtc(webrtc::Timestamp::Micros(start));
    int64_t now = start;
    const uint32_t nearZero = uint32_t(random() % (90 * 60'000));
    const uint32_t base = run % 3 == 0 ? uint32_t(random()) : run % 3 == 1 ? nearZero : -nearZero;
    uint16_t sequence = uint16_t(random());
    std::vector<uint32_t> delivered;
    const int64_t spread = 90 * int64_t(1 + random() % 40'000);
    for (int i = 0; i < 60; ++i) {
      now += int64_t(random() % (random() % 4 == 0 ? 12 * kSecond : 300'000));
      const int64_t ticks = int64_t(random() % uint64_t(2 * spread)) - spread;
      const uint32_t timestamp = uint32_t(base + 90 * (now - start) / 1000 + ticks);
      if (sender.Send(VideoPart(sequence++, timestamp, true, true), now) != Verdict::kDeliver)
        continue;
      delivered.push_back(timestamp);
      if (random() % 3 != 0)
        webrtc.Update(webrtc::Timestamp::Micros(now), timestamp);
      // Nothing fed yet: WebRTC takes now.
      for (uint32_t any : delivered) {
        if (const auto at = webrtc.ExtrapolateLocalTime(any)) {
          deepestUs = std::max(deepestUs, now - at->us());
          furthestUs = std::max(furthestUs, at->us() - now);
        }
      }
    }
  }
  RecordProperty("deepestUs", std::to_string(deepestUs));
  RecordProperty("furthestUs", std::to_string(furthestUs));
  EXPECT_LT(deepestUs, kReachUs);
}

// A stream is remade after an hour, at the first key frame's first packet,
// or a minute later whatever comes; its successor's windows start there.
TEST(ReceiveGuardTest, OldStreamsAreRenewedAtAKeyFrame) {
  auto delta = [](uint16_t sequence, uint32_t timestamp) {
    Bytes payload(20, 1);
    payload[0] = 0x10;
    payload[1] = 0x01;  // not a key frame
    return RtpPacket(11, sequence, timestamp, payload, {}, uint8_t(0x80 | kVp8));
  };
  for (const bool keyFrame : {true, false}) {
    SCOPED_TRACE(keyFrame ? "a key frame comes" : "none comes");
    Sender sender;
    int64_t now = kSecond;
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    auto step = [&] {
      now += kSecond / 30;
      timestamp += 3000;
      ++sequence;
    };
    for (; now < kSecond + ReceiveGuard::kMaxStreamAgeUs; step())
      ASSERT_EQ(sender.Send(delta(sequence, timestamp), now), Verdict::kDeliver);
    EXPECT_TRUE(sender.guard.RenewalDue(now));
    for (int i = 0; i < 30; ++i, step())
      ASSERT_EQ(sender.Send(delta(sequence, timestamp), now), Verdict::kDeliver);
    if (keyFrame) {
      EXPECT_EQ(sender.Send(VideoPart(sequence, timestamp, true, true), now), Verdict::kRestartVideo);
    } else {
      Verdict verdict = Verdict::kDeliver;
      for (; verdict == Verdict::kDeliver; step())
        verdict = sender.Send(delta(sequence, timestamp), now);
      EXPECT_EQ(verdict, Verdict::kRestartVideo);
      EXPECT_GE(now, kSecond + ReceiveGuard::kMaxStreamAgeUs + ReceiveGuard::kKeyFrameWaitUs);
    }
    EXPECT_EQ(sender.guard.GetRenewals(), 1u);
    EXPECT_FALSE(sender.guard.RenewalDue(now));
    step();
    EXPECT_EQ(sender.Send(delta(sequence, timestamp), now), Verdict::kDeliver);
  }
}

// After a pause of the video, the next key frame the sender makes remakes
// the stream when WebRTC would not recover by itself: after a hold of 3 s
// or more and under 10 s, if the key frame begins within 3 s of the pause's
// end; after 10 s or more, only for a stream whose timestamps crossed the
// wrap, whenever the key frame comes (the remote user asks for it).
TEST(ReceiveGuardTest, PausesRenewTheStreamAtTheNextKeyFrame) {
  struct Case {
    std::string name;
    uint32_t firstTimestamp;
    int64_t pauseMs;
    int keyFrameAfter;  // frames after the pause; -1: none
    uint64_t renewals;
  };
  const uint32_t beforeWrap = 0xFFFFFFFFu - 90 * 1000;  // crosses a second in
  const std::vector<Case> cases = {
      {"no pause", 7, 0, 0, 0},
      {"no pause, across the wrap", beforeWrap, 0, 0, 0},
      {"2 s hold", 7, 2000, 0, 0},
      {"4 s hold", 7, 4000, 0, 1},
      {"4 s hold, a key frame a second on", 7, 4000, 30, 1},
      {"4 s hold, a key frame 4 s on", 7, 4000, 120, 0},
      {"4 s hold, no key frame", 7, 4000, -1, 0},
      {"4 s hold, across the wrap", beforeWrap, 4000, 0, 1},
      {"10 s pause", 7, 10000, 0, 0},
      {"12 s hold", 7, 12000, 0, 0},
      {"10 s pause across the wrap", beforeWrap, 10000, 0, 1},
      {"12 s pause across the wrap, a key frame a minute on", beforeWrap, 12000, 1800, 1},
  };
  auto delta = [](uint16_t sequence, uint32_t timestamp) {
    Bytes payload(20, 1);
    payload[0] = 0x10;
    payload[1] = 0x01;  // not a key frame
    return RtpPacket(11, sequence, timestamp, payload, {}, uint8_t(0x80 | kVp8));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sender sender;
    int64_t now = kSecond;
    uint16_t sequence = 1;
    uint32_t timestamp = c.firstTimestamp;
    ASSERT_EQ(sender.Send(VideoPart(sequence++, timestamp, true, true), now), Verdict::kDeliver);
    for (int i = 0; i < 30 * 3; ++i) {
      now += kSecond / 30;
      timestamp += 3000;
      ASSERT_EQ(sender.Send(delta(sequence++, timestamp), now), Verdict::kDeliver);
    }
    now += c.pauseMs * 1000;
    timestamp += uint32_t(90 * c.pauseMs);
    for (int i = 0; i < 30 * 70; ++i) {
      now += kSecond / 30;
      timestamp += 3000;
      const bool key = i == c.keyFrameAfter;
      ASSERT_NE(sender.Send(key ? VideoPart(sequence, timestamp, true, true) : delta(sequence, timestamp), now),
                Verdict::kDrop);
      ++sequence;
      // A key frame resent from before the pause starts nothing.
      if (i == 0) {
        ASSERT_NE(sender.Send(VideoPart(2, c.firstTimestamp + 3000, true, true), now), Verdict::kRestartVideo);
      }
      // Asked for only where it is waited for.
      if (i == 1) {
        EXPECT_EQ(sender.guard.RenewalDue(now), c.renewals == 1 && c.pauseMs >= 10000 && c.keyFrameAfter > 1);
      }
    }
    EXPECT_EQ(sender.guard.GetRenewals(), c.renewals);
    EXPECT_FALSE(sender.guard.RenewalDue(now));
  }
}

// A sender that starts its numbering over is followed after a short run,
// once, and the new stream is given the whole run; a run that never agrees
// with itself is not followed.
TEST(ReceiveGuardTest, SenderStartingOverGetsANewStream) {
  Sender sender;
  int64_t now = kSecond;
  for (int i = 0; i < 100; ++i, now += kSecond / 100)
    ASSERT_EQ(sender.Send(Video(uint16_t(1000 + i), 90 * 10 * i), now), Verdict::kDeliver);

  std::vector<Verdict> verdicts;
  std::vector<Bytes> run;
  for (int i = 0; i < ReceiveGuard::kRestartRun + 2; ++i, now += kSecond / 100) {
    run.push_back(Video(uint16_t(40000 + i), 0x70000000u + 900 * i));
    verdicts.push_back(sender.Send(run.back(), now));
  }
  std::vector<Verdict> expected(ReceiveGuard::kRestartRun - 1, Verdict::kDrop);
  expected.insert(expected.end(), {Verdict::kRestartVideo, Verdict::kDeliver, Verdict::kDeliver});
  EXPECT_EQ(verdicts, expected);
  run.resize(ReceiveGuard::kRestartRun);
  EXPECT_EQ(sender.handedOver, run);

  // A run held back by the one restart a second: its first packets and its
  // latest go over.
  std::vector<Bytes> longRun;
  for (int i = 0; i < 100; ++i, now += kSecond / 50) {
    longRun.push_back(Video(uint16_t(20000 + i), 0x30000000u + 1800 * i));
    if (sender.Send(longRun.back(), now) == Verdict::kRestartVideo)
      break;
  }
  ASSERT_GT(longRun.size(), size_t(ReceiveGuard::kRestartRun));
  std::vector<Bytes> kept(longRun.begin(), longRun.begin() + ReceiveGuard::kRestartRun - 1);
  kept.push_back(longRun.back());
  EXPECT_EQ(sender.handedOver, kept);

  // Numbers all over the place never make a run.
  std::mt19937 random(3);
  for (int i = 0; i < 1000; ++i, now += kSecond / 300) {
    const Bytes packet = Video(uint16_t(random()), uint32_t(random()));
    EXPECT_NE(sender.Send(packet, now), Verdict::kRestartVideo);
  }
  EXPECT_EQ(sender.guard.GetRestarts(), 2u);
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
    int64_t afterSeconds = 10;
    bool delivered = false;
  };
  // The band widens with the stream's age up to its cap: an hour on (the
  // stream's last minute before its renewal) it is as wide as at 50 minutes.
  const std::vector<Jump> jumps = {
      {"hours back", 1001, -90000LL * 3600 * 3},
      {"hours ahead", 1001, 90000LL * 3600 * 3},
      {"3 s ahead", 1001, 90000 * 3},
      {"33 s back", 1001, -90000 * 33},
      {"20000 numbers on", 21000, 0},
      {"20000 numbers back", uint16_t(1000 - 20000), 0},
      {"31.5 s ahead after an hour", 1001, 90 * 31500, 3630, true},
      {"32.5 s ahead after an hour", 1001, 90 * 32500, 3630},
      {"32.5 s ahead after 50 minutes", 1001, 90 * 32500, 3000},
      {"61.5 s back after an hour", 1001, -90 * 61500, 3630, true},
      {"62.5 s back after an hour", 1001, -90 * 62500, 3630},
  };
  for (const Jump& j : jumps) {
    SCOPED_TRACE(j.name);
    Sender sender;
    ASSERT_EQ(sender.Send(Video(1000, 1u << 20), kSecond), Verdict::kDeliver);
    const int64_t later = kSecond + j.afterSeconds * kSecond;
    const uint32_t expected = uint32_t((1u << 20) + 90000 * j.afterSeconds);
    EXPECT_EQ(sender.Send(Video(j.sequence, uint32_t(expected + j.ticks)), later),
              j.delivered ? Verdict::kDeliver : Verdict::kDrop);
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
