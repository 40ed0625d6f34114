/*
 * A frame clock for the script runtime that switches between a frame source in the foreground and
 * a one-second repeating timer in the background. initWithTarget creates the frame source and
 * subscribes to the enter-background and enter-foreground notifications, which call switchToTimer
 * and switchToDisplayLink. The driver's run-loop, pause and invalidate calls act on whichever
 * source is current. The run loop, mode and pause state are remembered, so a switch can reschedule
 * the other source. Fields change only under mutex_, and ticks copy the target under the lock and
 * call it after the lock is released.
 */
#include "app/display_link.h"

#include "platform/foundation/notification_center.h"

namespace cvn {

using foundation::NotificationCenter;

// Removes every observer registered under the owner pointer; a default-constructed token removes
// nothing.
CVNDisplayLink::ObserverToken::~ObserverToken() {
  if (owner_) NotificationCenter::Default().removeObserver(owner_);
}

// Creation takes two steps because weak_from_this needs an existing shared owner; initWithTarget
// therefore runs after make_shared.
std::shared_ptr<CVNDisplayLink> CVNDisplayLink::displayLinkWithTarget(Target target) {
  auto link = std::make_shared<CVNDisplayLink>(std::move(target));
  link->initWithTarget();
  return link;
}

bridge::FrameClockFactory CVNDisplayLink::Factory() {
  // Each call makes a new clock whose target is the driver's tick.
  return [](std::function<void(bridge::FrameClock&)> tick) -> std::shared_ptr<bridge::FrameClock> {
    return displayLinkWithTarget(std::move(tick));
  };
}

CVNDisplayLink::CVNDisplayLink(Target target) : target_(std::move(target)) {}

// The token is reset explicitly before either source is invalidated.
CVNDisplayLink::~CVNDisplayLink() {
  observers_.reset();
  if (timer_) timer_->invalidate();
  if (displayLink_) displayLink_->invalidate();
}

// Callbacks hold the clock weakly: the driver owns it.
void CVNDisplayLink::initWithTarget() {
  std::weak_ptr<CVNDisplayLink> weak = weak_from_this();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    displayLink_ = foundation::FrameSource::Create([weak](foundation::FrameSource&) {
      if (auto self = weak.lock()) self->displayLinkTick();
    });
    // Marks the clock live; both switches and resourcesLoaded() read this flag.
    resourcesLoaded_ = true;
  }
  auto& center = NotificationCenter::Default();
  center.addObserver(this, foundation::kApplicationDidEnterBackground,
                     [weak](const foundation::Notification&) {
                       if (auto self = weak.lock()) self->switchToTimer();
                     });
  center.addObserver(this, foundation::kApplicationWillEnterForeground,
                     [weak](const foundation::Notification&) {
                       if (auto self = weak.lock()) self->switchToDisplayLink();
                     });
  // The token is made after both observers are added, and its destructor removes them by this
  // pointer.
  observers_ = std::make_unique<ObserverToken>(this);
}

void CVNDisplayLink::addToRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                                  foundation::RunLoopMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  runloop_ = loop;
  mode_ = mode;
  // In background mode, an invalidated timer (after a pause or removeFromRunLoop) is rebuilt and
  // scheduled on the new loop. A null loop is stored, but nothing is scheduled.
  if (timer_) {
    maybeResetTimerLocked();
    if (loop) loop->addTimer(timer_, mode);
  } else {
    displayLink_->addToRunLoop(loop, mode);
  }
}

void CVNDisplayLink::removeFromRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                                       foundation::RunLoopMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Forgets the loop, so later unpauses and switches schedule nothing.
  runloop_.reset();
  if (timer_) {
    // The timer object stays: the clock stays in background mode.
    timer_->invalidate();
  } else {
    displayLink_->removeFromRunLoop(loop, mode);
  }
}

void CVNDisplayLink::invalidate() {
  Target released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    resourcesLoaded_ = false;
    if (timer_) {
      timer_->invalidate();
    } else {
      displayLink_->invalidate();
    }
    // The moved target is destroyed when released leaves scope.
    released = std::move(target_);
    target_ = nullptr;
  }
  // The target may hold what owns this clock: let it go outside the lock.
}

void CVNDisplayLink::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(mutex_);
  setPausedLocked(paused);
}

// With a timer, pausing invalidates it, and unpausing rebuilds it and schedules it on the
// remembered loop if there is one. Without a timer, the frame source pauses itself.
void CVNDisplayLink::setPausedLocked(bool paused) {
  paused_ = paused;
  if (!timer_) {
    displayLink_->setPaused(paused);
  } else if (paused) {
    timer_->invalidate();
  } else {
    maybeResetTimerLocked();
    if (runloop_) runloop_->addTimer(timer_, mode_);
  }
}

bool CVNDisplayLink::isPaused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paused_;
}

double CVNDisplayLink::timestamp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_ ? 0.0 : displayLink_->timestamp();
}

double CVNDisplayLink::duration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_ ? 0.0 : displayLink_->duration();
}

int64_t CVNDisplayLink::frameInterval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frameInterval_;
}

void CVNDisplayLink::setFrameInterval(int64_t frameInterval) {
  std::lock_guard<std::mutex> lock(mutex_);
  frameInterval_ = frameInterval;
}

bool CVNDisplayLink::resourcesLoaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resourcesLoaded_;
}

bool CVNDisplayLink::inBackgroundMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timer_ != nullptr;
}

// A new timer is made unscheduled; only the callers add it to a run loop.
void CVNDisplayLink::maybeResetTimerLocked() {
  // A timer that is still valid is kept; only a missing or invalidated one is replaced.
  if (timer_ && timer_->isValid()) return;
  std::weak_ptr<CVNDisplayLink> weak = weak_from_this();
  timer_ = foundation::Timer::Create(kBackgroundInterval, /*repeats=*/true,
                                     [weak](foundation::Timer&) {
                                       if (auto self = weak.lock()) self->timerLoop();
                                     });
}

// Ignored after invalidate or when already in background mode. The stored pause state is reapplied
// to the new timer, then the frame source leaves the remembered loop and the timer is added to it.
void CVNDisplayLink::switchToTimer() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An invalidated clock has no driver left to serve.
  if (!resourcesLoaded_ || timer_) return;
  maybeResetTimerLocked();
  setPausedLocked(paused_);
  if (!runloop_) return;
  displayLink_->removeFromRunLoop(runloop_, mode_);
  runloop_->addTimer(timer_, mode_);
}

// Dropping the timer turns inBackgroundMode false. The pause state then goes back to the frame
// source, which rejoins the remembered loop.
void CVNDisplayLink::switchToDisplayLink() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!resourcesLoaded_ || !timer_) return;
  timer_->invalidate();
  timer_.reset();
  setPausedLocked(paused_);
  if (runloop_) displayLink_->addToRunLoop(runloop_, mode_);
}

// The target is copied under the lock and called outside it, so the target can call back into the
// clock without deadlock.
void CVNDisplayLink::timerLoop() {
  Target target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    target = target_;
  }
  if (target) target(*this);
}

void CVNDisplayLink::displayLinkTick() {
  Target target;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timer_) return;  // a tick already on its way when the switch came
    target = target_;
  }
  if (target) target(*this);
}

}  // namespace cvn
