#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"

namespace foundation {

// A run loop runs in one mode at a time; work added in kCommon runs in both
// real modes. kTracking is the mode a scroll view runs in while a touch moves.
enum class RunLoopMode : uint8_t { kDefault = 1, kTracking = 2, kCommon = 3 };

// Interval of seconds as a Duration: NaN and non-positive give zero, huge
// values are capped (ten years), so callers can pass script numbers.
Duration SecondsToDuration(double seconds);
double DurationToSeconds(Duration d);

class RunLoop;

// A timer fires on the run loop it was added to, in the modes it was added
// in. Intervals below kMinimumInterval (including zero and negative ones)
// become kMinimumInterval. A repeating timer that falls behind skips the
// firings it missed: it fires once and its next firing is the next multiple
// of the interval after now.
class Timer {
 public:
  using Callback = std::function<void(Timer&)>;
  static constexpr Duration kMinimumInterval = std::chrono::microseconds(100);

  // Not scheduled yet; the first firing is one interval after creation.
  static std::shared_ptr<Timer> Create(Duration interval, bool repeats, Callback callback);
  // Created and added to the current thread's run loop in the default mode.
  static std::shared_ptr<Timer> Scheduled(Duration interval, bool repeats, Callback callback);

  Duration interval() const { return interval_; }
  bool repeats() const { return repeats_; }
  bool isValid() const { return valid_.load(); }
  TimePoint fireDate() const;
  // Any thread, also from inside the callback. The callback is released; a
  // call already running on the loop's thread finishes.
  void invalidate();

  Timer(Duration interval, bool repeats, Callback callback);

 private:
  friend class RunLoop;
  const Duration interval_;
  const bool repeats_;
  std::atomic<bool> valid_{true};
  mutable std::mutex mutex_;
  TimePoint fireDate_;
  std::shared_ptr<Callback> callback_;
  std::weak_ptr<RunLoop> loop_;
  bool scheduled_ = false;
};

// Tasks, timers and frame sources of one thread. The main run loop belongs to
// the process's main thread; any other thread gets its own from Current().
// Runs are bounded by real time (so a test's wait stays bounded while its
// fake clock stands still); timer deadlines follow the current Clock.
class RunLoop : public std::enable_shared_from_this<RunLoop> {
 public:
  static std::shared_ptr<RunLoop> Main();
  static std::shared_ptr<RunLoop> Current();

  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  bool isCurrent() const;

  // Owner thread only. Runs tasks and due timers of `mode` until `done`
  // returns true, stop() is called, or `limit` of real time has passed.
  // Returns whether `done` held at the end.
  bool runUntil(const std::function<bool()>& done, Duration limit,
                RunLoopMode mode = RunLoopMode::kDefault);
  void runFor(Duration limit, RunLoopMode mode = RunLoopMode::kDefault);
  // Runs what is ready now (tasks, due timers) without waiting.
  void runPending(RunLoopMode mode = RunLoopMode::kDefault);
  // The mode of the innermost run, or kDefault when not running.
  RunLoopMode currentMode() const;

  // Any thread.
  void stop();
  void perform(std::function<void()> task, RunLoopMode mode = RunLoopMode::kCommon);
  // Drops the tasks not run yet, without running them; returns their count.
  // They are destroyed on the calling thread, outside the loop's lock.
  size_t discardTasks();
  // A timer belongs to one run loop; adding it to another, or adding an
  // invalidated timer, does nothing.
  void addTimer(const std::shared_ptr<Timer>& timer, RunLoopMode mode);
  void removeTimer(const std::shared_ptr<Timer>& timer, RunLoopMode mode);
  void wakeUp();

 private:
  friend class Timer;
  struct TimerEntry {
    std::shared_ptr<Timer> timer;
    uint8_t modes;
  };

  explicit RunLoop(bool main);
  bool runLoop(const std::function<bool()>* done, Duration limit, RunLoopMode mode, bool wait);
  bool fireDueTimers(RunLoopMode mode);
  bool runTasks(RunLoopMode mode);
  void dropTimer(const Timer* timer);

  const bool main_;
  const std::thread::id owner_;
  uint64_t wakerId_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<uint8_t, std::function<void()>>> tasks_;
  std::vector<TimerEntry> timers_;
  bool wakePending_ = false;
  bool stopRequested_ = false;
  std::vector<RunLoopMode> modes_;  // owner thread only
};

// A display-link-like clock source: ticks once per frame on the run loops and
// modes it was added to, while not paused.
class FrameSource : public std::enable_shared_from_this<FrameSource> {
 public:
  using Callback = std::function<void(FrameSource&)>;
  static constexpr Duration kFrameInterval = std::chrono::nanoseconds(16'666'667);

  static std::shared_ptr<FrameSource> Create(Callback callback);

  // Any thread.
  void addToRunLoop(const std::shared_ptr<RunLoop>& loop, RunLoopMode mode);
  void removeFromRunLoop(const std::shared_ptr<RunLoop>& loop, RunLoopMode mode);
  void setPaused(bool paused);
  bool isPaused() const;
  void invalidate();
  bool isValid() const;
  // Of the tick being delivered, in seconds of the current clock.
  double timestamp() const;
  double duration() const;

  explicit FrameSource(Callback callback);

 private:
  void restartLocked();
  void tick(Timer& timer);

  mutable std::mutex mutex_;
  std::shared_ptr<Callback> callback_;
  std::weak_ptr<RunLoop> loop_;
  uint8_t modes_ = 0;
  bool paused_ = false;
  bool valid_ = true;
  std::shared_ptr<Timer> timer_;
  double timestamp_ = 0;
};

// True on the process's main thread.
bool IsMainThread();

}  // namespace foundation
