#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <queue>
#include <tuple>
#include <vector>

// The relay's network weather: seeded loss and jitter, and the timed queue
// that holds delayed datagrams until they are due.
namespace corvane::tools {

// What happens to one forwarded datagram.
struct InjectorDecision {
  bool drop = false;
  int delayMs = 0;
};

// Decides loss and delay for each datagram from the seed alone. Every
// direction (sender, receiver) and kind (RTP, RTCP) draws from its own
// stream, so the n-th RTP packet from one peer to another meets the same fate
// in every run with the same seed, however RTCP and the other direction
// interleave. Not thread-safe; the relay's thread owns it.
class LossJitterInjector {
 public:
  // `lossPercent` 0 to 100, `jitterMs` 0 or more (delays are drawn
  // uniformly from 0 to jitterMs).
  LossJitterInjector(double lossPercent, int jitterMs, uint64_t seed);

  InjectorDecision Decide(uint32_t fromSsrc, uint32_t toSsrc, bool rtp);

 private:
  const double lossPercent_;
  const int jitterMs_;
  const uint64_t seed_;
  std::map<std::tuple<uint32_t, uint32_t, bool>, uint64_t> draws_;
};

// Datagrams waiting for their due time, at most `capacity` of them; those
// due at the same time leave in the order they came. Not thread-safe.
class DelayQueue {
 public:
  struct Entry {
    int64_t dueUs = 0;
    uint32_t fromSsrc = 0;
    uint32_t toSsrc = 0;
    std::vector<uint8_t> data;
  };

  explicit DelayQueue(size_t capacity) : capacity_(capacity) {}

  // False (and nothing queued) when the queue is full.
  bool Push(int64_t dueUs, uint32_t fromSsrc, uint32_t toSsrc, const uint8_t* data,
            size_t length);
  // Moves every entry due at `nowUs` or before into `out`, earliest first.
  void PopDue(int64_t nowUs, std::vector<Entry>* out);
  // The earliest due time, or -1 when empty.
  int64_t NextDueUs() const;
  size_t size() const { return heap_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Slot {
    Entry entry;
    uint64_t order = 0;
  };
  struct Later {
    bool operator()(const Slot& a, const Slot& b) const {
      return a.entry.dueUs != b.entry.dueUs ? a.entry.dueUs > b.entry.dueUs : a.order > b.order;
    }
  };

  const size_t capacity_;
  uint64_t pushed_ = 0;
  std::priority_queue<Slot, std::vector<Slot>, Later> heap_;
};

}  // namespace corvane::tools
