// The gate in front of WebRTC's send side, checked against WebRTC's own
// TransportFeedbackAdapter: whatever the gate lets through, and whichever
// of those blocks reach the adapter, no packet gets a receive time before
// the clock's zero, and honest viewers on clocks of their own still give
// the estimate one consistent time base.

#include "voice/connection/transport_feedback_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "modules/congestion_controller/rtp/transport_feedback_adapter.h"
#include "modules/rtp_rtcp/source/rtcp_packet/transport_feedback.h"
#include "native/core/clock.h"

namespace corvane::media {
namespace {

using webrtc::TimeDelta;
using webrtc::Timestamp;
using webrtc::rtcp::TransportFeedback;

constexpr int64_t kGateSecond = 1'000'000;
constexpr uint32_t kMedia = 1001;
constexpr int64_t kTickUs = TransportFeedbackGate::kBaseTickUs;
constexpr int64_t kWrapTicks = int64_t{1} << 24;
// The most a block's deltas can put a packet before its base: 65535
// deltas of -8.192 s.
constexpr int64_t kMostBackUs = 65535LL * 32768 * 250;

struct Received {
  uint16_t sequence;
  int64_t offsetUs;  // from the block's base time
};

std::vector<uint8_t> Block(uint32_t sender, int64_t baseTicks, uint16_t firstSequence,
                           const std::vector<Received>& packets) {
  TransportFeedback feedback;
  feedback.SetSenderSsrc(sender);
  feedback.SetMediaSsrc(kMedia);
  // Far enough from zero that a packet may sit 8 s per delta before it.
  const int64_t baseUs = ((baseTicks % kWrapTicks + kWrapTicks) % kWrapTicks + kWrapTicks) * kTickUs;
  feedback.SetBase(firstSequence, Timestamp::Micros(baseUs));
  for (const Received& p : packets)
    EXPECT_TRUE(feedback.AddReceivedPacket(p.sequence, Timestamp::Micros(baseUs + p.offsetUs)));
  const rtc::Buffer built = feedback.Build();
  return {built.data(), built.data() + built.size()};
}

// A sender's send side: the packets it sent in the last minute, the gate,
// and WebRTC's adapter, on a clock that starts where WebRTC's does.
class SendSide {
 public:
  explicit SendSide(int64_t uptimeUs) : nowUs_(kWebRtcClockOffsetUs + uptimeUs) {}

  int64_t Now() const { return nowUs_; }
  void Advance(int64_t us) { nowUs_ += us; }

  // Sends `count` packets `spacingUs` apart; returns the first's number.
  uint16_t Send(int count, int64_t spacingUs) {
    const uint16_t first = nextSequence_;
    for (int i = 0; i < count; ++i) {
      webrtc::RtpPacketSendInfo info;
      info.transport_sequence_number = nextSequence_;
      info.length = 1000;
      info.packet_type = webrtc::RtpPacketMediaType::kVideo;
      adapter_.AddPacket(info, 0, Timestamp::Micros(nowUs_));
      adapter_.ProcessSentPacket(rtc::SentPacket(nextSequence_, nowUs_ / 1000));
      sentAtUs_[nextSequence_] = nowUs_;
      log_.Record(nextSequence_, nowUs_);
      ++nextSequence_;
      nowUs_ += spacingUs;
    }
    return first;
  }
  int64_t SentAt(uint16_t sequence) const { return sentAtUs_[sequence]; }

  // Offers the block to the gate; what it admits reaches the adapter when
  // `reaches` (WebRTC hands on only the last such block of a packet, and
  // only about a source it sends).
  // The block's sender stands for its participant.
  bool Offer(std::vector<uint8_t> block, bool reaches = true) {
    const uint32_t sender = uint32_t{block[4]} << 24 | uint32_t{block[5]} << 16 | uint32_t{block[6]} << 8 | block[7];
    if (!gate_.Admit(block.data(), block.size(), nowUs_, sender, log_))
      return false;
    if (!reaches)
      return true;
    if (!firstReachUs_)
      firstReachUs_ = nowUs_;
    const std::unique_ptr<TransportFeedback> parsed =
        TransportFeedback::ParseFrom(block.data(), block.size());
    EXPECT_TRUE(parsed);
    if (!parsed)
      return true;
    if (auto result = adapter_.ProcessTransportFeedback(*parsed, Timestamp::Micros(nowUs_))) {
      for (const webrtc::PacketResult& packet : result->packet_feedbacks) {
        if (packet.receive_time.IsFinite())
          results_.push_back({packet.sent_packet.sequence_number, packet.receive_time.us()});
      }
    }
    return true;
  }

