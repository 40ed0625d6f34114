#include "platform/image/decode_queue.h"

#include <algorithm>

namespace image {

DecodeKind ClassifyDecode(const DecodeCost& cost, size_t smallPixels) {
  if (cost.pixels <= smallPixels)
    return DecodeKind::kSmall;
  return cost.frames > 1 ? DecodeKind::kAnimation : DecodeKind::kLarge;
}

DecodeQueue::DecodeQueue(int width, foundation::Duration maxWait, Runner runner)
    : width_(std::max(1, width)),
      maxWait_(maxWait),
      runner_(runner ? std::move(runner) : [](foundation::Task task) {
        foundation::Queue::Global()->async(std::move(task));
      }) {}

void DecodeQueue::add(const std::shared_ptr<DecodeQueue>& self,
                      DecodeKind kind,
                      size_t cost,
                      foundation::Task task) {
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->waiting_[static_cast<int>(kind)].push_back({std::move(task), foundation::Now(), cost});
    if (self->running_ >= self->width_)
      return;
    ++self->running_;
  }
  // A drain that finds only large tasks while the large slots are held
  // gives its slot back at once; the drain holding one takes them next.
  self->runner_([self] { self->drain(); });
}

bool DecodeQueue::take(foundation::Task* task, bool* large) {
  auto pop = [&](std::deque<Waiting>& from, std::deque<Waiting>::iterator at, bool isLarge) {
    *task = std::move(at->task);
    from.erase(at);
    *large = isLarge;
    return true;
  };
  auto& small = waiting_[static_cast<int>(DecodeKind::kSmall)];
  auto& still = waiting_[static_cast<int>(DecodeKind::kLarge)];
  auto& animation = waiting_[static_cast<int>(DecodeKind::kAnimation)];
  const int largeWidth = width_ > 1 ? width_ - 1 : 1;
  // The large one to go next: a still before any animation, each kind
  // cheapest first and, at equal cost, in arrival order.
  auto nextLarge = [&]() -> std::pair<std::deque<Waiting>*, std::deque<Waiting>::iterator> {
    std::deque<Waiting>& from = still.empty() ? animation : still;
    return {&from, std::min_element(from.begin(), from.end(), [](const Waiting& a, const Waiting& b) {
              return a.cost < b.cost;
            })};
  };
  if (runningLarge_ < largeWidth && (!still.empty() || !animation.empty())) {
    // Any large one overdue (each kind's first came first): the large lane
    // goes before the small ones.
    const foundation::TimePoint now = foundation::Now();
    const bool overdue = (!still.empty() && now - still.front().since >= maxWait_) ||
                         (!animation.empty() && now - animation.front().since >= maxWait_);
    if (overdue || small.empty()) {
      auto [from, at] = nextLarge();
      return pop(*from, at, true);
    }
  }
  if (!small.empty())
    return pop(small, small.begin(), false);
  return false;
}

DecodeQueue::Occupancy DecodeQueue::occupancy() {
  std::lock_guard<std::mutex> lock(mutex_);
  Occupancy now;
  for (const auto& kind : waiting_)
    now.waiting += kind.size();
  now.decoding = decoding_;
  now.slots = running_;
  return now;
}

void DecodeQueue::drain() {
  while (true) {
    foundation::Task task;
    bool large = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!take(&task, &large)) {
        --running_;
        return;
      }
      if (large)
        ++runningLarge_;
      ++decoding_;
    }
    task();
    std::lock_guard<std::mutex> lock(mutex_);
    --decoding_;
    if (large)
      --runningLarge_;
  }
}

}  // namespace image
