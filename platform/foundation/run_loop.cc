/*
 * Runs per-thread loops that fire timers by the clock's Now() and run posted tasks, each tagged
 * with a bitmask of modes; a run matches only its own mode. Each pass fires due timers, runs
 * tasks, then sleeps on cv_ until a wake, the real-time limit or the next timer's real delay. A
 * timer belongs to at most one loop through a weak pointer and leaves it on invalidate.
 * FrameSource drives a repeating timer it rebuilds on every change. The loop's mutex is taken
 * before a timer's, never the other way round.
 */
#include "platform/foundation/run_loop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/log.h"

namespace foundation {
namespace {

constexpr auto kConditionPoll = std::chrono::milliseconds(2);
constexpr Duration kMaximumInterval = std::chrono::hours(24 * 365 * 10);

bool Matches(uint8_t modes, RunLoopMode mode) { return (modes & static_cast<uint8_t>(mode)) != 0; }

}  // namespace

bool IsMainThread() {
  // On Linux only the main thread's thread id equals the process id; the answer is cached per
  // thread.
  static thread_local const bool main = syscall(SYS_gettid) == getpid();
  return main;
}

Duration SecondsToDuration(double seconds) {
  // Zero, negative and NaN all fail seconds > 0 and give zero; anything from about ten years up,
  // infinity included, is clamped before the cast so it cannot overflow.
  if (!(seconds > 0)) return Duration::zero();  // also NaN
  double max = std::chrono::duration<double>(kMaximumInterval).count();
  if (seconds >= max) return kMaximumInterval;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

double DurationToSeconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The first firing is one clamped interval after creation, by Now(); the callback is shared so a
// firing in progress keeps it alive after invalidate drops its copy.
Timer::Timer(Duration interval, bool repeats, Callback callback)
    : interval_(std::clamp(interval, kMinimumInterval, kMaximumInterval)),
      repeats_(repeats),
      fireDate_(Now() + interval_),
      callback_(std::make_shared<Callback>(std::move(callback))) {}

std::shared_ptr<Timer> Timer::Create(Duration interval, bool repeats, Callback callback) {
  return std::make_shared<Timer>(interval, repeats, std::move(callback));
}

std::shared_ptr<Timer> Timer::Scheduled(Duration interval, bool repeats, Callback callback) {
  auto timer = Create(interval, repeats, std::move(callback));
  RunLoop::Current()->addTimer(timer, RunLoopMode::kDefault);
  return timer;
}

TimePoint Timer::fireDate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fireDate_;
}

// The timer's lock is released before dropTimer takes the loop's, keeping the loop-then-timer lock
// order that fireDueTimers uses.
void Timer::invalidate() {
  std::shared_ptr<RunLoop> loop;
  std::shared_ptr<Callback> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = false;
    loop = loop_.lock();
    callback = std::move(callback_);
  }
  if (loop) loop->dropTimer(this);
  // `callback` is released here, outside every lock.
}

RunLoop::RunLoop(bool main) : main_(main), owner_(std::this_thread::get_id()) {}

RunLoop::~RunLoop() {
  if (wakerId_) RemoveClockWaker(wakerId_);
}

std::shared_ptr<RunLoop> RunLoop::Main() {
  // The loop is never destroyed, and its clock waker holds only a weak pointer.
  static auto* loop = [] {
    auto* l = new std::shared_ptr<RunLoop>(new RunLoop(true));
    std::weak_ptr<RunLoop> weak = *l;
    (*l)->wakerId_ = AddClockWaker([weak] {
      if (auto strong = weak.lock()) strong->wakeUp();
    });
    return l;
  }();
  return *loop;
}

std::shared_ptr<RunLoop> RunLoop::Current() {
  if (IsMainThread()) return Main();
  static thread_local std::shared_ptr<RunLoop> current;
  if (!current) {
    current.reset(new RunLoop(false));
    RunLoop* raw = current.get();
    // The loop removes its waker in its destructor, so `raw` outlives it.
    current->wakerId_ = AddClockWaker([raw] { raw->wakeUp(); });
  }
  return current;
}

bool RunLoop::isCurrent() const {
  // The main loop answers for whichever thread is main; others compare with the thread that
  // created them.
  return main_ ? IsMainThread() : std::this_thread::get_id() == owner_;
}

bool RunLoop::runUntil(const std::function<bool()>& done, Duration limit, RunLoopMode mode) {
  return runLoop(&done, limit, mode, true);
}

void RunLoop::runFor(Duration limit, RunLoopMode mode) { runLoop(nullptr, limit, mode, true); }

void RunLoop::runPending(RunLoopMode mode) { runLoop(nullptr, Duration::zero(), mode, false); }

RunLoopMode RunLoop::currentMode() const {
  return modes_.empty() ? RunLoopMode::kDefault : modes_.back();
}

