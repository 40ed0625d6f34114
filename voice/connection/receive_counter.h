#pragma once

#include <cstdint>

namespace corvane::media {

// Counts a remote user's received audio packets by RTP sequence number, for
// the statistics: wrap-arounds, late packets, and restarts when the sender's
// numbering jumps for good. Worker loop only.
class ReceiveCounter {
 public:
  // Jumps below this many sequence numbers (forward) are a gap, not a restart.
  static constexpr uint16_t kMaxDropout = 3000;

  // Counts `sequenceNumber`; a jump of kMaxDropout or more is taken as a new
  // numbering only when the next packet follows it.
  void Update(uint16_t sequenceNumber);
  // Counting starts afresh at `sequenceNumber` (one packet received).
  void Restart(uint16_t sequenceNumber);

  // Expected minus received, as RTCP's signed 24-bit cumulative count
  // carries it; 0 before the first packet.
  int32_t GetPacketsLost() const {
    return PacketsLost(started_, cycles_, highest_, first_, received_);
  }
  static int32_t PacketsLost(bool started, int32_t cycles, uint16_t highest, uint16_t first,
                             uint32_t received);

  bool IsStarted() const { return started_; }
  uint16_t GetFirst() const { return first_; }
  uint16_t GetHighest() const { return highest_; }
  uint16_t GetPending() const { return pending_; }
  int16_t GetCycles() const { return cycles_; }
  uint32_t GetReceived() const { return received_; }

 private:
  bool started_ = false;
  uint16_t first_ = 0;
  uint16_t highest_ = 0;
  // The last sequence number that jumped too far.
  uint16_t pending_ = 0;
  int16_t cycles_ = 0;
  uint32_t received_ = 0;
};

}  // namespace corvane::media
