#include "voice/connection/sent_packet_log.h"

#include <algorithm>

namespace corvane::media {

void SentPacketLog::Record(uint16_t number, int64_t sentUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_[number % kSize] = {true, number, sentUs};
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

}  // namespace corvane::media
