// Each participant's NACKs, checked as WebRTC's own parser reads what is
// left of them: a participant may have resent at most its share of what
// we send, and one that asks for everything spends only its own.
#include "voice/connection/nack_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "modules/rtp_rtcp/source/rtcp_packet/common_header.h"
#include "modules/rtp_rtcp/source/rtcp_packet/nack.h"

namespace corvane::media {
namespace {

constexpr uint32_t kBudgetMedia = 401;
constexpr int64_t kBudgetSecond = 1'000'000;

std::vector<uint8_t> NackBlock(uint32_t sender, const std::vector<uint16_t>& numbers) {
  webrtc::rtcp::Nack nack;
  nack.SetSenderSsrc(sender);
  nack.SetMediaSsrc(kBudgetMedia);
  nack.SetPacketIds(numbers);
  const rtc::Buffer built = nack.Build();
  return {built.data(), built.data() + built.size()};
}

// What WebRTC reads of a block once it is trimmed (nothing: left out).
std::vector<uint16_t> Asked(std::vector<uint8_t> block, size_t length) {
  if (length == 0)
    return {};
  webrtc::rtcp::CommonHeader header;
  EXPECT_TRUE(header.Parse(block.data(), length));
  EXPECT_EQ(header.packet_size(), length);
  webrtc::rtcp::Nack nack;
  EXPECT_TRUE(nack.Parse(header));
  return nack.packet_ids();
}

std::vector<uint16_t> Numbers(uint16_t first, int count, int step = 1) {
  std::vector<uint16_t> numbers;
  for (int i = 0; i < count; ++i)
    numbers.push_back(static_cast<uint16_t>(first + i * step));
  return numbers;
}

size_t Offer(NackBudget& budget, std::vector<uint8_t>& block, int64_t nowUs, uint32_t participant,
             size_t participants, uint64_t mediaPerSecond) {
  return budget.Admit(block.data(), block.size(), nowUs, participant, participants, mediaPerSecond);
}

// Trimming keeps the earliest numbers asked, in items WebRTC parses: a
// run, scattered numbers, across a wrap, and none (the block goes).
TEST(NackBudgetTest, WhatIsLeftIsTheEarliestAskedInItemsWebRtcReads) {
  struct Case {
    const char* name;
    std::vector<uint16_t> asked;
    // Of a lone participant whose bucket holds kLeastPackets (we sent
    // little), after `spent` numbers of an earlier block.
    int spent;
    std::vector<uint16_t> kept;
  };
  const Case cases[] = {
      {"all of a short run", Numbers(100, 5), 0, Numbers(100, 5)},
      {"a long run cut at the bucket", Numbers(100, 40), 0, Numbers(100, 8)},
      {"scattered numbers", Numbers(100, 20, 5), 0, Numbers(100, 8, 5)},
      {"across a wrap, after an earlier block", Numbers(65530, 12), 4, Numbers(65530, 4)},
      {"nothing left", Numbers(7, 3), 8, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NackBudget budget;
    if (c.spent > 0) {
      std::vector<uint8_t> earlier = NackBlock(300, Numbers(1000, c.spent));
      EXPECT_GT(Offer(budget, earlier, 0, 300, 1, 0), 0u);
    }
    std::vector<uint8_t> block = NackBlock(300, c.asked);
    const size_t length = Offer(budget, block, 0, 300, 1, 0);
    EXPECT_EQ(Asked(block, length), c.kept);
    EXPECT_EQ(budget.GetLeftOut(), c.asked.size() - c.kept.size());
  }
}

// A participant naming the last 600 numbers ten times a second, beside an
// honest one losing 5 % of 1000 packets a second, in a call of three, for
// 10 s: the flood gets a third of what we send and not more; every number
// the honest one asks for is passed on; a lone viewer asking for a third
// of everything is not trimmed at all.
TEST(NackBudgetTest, OneParticipantsFloodSpendsOnlyItsShare) {
  NackBudget budget;
  uint64_t flooded = 0, honestAsked = 0, honestPassed = 0, loneAsked = 0, lonePassed = 0;
  NackBudget lone;
  for (int tick = 0; tick < 100; ++tick) {
    const int64_t nowUs = tick * kBudgetSecond / 10;
    const uint16_t newest = static_cast<uint16_t>(100 * tick + 100);
    std::vector<uint8_t> flood = NackBlock(300, Numbers(static_cast<uint16_t>(newest - 600), 600));
    flooded += Asked(flood, Offer(budget, flood, nowUs, 300, 3, 1000)).size();
    std::vector<uint8_t> honest = NackBlock(200, Numbers(static_cast<uint16_t>(newest - 100), 5, 20));
    honestAsked += 5;
    honestPassed += Asked(honest, Offer(budget, honest, nowUs, 200, 3, 1000)).size();
    std::vector<uint8_t> third = NackBlock(200, Numbers(static_cast<uint16_t>(newest - 100), 33, 3));
    loneAsked += 33;
    lonePassed += Asked(third, Offer(lone, third, nowUs, 200, 1, 1000)).size();
  }
  // A full bucket at the start, then a third of 1000 a second.
  EXPECT_LE(flooded, 1000u / 3 * 11 + 1);
  EXPECT_GE(flooded, 1000u / 3 * 10 - 1);
  EXPECT_EQ(honestPassed, honestAsked);
  EXPECT_EQ(lonePassed, loneAsked);
}

// One that leaves starts again with a full bucket if it comes back, and so
// does every newcomer once many were heard.
TEST(NackBudgetTest, ALeaverAndEveryNewcomerStartWithAFullBucket) {
  NackBudget budget;
  std::vector<uint8_t> block = NackBlock(300, Numbers(1, 8));
  EXPECT_GT(Offer(budget, block, 0, 300, 1, 0), 0u);
  block = NackBlock(300, Numbers(1, 8));
  EXPECT_EQ(Offer(budget, block, 0, 300, 1, 0), 0u);
  budget.Forget(300);
  block = NackBlock(300, Numbers(1, 8));
  EXPECT_EQ(Asked(block, Offer(budget, block, 0, 300, 1, 0)).size(), 8u);
  for (uint32_t p = 0; p < 3 * NackBudget::kMostParticipants; ++p) {
    block = NackBlock(p, Numbers(1, 1));
    EXPECT_GT(Offer(budget, block, p, 1000 + p, 100, 0), 0u);
  }
}

}  // namespace
}  // namespace corvane::media
