#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/foundation/clock.h"
#include "platform/foundation/dispatch.h"
#include "platform/image/codec.h"

namespace image {

// What a decode costs, in the order the queue serves them.
enum class DecodeKind {
  // At most the small bound of composed pixels.
  kSmall,
  // One large frame: a still, or an animation shown as its first frame.
  kLarge,
  // Several large frames.
  kAnimation,
};

DecodeKind ClassifyDecode(const DecodeCost& cost, size_t smallPixels);

// Decodes off the loader's queue, a few at once, cheapest kind first: a
// small picture passes queued large ones, and every still passes the
// animations still waiting. Small ones go in order of arrival; large ones
// cheapest first (by cost, then arrival), so a batch of expensive pictures
// holds back a cheaper large one by one decode at most, not by all of them.
// One slot is kept for small decodes (large ones take at most width - 1, or
// the one slot when width is 1), so a small picture never waits for a large
// decode to finish, however many arrive. Once a large decode has waited
// `maxWait` (by foundation::Now), the large one first in that order goes
// before the small ones at the next slot a large one may take, so a stream
// of small pictures holds the large ones back no longer than that and one
// small decode. Any thread.
class DecodeQueue {
 public:
  // Where a drain runs: the global queue unless a test gives its own.
  using Runner = std::function<void(foundation::Task)>;

  DecodeQueue(int width, foundation::Duration maxWait, Runner runner = {});

  // `cost`: what the decode costs (composed pixels), which orders the
  // large ones.
  static void add(const std::shared_ptr<DecodeQueue>& self,
                  DecodeKind kind,
                  size_t cost,
                  foundation::Task task);

  // What the queue holds now, for tests: when `slots` equals `decoding`,
  // every drain has taken its task or given its slot back.
  struct Occupancy {
    size_t waiting = 0;
    int decoding = 0;
    int slots = 0;
  };
  Occupancy occupancy();

 private:
  // Runs waiting tasks until none it may take is left. Holds one slot.
  void drain();
  // Under mutex_.
  bool take(foundation::Task* task, bool* large);

  struct Waiting {
    foundation::Task task;
    foundation::TimePoint since;
    size_t cost = 0;
  };

  const int width_;
  const foundation::Duration maxWait_;
  const Runner runner_;

  std::mutex mutex_;
  // Guarded by mutex_: waiting tasks by kind, the slots held by drains, and
  // how many of those run a large or animated decode.
  std::deque<Waiting> waiting_[3];
  int running_ = 0;
  int runningLarge_ = 0;
  int decoding_ = 0;
};

}  // namespace image
