#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/bridge/frame_driver.h"
#include "platform/foundation/run_loop.h"

namespace cvn {

// The script thread's frame clock: a display link (a foundation::FrameSource)
// while the application is in the foreground, a repeating 1.0 s timer while
// it is in the background, so frame observers keep being served once per
// second. Switches follow the lifecycle notifications of the default centre.
//
// Threads: the driver (addToRunLoop, setPaused, invalidate, ticks) runs on
// the script thread, the two switches on the main thread; all state sits
// behind mutex_, and the target is called outside it.
class CVNDisplayLink : public bridge::FrameClock,
                       public std::enable_shared_from_this<CVNDisplayLink> {
 public:
  using Target = std::function<void(bridge::FrameClock&)>;
  static constexpr foundation::Duration kBackgroundInterval = std::chrono::seconds(1);

  static std::shared_ptr<CVNDisplayLink> displayLinkWithTarget(Target target);
  // What the script runtime's options take.
  static bridge::FrameClockFactory Factory();

  ~CVNDisplayLink() override;

  void addToRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                    foundation::RunLoopMode mode) override;
  void removeFromRunLoop(const std::shared_ptr<foundation::RunLoop>& loop,
                         foundation::RunLoopMode mode) override;
  void setPaused(bool paused) override;
  bool isPaused() const override;
  // Nothing ticks afterwards, later notifications are ignored and the target
  // is released.
  void invalidate() override;
  // 0.0 in background mode.
  double timestamp() const override;
  double duration() const override;

  // Stored only; nothing applies it.
  int64_t frameInterval() const;
  void setFrameInterval(int64_t frameInterval);
  bool resourcesLoaded() const;
  // Whether a timer object exists (background mode).
  bool inBackgroundMode() const;

  // On the lifecycle notifications (main thread).
  void switchToTimer();
  void switchToDisplayLink();

  explicit CVNDisplayLink(Target target);

 private:
  // Removes the notification observers when the clock goes.
  class ObserverToken {
   public:
    ObserverToken() = default;
    explicit ObserverToken(const void* owner) : owner_(owner) {}
    ~ObserverToken();
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;

   private:
    const void* owner_ = nullptr;
  };

  void initWithTarget();
  void setPausedLocked(bool paused);
  void maybeResetTimerLocked();
  void timerLoop();
  void displayLinkTick();

  mutable std::mutex mutex_;
  bool paused_ = false;
  bool resourcesLoaded_ = false;
  int64_t frameInterval_ = 1;
  std::shared_ptr<foundation::RunLoop> runloop_;
  foundation::RunLoopMode mode_ = foundation::RunLoopMode::kDefault;
  Target target_;
  std::shared_ptr<foundation::Timer> timer_;  // present: background mode
  std::shared_ptr<foundation::FrameSource> displayLink_;
  // Last member: observers leave before anything else goes.
  std::unique_ptr<ObserverToken> observers_;
};

}  // namespace cvn
