#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace foundation {

struct Notification {
  std::string name;
  Value object;
  Value userInfo;
};

// Application lifecycle notifications (posted on the main thread).
inline constexpr std::string_view kApplicationDidFinishLaunching = "ApplicationDidFinishLaunching";
inline constexpr std::string_view kApplicationDidBecomeActive = "ApplicationDidBecomeActive";
inline constexpr std::string_view kApplicationWillResignActive = "ApplicationWillResignActive";
inline constexpr std::string_view kApplicationDidEnterBackground = "ApplicationDidEnterBackground";
inline constexpr std::string_view kApplicationWillEnterForeground = "ApplicationWillEnterForeground";
inline constexpr std::string_view kApplicationWillTerminate = "ApplicationWillTerminate";

// Observers are keyed by an owner pointer (usually `this`) so an owner can
// leave every name at once. Posting delivers synchronously on the posting
// thread, in registration order, outside the centre's lock. Once
// removeObserver returns, the handler is not running on another thread and
// never runs again, so the owner may be destroyed; a handler may remove
// itself or others while being delivered.
class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  static NotificationCenter& Default();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // An empty name observes every notification.
  void addObserver(const void* owner, std::string_view name, Handler handler);
  void removeObserver(const void* owner);
  void removeObserver(const void* owner, std::string_view name);
  void post(std::string_view name, Value object = {}, Value userInfo = {});

 private:
  struct Entry {
    const void* owner;
    std::string name;
    Handler handler;
    std::atomic<bool> removed{false};
    int running = 0;  // guarded by mutex_
  };

  void removeMatching(const void* owner, const std::string_view* name);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// The observations of one owner, ended when this dies (or on reset): an
// owner that keeps one as its last member cannot be called once it is
// being destroyed. Move-only.
class ScopedObservations {
 public:
  ScopedObservations() = default;
  ScopedObservations(NotificationCenter& center, const void* owner) : center_(&center), owner_(owner) {}
  ScopedObservations(ScopedObservations&& other) noexcept { *this = std::move(other); }
  ScopedObservations& operator=(ScopedObservations&& other) noexcept {
    if (this != &other) {
      reset();
      center_ = std::exchange(other.center_, nullptr);
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  ~ScopedObservations() { reset(); }

  // Observes `name` on the centre, for the owner.
  void add(std::string_view name, NotificationCenter::Handler handler) {
    if (center_) center_->addObserver(owner_, name, std::move(handler));
  }
  void reset() {
    if (center_) center_->removeObserver(owner_);
    center_ = nullptr;
    owner_ = nullptr;
  }

 private:
  NotificationCenter* center_ = nullptr;
  const void* owner_ = nullptr;
};

}  // namespace foundation