  // What the argument promises: the adapter's base stays above where it
  // started less the line's growth (its lead and the local time since the
  // first block, with 1 % to spare), and a packet sits at most kMostBackUs
  // before it.
  int64_t Floor() const {
    const int64_t elapsedUs = nowUs_ - firstReachUs_.value_or(nowUs_);
    return firstReachUs_.value_or(nowUs_) - TransportFeedbackGate::kLeadUs - elapsedUs -
           elapsedUs / TransportFeedbackGate::kDriftDivisor - kTickUs - kMostBackUs;
  }

  struct Result {
    int64_t sequence;
    int64_t receiveUs;
  };
  const std::vector<Result>& Results() const { return results_; }
  TransportFeedbackGate& Gate() { return gate_; }
  const SentPacketLog& Log() const { return log_; }

 private:
  int64_t nowUs_;
  uint16_t nextSequence_ = 1;
  std::vector<int64_t> sentAtUs_ = std::vector<int64_t>(65536);
  SentPacketLog log_;
  TransportFeedbackGate gate_;
  webrtc::TransportFeedbackAdapter adapter_;
  std::optional<int64_t> firstReachUs_;
  std::vector<Result> results_;
};

std::vector<Received> Backwards(uint16_t first, int count, int64_t stepUs) {
  std::vector<Received> packets;
  for (int i = 0; i < count; ++i)
    packets.push_back({uint16_t(first + i), -stepUs * i});
  return packets;
}

// A participant walks the base back 6.2 days a block, as far as WebRTC's
// own guard lets it (its clock at 100 years: about 5,900 blocks), then
// names 200 of the sender's packets as received 8 s apart backwards. Fed
// straight to the adapter, the last block aborts.
TEST(TransportFeedbackGateTest, AWalkBackNeverReachesTheClocksStart) {
  for (const int64_t uptimeUs : {int64_t{0}, 3600 * kGateSecond}) {
    SendSide side(uptimeUs);
    const uint32_t hostile = 300;
    const uint16_t first = side.Send(200, 5000);
    const int64_t walk = kWebRtcClockOffsetUs / ((kWrapTicks / 2 - 1) * kTickUs) + 100;
    int64_t base = 0;
    for (int64_t i = 0; i < walk; ++i) {
      EXPECT_TRUE(side.Offer(Block(hostile, base, uint16_t(first + 199), {{uint16_t(first + 199), 0}})));
      base -= kWrapTicks / 2 - 1;
      side.Advance(330);
    }
    EXPECT_TRUE(side.Offer(Block(hostile, base, first, Backwards(first, 200, 8 * kGateSecond))));
    ASSERT_EQ(side.Results().size(), 200u);
    for (const auto& result : side.Results())
      EXPECT_GE(result.receiveUs, side.Floor());
    EXPECT_GE(side.Gate().GetReanchored(), uint64_t(walk));
  }
}

// Senders that write anything: bases that jump, wrap or stand still,
// several senders taking turns, deltas as far back as they go, pauses up
// to a minute; and a random subset of the admitted blocks reaches the
// adapter, as WebRTC drops all but the last of a packet.
TEST(TransportFeedbackGateTest, RandomSendersNeverReachTheClocksStart) {
  std::mt19937 random(7);
  for (int run = 0; run < 60; ++run) {
    SendSide side(std::uniform_int_distribution<int64_t>(0, 100 * kGateSecond)(random));
    int64_t bases[3] = {0, 0, 0};
    for (int step = 0; step < 2000; ++step) {
      if (step % 50 == 0)
        side.Send(100, 2000);
      const int who = std::uniform_int_distribution<int>(0, 2)(random);
      switch (std::uniform_int_distribution<int>(0, 3)(random)) {
        case 0:
          bases[who] = std::uniform_int_distribution<int64_t>(0, kWrapTicks - 1)(random);
          break;
        case 1:
          bases[who] -= std::uniform_int_distribution<int64_t>(0, kWrapTicks / 2)(random);
          break;
        case 2:
          bases[who] += std::uniform_int_distribution<int64_t>(0, kWrapTicks / 2)(random);
          break;
        default:
          bases[who] += std::uniform_int_distribution<int64_t>(0, 4)(random);
      }
      const uint16_t firstSequence =
          uint16_t(1 + std::uniform_int_distribution<int>(0, step / 50 * 100)(random));
      std::vector<Received> packets;
      int64_t offsetUs = 0;
      for (int i = std::uniform_int_distribution<int>(1, 60)(random); i > 0; --i) {
        offsetUs += std::uniform_int_distribution<int64_t>(-32768, 32767)(random) * 250;
        if (offsetUs + kWrapTicks * kTickUs < 0)
          break;
        packets.push_back({uint16_t(firstSequence + packets.size()), offsetUs});
      }
      side.Offer(Block(300 + who, bases[who], firstSequence, packets),
                 std::bernoulli_distribution(0.7)(random));
      const bool pause = std::bernoulli_distribution(0.01)(random);
      side.Advance(std::uniform_int_distribution<int64_t>(0, pause ? 60 * kGateSecond : 20000)(random));
    }
    for (const auto& result : side.Results())
      ASSERT_GE(result.receiveUs, side.Floor()) << "run " << run;
  }
}

// Three viewers, each on a clock of its own, each reporting every packet
// every 100 ms, their feedback interleaved as the relay forwards it. The
// adapter hears one of them: every packet's receive time lies its path
// delay after its send time, on one time base. Without the gate the base
// jumps by the viewers' clock differences (days) at every block.
TEST(TransportFeedbackGateTest, SeveralHonestViewersGiveOneTimeBase) {
  SendSide side(600 * kGateSecond);
  std::mt19937 random(3);
  struct Viewer {
    uint32_t source;
    int64_t clockUs;  // its clock's reading less ours
    int64_t delayUs;
  };
  std::vector<Viewer> viewers;
  for (uint32_t source : {400u, 500u, 600u}) {
    viewers.push_back({source, std::uniform_int_distribution<int64_t>(0, kWrapTicks * kTickUs)(random),
                       std::uniform_int_distribution<int64_t>(10000, 80000)(random)});
  }
  for (int round = 0; round < 300; ++round) {
    const uint16_t first = side.Send(20, 5000);
    for (const Viewer& viewer : viewers) {
      const int64_t firstArrivalUs = side.SentAt(first) + viewer.delayUs + viewer.clockUs;
      const int64_t baseTicks = firstArrivalUs / kTickUs;
      std::vector<Received> packets;
      for (int i = 0; i < 20; ++i) {
        const int64_t arrivalUs = side.SentAt(uint16_t(first + i)) + viewer.delayUs + viewer.clockUs;
        packets.push_back({uint16_t(first + i), arrivalUs - baseTicks * kTickUs});
      }
      side.Offer(Block(viewer.source, baseTicks, first, packets));
    }
  }
  ASSERT_GE(side.Results().size(), 300u * 20 * 9 / 10);
  int64_t lowest = std::numeric_limits<int64_t>::max(), highest = std::numeric_limits<int64_t>::min();
  for (const auto& result : side.Results()) {
    const int64_t delayUs = result.receiveUs - side.SentAt(uint16_t(result.sequence));
    lowest = std::min(lowest, delayUs);
    highest = std::max(highest, delayUs);
  }
  // One viewer's path, to within the base's 64 ms and a millisecond of
  // rounding.
  EXPECT_LE(highest - lowest, kTickUs + 1000);
  EXPECT_EQ(side.Gate().GetRefused(), 300u * 2);
}

// The viewer the gate listens to leaves: after a few seconds of its
// silence another takes over, on the same time base.
TEST(TransportFeedbackGateTest, AnotherViewerTakesOverAfterTheFirstFallsSilent) {
  SendSide side(0);
  auto feedback = [&](uint32_t viewer, int64_t clockUs) {
    const uint16_t first = side.Send(20, 5000);
    const int64_t baseTicks = (side.SentAt(first) + 20000 + clockUs) / kTickUs;
    std::vector<Received> packets;
    for (int i = 0; i < 20; ++i) {
      packets.push_back({uint16_t(first + i),
                         side.SentAt(uint16_t(first + i)) + 20000 + clockUs - baseTicks * kTickUs});
    }
    return side.Offer(Block(viewer, baseTicks, first, packets));
  };
  EXPECT_TRUE(feedback(400, 5 * kGateSecond));
  EXPECT_FALSE(feedback(500, 77 * kGateSecond));
  side.Advance(TransportFeedbackGate::kTakeOverUs);
  EXPECT_TRUE(feedback(500, 77 * kGateSecond));
  EXPECT_FALSE(feedback(400, 5 * kGateSecond));
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(feedback(500, 77 * kGateSecond));
  ASSERT_FALSE(side.Results().empty());
  const auto& last = side.Results().back();
  // Still a path delay after the send time, within the re-anchoring's
  // rounding and the pause.
  EXPECT_LT(std::abs(last.receiveUs - side.SentAt(uint16_t(last.sequence))),
            TransportFeedbackGate::kTakeOverUs + 2 * kTickUs);
}

// A sender whose base runs ahead of the local clock, 2^22 + 1 ticks (3.1
// days) a block, with every second block lost on the way to the adapter:
// each step the adapter sees is then past half the circle and wraps back.
// The line's lead over the local clock is what keeps that away.
TEST(TransportFeedbackGateTest, ABaseRunningAheadStaysWithinTheLead) {
  SendSide side(0);
  const uint32_t sender = 300;
  const uint16_t first = side.Send(200, 5000);
  int64_t base = 0;
  for (int i = 0; i < 400; ++i) {
    EXPECT_TRUE(side.Offer(Block(sender, base, uint16_t(first + 199), {{uint16_t(first + 199), 0}}), i % 2 == 0));
    base += (int64_t{1} << 22) + 1;
    side.Advance(20000);
  }
  EXPECT_TRUE(side.Offer(Block(sender, base, first, Backwards(first, 200, 0))));
  ASSERT_EQ(side.Results().size(), 200u);
  for (const auto& result : side.Results())
    ASSERT_GE(result.receiveUs, side.Floor());
}

// Blocks that name nothing we sent: short ones, ones WebRTC cannot parse,
// numbers we never sent, an empty report. They take no place: the viewer
// who names our packets is heard from its first block on.
TEST(TransportFeedbackGateTest, BlocksNamingNothingWeSentHoldNothing) {
  SendSide side(0);
  std::vector<uint8_t> shortBlock(TransportFeedbackGate::kMinBlockLength - 1);
  EXPECT_FALSE(side.Offer(shortBlock));
  std::vector<uint8_t> empty = {0x8F, 205, 0, 4, 0, 0, 1, 44, 0, 0, 3, 0xE9, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(side.Offer(empty));
  for (int round = 0; round < 20; ++round) {
    const uint16_t first = side.Send(20, 5000);
    EXPECT_FALSE(side.Offer(Block(300, 0, uint16_t(first + 5000), {{uint16_t(first + 5000), 0}})));
    EXPECT_FALSE(side.Offer(empty));
    EXPECT_TRUE(side.Offer(Block(400, round, first, Backwards(first, 20, -5000))));
  }
  EXPECT_EQ(side.Gate().GetHolder(), 400u);
}

// Who is heard when viewers' paths differ. Each viewer reports the packets
// of the last 100 ms of our sending every 100 ms; a path's delay grows
// `growth` per second of our sending (its own congested link, or a lie) and
// it reports `lost` of every 20 as lost; `named` of them are named at all
// (the last ones), and it may add one number `pastNewest` past the newest
// we sent, as received (every number between then reads as lost, though
// we never sent it). The first to speak is heard first. Our one stream must
// fit the slowest viewer: a clearly worse path takes over within two
// seconds and for good, and so does any path that can be judged from one
// that cannot; near-equal paths, and claims of a better one, keep the
// first.
TEST(TransportFeedbackGateTest, TheSlowestJudgedPathIsHeard) {
  struct Viewer {
    double growth;
    int lost;
    int named = 20;
    int pastNewest = 0;
    // Packets we send after the round's 20 and before its blocks arrive
    // (on their way when the viewers wrote).
    int inFlight = 0;
  };
  struct Case {
    const char* name;
    Viewer first, second;
    uint32_t heard;
  };
  const Case cases[] = {
      {"a viewer on a congested link of its own", {0.0, 0}, {0.3, 0}, 600},
      {"a viewer losing a fifth of what it is sent", {0.0, 0}, {0.0, 4}, 600},
      {"a liar claiming a perfect path before a congested viewer", {-0.5, 0}, {0.3, 0}, 600},
      {"a liar claiming a better path than a congested viewer", {0.3, 0}, {-0.5, 0}, 500},
      {"a liar reporting each packet 25 ms after the one before", {0.0, 0}, {4.0, 0}, 600},
      {"honest viewers with the same path", {0.0, 0}, {0.02, 0}, 500},
      {"a viewer with a little random loss beside a clean one", {0.0, 0}, {0.0, 1}, 500},
      {"one packet a block, which cannot be judged, before a clean viewer", {0.0, 0, 1}, {0.0, 0}, 600},
      {"one packet a block after a clean viewer", {0.0, 0}, {0.0, 0, 1}, 500},
      {"a clean path whose only loss is 100 numbers we never sent, beside a congested viewer", {0.3, 0},
       {0.0, 0, 20, 100}, 500},
      {"the same with 1000 numbers we never sent", {0.3, 0}, {0.0, 0, 20, 1000}, 500},
      {"the same beside a clean viewer, with packets sent since still on their way", {0.0, 0},
       {0.0, 0, 20, 100, 10}, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendSide side(0);
    int64_t delayUs[2] = {20000, 30000};
    std::vector<uint32_t> heard;
    for (int round = 0; round < 50; ++round) {
      const uint16_t first = side.Send(20, 5000);
      side.Send(c.second.inFlight, 1000);
      for (int v = 0; v < 2; ++v) {
        const Viewer& viewer = v == 0 ? c.first : c.second;
        std::vector<Received> packets;
        const int64_t baseTicks = (side.SentAt(first) + delayUs[v]) / kTickUs;
        for (int i = 0; i < 20; ++i) {
          delayUs[v] = std::max<int64_t>(0, delayUs[v] + static_cast<int64_t>(viewer.growth * 5000));
          if (i % 20 < viewer.lost || i < 20 - viewer.named)
            continue;
          packets.push_back({uint16_t(first + i), side.SentAt(uint16_t(first + i)) + delayUs[v] - baseTicks * kTickUs});
        }
        if (viewer.pastNewest > 0)
          packets.push_back({uint16_t(first + 19 + viewer.pastNewest), packets.back().offsetUs});
        const uint16_t base = viewer.named < 20 ? packets.front().sequence : first;
        if (side.Offer(Block(v == 0 ? 500 : 600, baseTicks, base, packets)))
          heard.push_back(v == 0 ? 500 : 600);
      }
      side.Advance(100'000);
    }
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front(), 500u);
    // Two seconds of our sending on, only the slowest judged path is heard.
    EXPECT_TRUE(std::all_of(heard.end() - 30, heard.end(), [&](uint32_t v) { return v == c.heard; }));
    EXPECT_LE(side.Gate().GetTakeOvers(), 1u);
  }
}

// A holder that left holds nothing: the gate lets go of it once it named
// nothing of our last few seconds of sending, or at once when it leaves
// the call; then whoever names our packets next holds.
TEST(TransportFeedbackGateTest, AHolderThatLeftHoldsNothing) {
  for (const bool forgotten : {false, true}) {
    SCOPED_TRACE(forgotten ? "left the call" : "fell silent");
    SendSide side(0);
    uint16_t first = side.Send(20, 5000);
    EXPECT_TRUE(side.Offer(Block(500, 0, first, Backwards(first, 20, -5000))));
    EXPECT_EQ(side.Gate().GetHolder(), 500u);
    if (forgotten) {
      side.Gate().Forget(500);
    } else {
      side.Send(1, TransportFeedbackGate::kTakeOverUs / 2);
      side.Gate().ExpireHolder(side.Log());
      EXPECT_EQ(side.Gate().GetHolder(), 500u);
      side.Send(1, TransportFeedbackGate::kTakeOverUs / 2 + 10'000);
      side.Send(1, 0);
      side.Gate().ExpireHolder(side.Log());
    }
    EXPECT_EQ(side.Gate().GetHolder(), std::nullopt);
    first = side.Send(1, 0);
    EXPECT_TRUE(side.Offer(Block(600, 0, first, {{first, 0}})));
    EXPECT_EQ(side.Gate().GetHolder(), 600u);
  }
}

}  // namespace
}  // namespace corvane::media
