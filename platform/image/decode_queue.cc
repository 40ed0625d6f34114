#include "platform/image/decode_queue.h"

#include <algorithm>

namespace image {

DecodeKind ClassifyDecode(const DecodeCost& cost, size_t smallPixels) {
  if (cost.pixels <= smallPixels)
    return DecodeKind::kSmall;
  return cost.frames > 1 ? DecodeKind::kAnimation : DecodeKind::kLarge;
}

DecodeQueue::DecodeQueue(int width, Runner runner)
    : width_(std::max(1, width)),
      runner_(runner ? std::move(runner) : [](foundation::Task task) {
        foundation::Queue::Global()->async(std::move(task));
      }) {}

void DecodeQueue::add(const std::shared_ptr<DecodeQueue>& self,
                      DecodeKind kind,
                      foundation::Task task) {
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->waiting_[static_cast<int>(kind)].push_back(std::move(task));
    if (self->running_ >= self->width_)
      return;
    ++self->running_;
  }
  // A drain that finds only large tasks while the large slots are held
  // gives its slot back at once; the drain holding one takes them next.
  self->runner_([self] { self->drain(); });
}

bool DecodeQueue::take(foundation::Task* task, bool* large) {
  auto pop = [&](std::deque<foundation::Task>& from) {
    *task = std::move(from.front());
    from.pop_front();
  };
  auto& small = waiting_[static_cast<int>(DecodeKind::kSmall)];
  if (!small.empty()) {
    pop(small);
    *large = false;
    return true;
  }
  const int largeWidth = width_ > 1 ? width_ - 1 : 1;
  if (runningLarge_ >= largeWidth)
    return false;
  for (DecodeKind kind : {DecodeKind::kLarge, DecodeKind::kAnimation}) {
    auto& from = waiting_[static_cast<int>(kind)];
    if (!from.empty()) {
      pop(from);
      *large = true;
      return true;
    }
  }
  return false;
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
    }
    task();
    if (large) {
      std::lock_guard<std::mutex> lock(mutex_);
      --runningLarge_;
    }
  }
}

}  // namespace image
