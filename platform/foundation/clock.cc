/*
 * Provides the process-wide time source and a registry of wake-ups that lets waiters notice fake
 * time moving. The current clock sits in a shared_ptr slot behind its own mutex, so a caller keeps
 * a clock alive while using it even if SetClock replaces it meanwhile. FakeClock::advance and
 * SetClock change time first and then call WakeAll, which runs every registered wake-up under the
 * registry mutex.
 */
#include "platform/foundation/clock.h"

#include <time.h>

#include <map>

namespace foundation {
namespace {

struct Wakers {
  std::mutex mutex;
  uint64_t next = 1;
  std::map<uint64_t, std::function<void()>> wakers;
};

Wakers& GetWakers() {
  // Never destroyed, like the other singletons here, so it outlives static destructors.
  static Wakers* w = new Wakers();
  return *w;
}

void WakeAll() {
  Wakers& w = GetWakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  // Wake-ups run with the mutex held, which is what lets RemoveClockWaker promise none is running
  // once it returns; a wake-up that adds or removes one itself would block on this mutex.
  for (auto& [id, wake] : w.wakers) wake();
}

std::mutex& ClockMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

std::shared_ptr<Clock>& ClockSlot() {
  // Starts with a system clock, and SetClock never stores null, so CurrentClock never returns
  // null.
  static auto* slot = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *slot;
}

}  // namespace

TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

std::optional<Duration> SystemClock::realDelayUntil(TimePoint deadline) const {
  Duration d = deadline - now();
  // A deadline already passed gives zero rather than a negative sleep.
  return d < Duration::zero() ? Duration::zero() : d;
}

// Starts well away from zero so subtracting intervals never underflows.
FakeClock::FakeClock() : now_(TimePoint(std::chrono::hours(1000))) {}

TimePoint FakeClock::now() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

std::optional<Duration> FakeClock::realDelayUntil(TimePoint deadline) const {
  // A due deadline needs no wait; a later one can only be reached through advance, so no real
  // delay is offered.
  if (deadline <= now()) return Duration::zero();
  return std::nullopt;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }
  WakeAll();
}

std::shared_ptr<Clock> CurrentClock() {
  std::lock_guard<std::mutex> lock(ClockMutex());
  return ClockSlot();
}

TimePoint Now() { return CurrentClock()->now(); }

void SetClock(std::shared_ptr<Clock> clock) {
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    ClockSlot() = clock ? std::move(clock) : std::make_shared<SystemClock>();
  }
  WakeAll();
}

ScopedFakeClock::ScopedFakeClock() : clock_(std::make_shared<FakeClock>()) { SetClock(clock_); }

// Restores the system clock, not whatever clock was installed before the scope.
ScopedFakeClock::~ScopedFakeClock() { SetClock(nullptr); }

uint64_t AddClockWaker(std::function<void()> wake) {
  Wakers& w = GetWakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  // Ids start at 1 and are never reused.
  uint64_t id = w.next++;
  w.wakers.emplace(id, std::move(wake));
  return id;
}

void RemoveClockWaker(uint64_t id) {
  Wakers& w = GetWakers();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.wakers.erase(id);
}

Duration ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace foundation