// limit runs on the steady clock in real time, while timers use Now(); done is tested before and
// after each pass's work.
bool RunLoop::runLoop(const std::function<bool()>* done, Duration limit, RunLoopMode mode,
                      bool wait) {
  FOUNDATION_CHECK(isCurrent());
  // Running in kCommon acts as running in kDefault.
  if (mode == RunLoopMode::kCommon) mode = RunLoopMode::kDefault;
  const auto realDeadline = std::chrono::steady_clock::now() + limit;
  modes_.push_back(mode);
  bool result = false;
  // Bounds a runPending against work that keeps re-posting itself.
  int passes = 0;
  for (;;) {
    if (done && (*done)()) {
      result = true;
      break;
    }
    bool progressed = fireDueTimers(mode);
    progressed = runTasks(mode) || progressed;
    if (done && (*done)()) {
      result = true;
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A stop is consumed by the first run to see it, after that pass's work; a stop with no run in
    // progress ends the next run after one pass.
    if (stopRequested_) {
      stopRequested_ = false;
      break;
    }
    if (!wait) {
      // runPending repeats while a pass does work, up to 100 passes: a task that posts another
      // each time ends it after the hundredth.
      if (!progressed || ++passes >= 100) break;
      continue;
    }
    auto realNow = std::chrono::steady_clock::now();
    if (realNow >= realDeadline) break;
    if (progressed) continue;
    bool ready = wakePending_;
    // Only tasks of the running mode or an explicit wake skip the sleep; tasks of other modes stay
    // queued.
    for (const auto& [modes, task] : tasks_) ready = ready || Matches(modes, mode);
    if (ready) {
      wakePending_ = false;
      continue;
    }
    Duration sleep = std::chrono::duration_cast<Duration>(realDeadline - realNow);
    // A condition may turn true on another thread without waking the loop.
    if (done) sleep = std::min(sleep, Duration(kConditionPoll));
    std::shared_ptr<Clock> clock = CurrentClock();
    for (const TimerEntry& e : timers_) {
      if (!Matches(e.modes, mode) || !e.timer->isValid()) continue;
      // A nullopt delay leaves this timer out of the sleep bound.
      std::optional<Duration> d = clock->realDelayUntil(e.timer->fireDate());
      if (d) sleep = std::min(sleep, *d);
    }
    cv_.wait_for(lock, sleep, [this] { return wakePending_ || stopRequested_; });
    wakePending_ = false;
  }
  modes_.pop_back();
  return result;
}

bool RunLoop::fireDueTimers(RunLoopMode mode) {
  std::vector<std::shared_ptr<Timer>> due;
  TimePoint now = Now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Invalid timers are pruned first so they are never collected as due.
    std::erase_if(timers_, [](const TimerEntry& e) { return !e.timer->isValid(); });
    for (const TimerEntry& e : timers_) {
      if (Matches(e.modes, mode) && e.timer->fireDate() <= now) due.push_back(e.timer);
    }
  }
  // Timers due at the same moment fire in the order they were added.
  std::stable_sort(due.begin(), due.end(),
            [](const auto& a, const auto& b) { return a->fireDate() < b->fireDate(); });
  for (const auto& timer : due) {
    std::shared_ptr<Timer::Callback> callback;
    {
      std::lock_guard<std::mutex> lock(timer->mutex_);
      // An earlier callback in this pass may have invalidated this timer or moved it to another
      // loop.
      if (!timer->valid_ || timer->loop_.lock().get() != this) continue;
      callback = timer->callback_;
    }
    {
      // Removed from this mode by an earlier callback of this pass?
      std::lock_guard<std::mutex> lock(mutex_);
      bool still = false;
      for (const TimerEntry& e : timers_) {
        still = still || (e.timer == timer && Matches(e.modes, mode));
      }
      if (!still) continue;
    }
    if (!timer->repeats_) {
      // A one-shot is invalidated before its callback runs, which still gets the callback copied
      // above.
      timer->invalidate();
    } else {
      std::lock_guard<std::mutex> lock(timer->mutex_);
      TimePoint next = timer->fireDate_ + timer->interval_;
      if (next <= now) {
        // Skip the firings missed during a stall.
        auto missed = (now - timer->fireDate_) / timer->interval_;
        next = timer->fireDate_ + (missed + 1) * timer->interval_;
      }
      timer->fireDate_ = next;
    }
    // Called with no lock held, so the callback may add, remove or invalidate timers.
    if (callback && *callback) (*callback)(*timer);
  }
  // True when any timer was due, even if every one was skipped.
  return !due.empty();
}

bool RunLoop::runTasks(RunLoopMode mode) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (Matches(it->first, mode)) {
        // All matching tasks are taken in order at once; tasks posted while they run wait for the
        // next pass.
        ready.push_back(std::move(it->second));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& task : ready) task();
  return !ready.empty();
}

