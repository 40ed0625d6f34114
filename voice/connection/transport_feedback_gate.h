#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "voice/connection/sent_packet_log.h"

namespace corvane::media {

// What peers' transport-wide feedback may do to the call's send side.
// WebRTC's adapter keeps one time base for all the feedback it is given:
// the arrival of the first block, moved by each later block's change of
// base time (24 bits of 64 ms, wrapped into +-6.2 days); a packet's receive
// time is that base plus the block's deltas, and one before the clock's
// zero is a fatal check. A sender can walk that base back 6.2 days a block,
// and several honest viewers, each on its own clock, walk it too. And the
// relay hands every viewer's feedback to the sender, so whoever the adapter
// hears sets the send rate. So:
// - feedback is taken from one participant at a time, the holder, and only
//   blocks that name numbers we sent lately (the transport's own log) count:
//   a block naming none tells the adapter nothing and holds nothing;
// - our one stream reaches every viewer, so the rate must fit the slowest:
//   another participant takes over when its feedback shows a worse path
//   than the holder's by kWorsePathBy (delay growth per second of sending
//   plus the share it reports lost, over the last kPathWindowUs of our
//   sending), or a path that can be judged where the holder's cannot (it
//   names too little of our sending to tell its delay). A claimed good path
//   never outweighs one that shows congestion; a lie can only lower the
//   rate;
// - a holder that has named nothing we sent for kTakeOverUs of our sending,
//   or that left the call (Forget), holds nothing; the next to name our
//   packets holds.
// - the base time of every block let through is rewritten onto a time line
//   of our own. It follows the holder's own steps while they go forward and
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
  // A path is judged over the last half to whole kPathWindowUs of our
  // sending and the half before it, and only once its feedback there spans
  // kJudgedFromUs.
  static constexpr int64_t kPathWindowUs = 2'000'000;
  static constexpr int64_t kJudgedFromUs = 250'000;
  static constexpr double kWorsePathBy = 0.1;
  // Participants whose paths are kept at once (the least lately heard goes).
  static constexpr size_t kMostPaths = 32;
  // The unit of a block's base time.
  static constexpr int64_t kBaseTickUs = 64'000;
  // Sender, media source, base sequence number, status count, base time,
  // feedback count and a chunk: WebRTC parses nothing shorter.
  static constexpr size_t kMinBlockLength = 24;

  // Whether a transport-feedback block (format 15 of type 205, whole) of
  // `participant` (one key for all its sources) arriving at `nowUs` goes on
  // to the call; `sent` says what we sent. Its base time is rewritten when
  // it does.
  bool Admit(uint8_t* block, size_t length, int64_t nowUs, uint32_t participant,
             const SentPacketLog& sent);

  static bool IsTransportFeedback(const uint8_t* block) {
    return block[1] == 205 && (block[0] & 0x1F) == 15;
  }

  // The participant the send side listens to, once one named our packets.
  std::optional<uint32_t> GetHolder() const { return holder_; }
  // Lets go of a holder that named nothing of our last kTakeOverUs of
  // sending (`sent` says how far it went).
  void ExpireHolder(const SentPacketLog& sent);
  // `participant` left the call: its path and any hold go.
  void Forget(uint32_t participant);
  uint64_t GetRefused() const { return refused_; }
  uint64_t GetReanchored() const { return reanchored_; }
  uint64_t GetTakeOvers() const { return takeOvers_; }

  // What blocks said of a stretch of our sending.
  struct Tally {
    int64_t growthUs = 0;
    int64_t spanUs = 0;
    uint64_t reported = 0;
    uint64_t lost = 0;
  };

 private:
  // One participant's feedback over the last kPathWindowUs or so of our
  // sending, in two halves by send time.
  struct Path {
    Tally current, previous;
    // The send time the current half starts at.
    int64_t currentFromUs = 0;
    bool started = false;
    int64_t heardUs = 0;
    void Add(const Tally& tally, int64_t sentUs);
    // How much worse than a clean path, as of `newestSentUs`; absent while
    // what it said lately spans too little to judge.
    std::optional<double> Cost(int64_t newestSentUs) const;
  };

  // Where the line may reach at `nowUs`, in base ticks.
  int64_t Limit(int64_t nowUs) const;
  Path& PathOf(uint32_t participant, int64_t nowUs);
  bool TakesOver(uint32_t participant, int64_t namedUs, int64_t newestSentUs) const;

  std::optional<uint32_t> holder_;
  // The send time of the newest packet the holder named.
  int64_t holderNewestUs_ = 0;
  std::map<uint32_t, Path> paths_;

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
  uint64_t takeOvers_ = 0;
};

}  // namespace corvane::media
