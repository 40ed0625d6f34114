#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::media {

// What peers' transport-wide feedback may do to the call's send side.
// WebRTC's adapter keeps one time base for all the feedback it is given:
// the arrival of the first block, moved by each later block's change of
// base time (24 bits of 64 ms, wrapped into +-6.2 days); a packet's receive
// time is that base plus the block's deltas, and one before the clock's
// zero is a fatal check. A sender can walk that base back 6.2 days a block,
// and several honest viewers, each on its own clock, walk it too. So:
// - feedback is taken from one sender at a time: the first, until it has
//   been silent for kTakeOverUs, then whoever speaks next (one path's
//   delays, not a mix of several);
// - the base time of every block let through is rewritten onto a time line
//   of our own. It follows the sender's own steps while they go forward and
//   stay within kLeadUs (plus 1 % of the time since its first block) of the
//   local clock; a step back, one past that, or a new sender moves it by the
//   local time elapsed instead. It never runs back.
// Whatever subset of these blocks reaches the adapter, its base then moves
// back only by wrapping, and a wrap needs 6.2 days of the line's growth, so
// it never falls further below where it started than the line grew: it
// stays above WebRTC's clock start for any call shorter than a century
// (docs/architecture.md, "Why no feedback reaches WebRTC's negative-time
// check").
//
// Threads: the owner's (the worker loop); no lock.
class TransportFeedbackGate {
 public:
  static constexpr int64_t kTakeOverUs = 3'000'000;
  static constexpr int64_t kLeadUs = 10'000'000;
  static constexpr int64_t kDriftDivisor = 100;
  // The unit of a block's base time.
  static constexpr int64_t kBaseTickUs = 64'000;
  // Sender, media source, base sequence number, status count, base time,
  // feedback count, then the chunks.
  static constexpr size_t kMinBlockLength = 20;

  // Whether a transport-feedback block (format 15 of type 205, whole)
  // arriving at `nowUs` goes on to the call; its base time is rewritten when
  // it does.
  bool Admit(uint8_t* block, size_t length, int64_t nowUs);

  static bool IsTransportFeedback(const uint8_t* block) {
    return block[1] == 205 && (block[0] & 0x1F) == 15;
  }

  uint64_t GetRefused() const { return refused_; }
  uint64_t GetReanchored() const { return reanchored_; }

 private:
  // Where the line may reach at `nowUs`, in base ticks.
  int64_t Limit(int64_t nowUs) const;

  bool started_ = false;
  uint32_t sender_ = 0;
  // The current sender's base time in its last block taken, as it came.
  uint32_t senderBase_ = 0;
  // The line, unwrapped, in base ticks, and where it started.
  int64_t line_ = 0;
  int64_t firstLine_ = 0;
  int64_t firstUs_ = 0;
  int64_t lastTakenUs_ = 0;
  uint64_t refused_ = 0;
  uint64_t reanchored_ = 0;
};

}  // namespace corvane::media