void RunLoop::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  cv_.notify_all();
}

void RunLoop::perform(std::function<void()> task, RunLoopMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.emplace_back(static_cast<uint8_t>(mode), std::move(task));
  wakePending_ = true;
  cv_.notify_all();
}

size_t RunLoop::discardTasks() {
  std::deque<std::pair<uint8_t, std::function<void()>>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The tasks are destroyed outside the lock when dropped leaves scope, after their count is
    // taken.
    dropped.swap(tasks_);
  }
  return dropped.size();
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, RunLoopMode mode) {
  if (!timer) return;
  {
    std::lock_guard<std::mutex> lock(timer->mutex_);
    if (!timer->valid_) return;
    auto current = timer->loop_.lock();
    // A timer scheduled on another loop is refused; adding again to this loop only ORs in the
    // mode.
    if (timer->scheduled_ && current.get() != this) {
      Log(LogLevel::kWarning, "timer already belongs to another run loop");
      return;
    }
    timer->loop_ = weak_from_this();
    timer->scheduled_ = true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const TimerEntry& e) { return e.timer == timer; });
  if (it != timers_.end()) {
    it->modes |= static_cast<uint8_t>(mode);
  } else {
    timers_.push_back({timer, static_cast<uint8_t>(mode)});
  }
  wakePending_ = true;
  cv_.notify_all();
}

void RunLoop::removeTimer(const std::shared_ptr<Timer>& timer, RunLoopMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->timer != timer) continue;
    it->modes &= static_cast<uint8_t>(~static_cast<uint8_t>(mode));
    // A timer left in no mode loses its entry but stays valid.
    if (it->modes == 0) timers_.erase(it);
    break;
  }
}

void RunLoop::dropTimer(const Timer* timer) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(timers_, [timer](const TimerEntry& e) { return e.timer.get() == timer; });
}

void RunLoop::wakeUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  wakePending_ = true;
  cv_.notify_all();
}

std::shared_ptr<FrameSource> FrameSource::Create(Callback callback) {
  return std::make_shared<FrameSource>(std::move(callback));
}

FrameSource::FrameSource(Callback callback)
    : callback_(std::make_shared<Callback>(std::move(callback))) {}

void FrameSource::addToRunLoop(const std::shared_ptr<RunLoop>& loop, RunLoopMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!valid_ || !loop) return;
  // Moving to another loop drops the modes held on the old one.
  if (loop_.lock() != loop) modes_ = 0;
  loop_ = loop;
  modes_ |= static_cast<uint8_t>(mode);
  restartLocked();
}

void FrameSource::removeFromRunLoop(const std::shared_ptr<RunLoop>& loop, RunLoopMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (loop_.lock() != loop) return;
  modes_ &= static_cast<uint8_t>(~static_cast<uint8_t>(mode));
  if (modes_ == 0) loop_.reset();
  restartLocked();
}

void FrameSource::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (paused_ == paused) return;
  paused_ = paused;
  restartLocked();
}

bool FrameSource::isPaused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paused_;
}

void FrameSource::invalidate() {
  std::shared_ptr<Timer> timer;
  std::shared_ptr<Callback> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    valid_ = false;
    timer = std::move(timer_);
    callback = std::move(callback_);
  }
  if (timer) timer->invalidate();
}

bool FrameSource::isValid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return valid_;
}

double FrameSource::timestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timestamp_;
}

double FrameSource::duration() const { return DurationToSeconds(kFrameInterval); }

// One timer carries every mode of the one run loop; any change makes a new
// timer so a paused or detached source holds nothing on the loop.
void FrameSource::restartLocked() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  auto loop = loop_.lock();
  if (!valid_ || paused_ || !loop || modes_ == 0) return;
  // The timer captures a weak pointer, so the loop's hold on the timer never keeps the source
  // alive.
  std::weak_ptr<FrameSource> weak = weak_from_this();
  timer_ = Timer::Create(kFrameInterval, true, [weak](Timer& t) {
    if (auto self = weak.lock()) self->tick(t);
  });
  // addTimer takes one mode, so each of the source's mode bits is added separately to the same
  // timer.
  for (uint8_t m : {uint8_t{1}, uint8_t{2}}) {
    if (modes_ & m) loop->addTimer(timer_, static_cast<RunLoopMode>(m));
  }
}

void FrameSource::tick(Timer& timer) {
  std::shared_ptr<Callback> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Firings of a timer already replaced by restartLocked are ignored.
    if (!valid_ || timer_.get() != &timer) return;
    timestamp_ = DurationToSeconds(Now().time_since_epoch());
    callback = callback_;
  }
  if (callback && *callback) (*callback)(*this);
}

}  // namespace foundation
