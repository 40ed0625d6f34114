#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace corvane::media {

// What one participant's NACKs may have resent of our stream. The relay
// sends every resend to every viewer, and WebRTC's retransmission budget
// (the whole target rate a second) is one for all who ask: a participant
// naming every packet it saw, ten times a second, would spend it for
// everyone and freeze the honest viewers whose own NACKs then find it
// empty. So each participant may have resent at most its share of the new
// media we sent over the last second: an equal part among the call's
// participants (all of it for a lone viewer), never less than kLeastShare.
// A participant's requests come out of a bucket that holds one second of
// its share and refills as we send; numbers past it are left out of the
// block, the earliest kept first. NACKs for numbers outside WebRTC's
// history cost their sender its own budget and nobody else anything.
//
// Threads: the owner's (the worker loop); no lock.
class NackBudget {
 public:
  static constexpr double kLeastShare = 0.1;
  // A bucket holds at least this many, so that a viewer of a stream that
  // sends little can still have a lost packet back.
  static constexpr double kLeastPackets = 8;
  static constexpr int64_t kWindowUs = 1'000'000;
  // Participants whose buckets are kept at once (the least lately heard
  // goes; a new one starts full).
  static constexpr size_t kMostParticipants = 32;
  // Generic NACK: transport-layer feedback (205), format 1.
  static bool IsNack(const uint8_t* block) { return block[1] == 205 && (block[0] & 0x1F) == 1; }

  // Trims one Generic NACK block (whole, `length` bytes, its media source
  // ours) of `participant`, arriving at `nowUs`, to what its bucket holds:
  // `participants` is the number in the call (at least one), `mediaPerWindow`
  // the packets of new media we sent over the last kWindowUs. Returns the
  // block's new length (0: nothing is left of it).
  size_t Admit(uint8_t* block, size_t length, int64_t nowUs, uint32_t participant, size_t participants,
               uint64_t mediaPerWindow);
  // `participant` left the call.
  void Forget(uint32_t participant) { buckets_.erase(participant); }
  // Numbers left out so far.
  uint64_t GetLeftOut() const { return leftOut_; }

 private:
  struct Bucket {
    double packets = 0;
    int64_t filledUs = 0;
  };
  Bucket& BucketOf(uint32_t participant, int64_t nowUs, double capacity);

  std::map<uint32_t, Bucket> buckets_;
  uint64_t leftOut_ = 0;
};

}  // namespace corvane::media
