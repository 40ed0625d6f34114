/*
 * Trims Generic NACK blocks per participant using token buckets. Admit sizes the participant's
 * bucket to its share of recent media and refills it for the time elapsed. It then spends one
 * token per requested number and rewrites the granted items in place. BucketOf finds or creates
 * the bucket, evicting the one filled longest ago once kMostParticipants are held.
 */
#include "voice/connection/nack_budget.h"

#include <algorithm>
#include <bit>

namespace corvane::media {
namespace {

// Header, sender and media source; then items of a first number and a
// mask of the 16 after it.
constexpr size_t kItemsAt = 12;
constexpr size_t kItemLength = 4;

}  // namespace

NackBudget::Bucket& NackBudget::BucketOf(uint32_t participant, int64_t nowUs, double capacity) {
  auto it = buckets_.find(participant);
  if (it != buckets_.end())
    return it->second;
  if (buckets_.size() >= kMostParticipants) {
    buckets_.erase(std::min_element(buckets_.begin(), buckets_.end(), [](const auto& a, const auto& b) {
      return a.second.filledUs < b.second.filledUs;
    }));
  }
  return buckets_.emplace(participant, Bucket{capacity, nowUs}).first->second;
}

size_t NackBudget::Admit(uint8_t* block, size_t length, int64_t nowUs, uint32_t participant, size_t participants,
                         uint64_t mediaPerWindow) {
  if (length < kItemsAt)
    return length;
  // Example: 4 participants and 200 media packets give share 0.25 and capacity 50; with 20
  // participants the share is raised to kLeastShare, so capacity is 20.
  const double share = std::max(kLeastShare, 1.0 / static_cast<double>(std::max<size_t>(participants, 1)));
  const double capacity = std::max(kLeastPackets, share * static_cast<double>(mediaPerWindow));
  Bucket& bucket = BucketOf(participant, nowUs, capacity);
  // The refill is proportional to elapsed time: half a window adds half the capacity. An arrival
  // no later than filledUs adds nothing.
  if (nowUs > bucket.filledUs) {
    bucket.packets += capacity * static_cast<double>(nowUs - bucket.filledUs) / kWindowUs;
    bucket.filledUs = nowUs;
  }
  bucket.packets = std::min(bucket.packets, capacity);

  size_t kept = kItemsAt;
  for (size_t at = kItemsAt; at + kItemLength <= length; at += kItemLength) {
    const uint16_t first = static_cast<uint16_t>(block[at] << 8 | block[at + 1]);
    // Bit k stands for first + k.
    const uint32_t asked = 1u | uint32_t{static_cast<uint16_t>(block[at + 2] << 8 | block[at + 3])} << 1;
    uint32_t granted = 0;
    // rest & -rest isolates the lowest set bit, so tokens go to the earliest numbers first.
    for (uint32_t rest = asked; rest != 0; rest &= rest - 1) {
      if (bucket.packets >= 1) {
        bucket.packets -= 1;
        granted |= rest & -rest;
      } else {
        ++leftOut_;
      }
    }
    if (granted == 0)
      continue;
    // The item starts at its first number kept; the rest follow in its mask.
    const int skip = std::countr_zero(granted);
    const uint16_t kept0 = static_cast<uint16_t>(first + skip);
    const uint16_t mask = static_cast<uint16_t>(granted >> (skip + 1));
    // kept never passes at, so compacting in place never overwrites an item not yet read.
    block[kept] = static_cast<uint8_t>(kept0 >> 8);
    block[kept + 1] = static_cast<uint8_t>(kept0);
    block[kept + 2] = static_cast<uint8_t>(mask >> 8);
    block[kept + 3] = static_cast<uint8_t>(mask);
    kept += kItemLength;
  }
  if (kept == kItemsAt)
    return 0;
  // The length field is 32-bit words minus one: 20 bytes give 4.
  block[2] = static_cast<uint8_t>((kept / 4 - 1) >> 8);
  block[3] = static_cast<uint8_t>(kept / 4 - 1);
  return kept;
}

}  // namespace corvane::media
