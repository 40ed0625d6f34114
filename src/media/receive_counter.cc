#include "src/media/receive_counter.h"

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

}  // namespace corvane::media
