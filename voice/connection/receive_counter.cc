#include "voice/connection/receive_counter.h"

#include <algorithm>

namespace corvane::media {

void ReceiveCounter::Update(uint16_t sequenceNumber) {
  if (!started_) {
    Restart(sequenceNumber);
    return;
  }
  const uint16_t delta = static_cast<uint16_t>(sequenceNumber - highest_);
  if (delta < kMaxDropout) {
    // In order, perhaps after a gap (a repeat of the highest counts too).
    if (sequenceNumber < highest_)
      ++cycles_;
    highest_ = sequenceNumber;
  } else if (delta <= 65535 - kMaxDropout) {
    // A far jump: a new numbering only once the next packet confirms it.
    // No wrap-around here, so a pending 65535 is never followed.
    if (uint32_t{pending_} + 1 == sequenceNumber)
      Restart(sequenceNumber);
    else
      pending_ = sequenceNumber;
    return;
  }
  // Otherwise a late packet: counted, the highest stays.
  ++received_;
}

void ReceiveCounter::Restart(uint16_t sequenceNumber) {
  started_ = true;
  first_ = sequenceNumber;
  highest_ = sequenceNumber;
  pending_ = sequenceNumber;
  // The expected count runs from the new first number: cycles of the old
  // numbering would count 65536 losses each.
  cycles_ = 0;
  received_ = 1;
}

int32_t ReceiveCounter::PacketsLost(bool started, int32_t cycles, uint16_t highest,
                                    uint16_t first, uint32_t received) {
  // Nothing was expected yet; the formula would count the first as lost.
  if (!started)
    return 0;
  constexpr int64_t kMaxLost = 0x7FFFFF;
  constexpr int64_t kMinLost = -0x800000;
  const int64_t expected = int64_t{cycles} * 65536 + highest - first + 1;
  const int64_t lost = expected - int64_t{received};
  return static_cast<int32_t>(std::clamp(lost, kMinLost, kMaxLost));
}

}  // namespace corvane::media
