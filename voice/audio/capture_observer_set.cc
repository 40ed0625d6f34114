#include "voice/audio/capture_observer_set.h"

#include <algorithm>
#include <utility>

namespace corvane::media {

CaptureObserverSet::CaptureObserverSet()
    : current_(std::make_unique<const Kinds>()), published_(current_.get()) {}

CaptureObserverSet::~CaptureObserverSet() {
  Update([](Kinds& kinds) {
    for (auto& set : kinds) set.clear();
  });
}

void CaptureObserverSet::Add(CaptureObserver* observer, int32_t kind) {
  if (!observer || kind < 0 || kind >= kKinds) return;
  Update([&](Kinds& kinds) {
    auto& set = kinds[kind];
    if (std::find(set.begin(), set.end(), observer) == set.end()) set.push_back(observer);
  });
}

void CaptureObserverSet::Remove(CaptureObserver* observer) {
  Update([&](Kinds& kinds) {
    for (auto& set : kinds) std::erase(set, observer);
  });
}

template <typename Change>
void CaptureObserverSet::Update(Change&& change) {
  std::lock_guard<std::mutex> lock(changeMutex_);
  auto next = std::make_unique<Kinds>(*current_);
  change(*next);
  published_.store(next.get());
  std::unique_ptr<const Kinds> old = std::exchange(current_, std::move(next));
  // A pass that read the old snapshot counted itself before reading it, in
  // the slot of the epoch it saw, which is this epoch or an earlier one: one
  // of the two waits covers it.
  WaitForPasses(epoch_.fetch_add(1) & 1);
  WaitForPasses(epoch_.fetch_add(1) & 1);
}

void CaptureObserverSet::WaitForPasses(uint32_t slot) {
  for (uint32_t n = passes_[slot].load(); n != 0; n = passes_[slot].load())
    passes_[slot].wait(n);
}

CaptureObserverSet::Pass::Pass(const CaptureObserverSet& set)
    : set_(set), slot_(set.epoch_.load() & 1) {
  set_.passes_[slot_].fetch_add(1);
  kinds_ = set_.published_.load();
}

CaptureObserverSet::Pass::~Pass() {
  // Waking costs nothing while no change waits.
  if (set_.passes_[slot_].fetch_sub(1) == 1) set_.passes_[slot_].notify_all();
}

}  // namespace corvane::media
