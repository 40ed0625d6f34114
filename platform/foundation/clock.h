#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace foundation {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// The time source of timers, `after` and run-loop timers. Tests install a
// FakeClock; everything that waits for a deadline asks the clock how long to
// sleep and is woken when a fake clock moves.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Real time to sleep until `deadline`, or nullopt when only an advance of
  // this clock can bring the deadline (a fake clock).
  virtual std::optional<Duration> realDelayUntil(TimePoint deadline) const = 0;
};

class SystemClock : public Clock {
 public:
  TimePoint now() const override;
  std::optional<Duration> realDelayUntil(TimePoint deadline) const override;
};

class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint now() const override;
  std::optional<Duration> realDelayUntil(TimePoint deadline) const override;
  // Moves time forward and wakes every waiter so due work runs.
  void advance(Duration d);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

// The clock in use (the system clock unless a test installed another).
std::shared_ptr<Clock> CurrentClock();
TimePoint Now();
// Installs `clock` (nullptr: the system clock) and wakes every waiter.
void SetClock(std::shared_ptr<Clock> clock);

// Installs a fake clock for the scope.
class ScopedFakeClock {
 public:
  ScopedFakeClock();
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& clock() { return *clock_; }
  void advance(Duration d) { clock_->advance(d); }

 private:
  std::shared_ptr<FakeClock> clock_;
};

// CPU time the calling thread has used: what its work cost, however loaded
// the machine is.
Duration ThreadCpuTime();

// Waiters register a wake-up here; it runs (on the advancing thread) when a
// fake clock advances or the clock is replaced. After RemoveClockWaker
// returns the wake-up is not running and never runs again.
uint64_t AddClockWaker(std::function<void()> wake);
void RemoveClockWaker(uint64_t id);

}  // namespace foundation
