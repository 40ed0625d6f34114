/*
 * Adapts a foundation::FrameSource into the default FrameClock and uses any factory-made clock to
 * tick frame observers on one run loop. The driver creates its clock paused, attaches it in the
 * common modes, and unpauses it only while at least one observer reports not paused. Each tick
 * passes the clock's timestamp and duration to the active observers, then rechecks whether the
 * clock should stay running. invalidate first cuts off the tick callback through a weak flag, then
 * drops the clock and all observers.
 */
#include "platform/bridge/frame_driver.h"

#include <algorithm>

namespace bridge {
namespace {

class SourceClock : public FrameClock {
 public:
  explicit SourceClock(std::function<void(FrameClock&)> tick) {
    // The callback hands this wrapper, not the raw source, to tick, so observers of the FrameClock
    // interface never see the FrameSource.
    source_ = foundation::FrameSource::Create([this, tick = std::move(tick)](foundation::FrameSource&) {
      tick(*this);
    });
  }
  ~SourceClock() override { source_->invalidate(); }
  void addToRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                    foundation::RunLoopMode mode) override {
    source_->addToRunLoop(loop, mode);
  }
  void removeFromRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                         foundation::RunLoopMode mode) override {
    source_->removeFromRunLoop(loop, mode);
  }
  void setPaused(bool paused) override { source_->setPaused(paused); }
  bool isPaused() const override { return source_->isPaused(); }
  void invalidate() override { source_->invalidate(); }
  double timestamp() const override { return source_->timestamp(); }
  double duration() const override { return source_->duration(); }

 private:
  std::shared_ptr<foundation::FrameSource> source_;
};

}  // namespace

FrameClockFactory DefaultFrameClockFactory() {
  return [](std::function<void(FrameClock&)> tick) {
    return std::make_shared<SourceClock>(std::move(tick));
  };
}

FrameUpdateDriver::FrameUpdateDriver(std::shared_ptr<foundation::RunLoop> loop,
                                     const FrameClockFactory& factory)
    : loop_(std::move(loop)), alive_(std::make_shared<bool>(true)) {
  // The tick holds only a weak copy of alive_, so once invalidate resets the flag, a clock that
  // still calls back skips tick instead of reaching a driver that may be gone.
  std::weak_ptr<bool> alive = alive_;
  clock_ = (factory ? factory : DefaultFrameClockFactory())([this, alive](FrameClock& c) {
    if (alive.lock()) tick(c);
  });
  // Starts paused because no observer exists yet; observerPauseChanged unpauses it when the first
  // active observer arrives.
  clock_->setPaused(true);
  clock_->addToRunLoop(loop_, foundation::RunLoopMode::kCommon);
}

FrameUpdateDriver::~FrameUpdateDriver() { invalidate(); }

void FrameUpdateDriver::addObserver(std::shared_ptr<FrameObserver> observer) {
  observers_.push_back(std::move(observer));
  observerPauseChanged();
}

void FrameUpdateDriver::removeObserver(const std::shared_ptr<FrameObserver>& observer) {
  std::erase(observers_, observer);
  observerPauseChanged();
}

void FrameUpdateDriver::observerPauseChanged() {
  // After invalidate the clock is null, so later pause changes do nothing.
  if (!clock_) return;
  bool anyActive = std::any_of(observers_.begin(), observers_.end(),
                               [](const auto& o) { return !o->paused(); });
  // Switches only on a mismatch: paused with an active observer leads to setPaused(false); running
  // with none active leads to setPaused(true); otherwise the clock is left alone.
  if (clock_->isPaused() == anyActive) clock_->setPaused(!anyActive);
}

void FrameUpdateDriver::invalidate() {
  alive_.reset();
  if (clock_) clock_->invalidate();
  clock_.reset();
  observers_.clear();
}

void FrameUpdateDriver::tick(FrameClock& clock) {
  FrameUpdate update{clock.timestamp(), clock.duration()};
  // Copy: an observer may add or remove observers from its update.
  auto observers = observers_;
  for (const auto& o : observers) {
    if (!o->paused()) o->didUpdateFrame(update);
  }
  // Observers may pause or unpause themselves inside didUpdateFrame, so the pause state is
  // rechecked after every tick.
  observerPauseChanged();
}

}  // namespace bridge
