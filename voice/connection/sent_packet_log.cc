/*
 * Keeps a ring of kSize slots indexed by number modulo kSize, so each new number overwrites the
 * slot of the number kSize before it; lookups compare the stored number to reject such reused
 * slots. Every method takes the one mutex.
 */
#include "voice/connection/sent_packet_log.h"

#include <algorithm>

namespace corvane::media {

void SentPacketLog::Record(uint16_t number, int64_t sentUs, bool resend) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[number % kSize] = {true, resend, number, sentUs};
  // newestUs_ keeps the largest time recorded, so a call arriving out of order never moves it
  // back.
  newestUs_ = std::max(newestUs_.value_or(sentUs), sentUs);
}

std::optional<int64_t> SentPacketLog::NewestSentUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return newestUs_;
}

std::optional<int64_t> SentPacketLog::SentAt(uint16_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Entry& entry = entries_[number % kSize];
  if (!entry.used || entry.number != number)
    return std::nullopt;
  return entry.sentUs;
}

uint64_t SentPacketLog::CountSent(uint16_t first, size_t count, int64_t untilUs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t found = 0;
  // A block may name 65535 numbers; at most kSize of them can be here, so
  // the shorter of the two walks.
  if (count > kSize) {
    for (const Entry& entry : entries_)
      found += entry.used && entry.sentUs <= untilUs && static_cast<uint16_t>(entry.number - first) < count;
    return found;
  }
  for (size_t i = 0; i < count; ++i) {
    const uint16_t number = static_cast<uint16_t>(first + i);
    const Entry& entry = entries_[number % kSize];
    found += entry.used && entry.number == number && entry.sentUs <= untilUs;
  }
  return found;
}

uint64_t SentPacketLog::CountMediaSince(int64_t fromUs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t found = 0;
  for (const Entry& entry : entries_)
    found += entry.used && !entry.resend && entry.sentUs >= fromUs;
  return found;
}

}  // namespace corvane::media
