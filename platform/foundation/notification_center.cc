/*
 * Keeps observers as shared entries; post copies the matching ones under the lock, then calls each
 * outside it, counting the call in the entry's running field. Removal erases entries, flags them
 * removed and waits on idle_ until their running count drops to the deliveries the removing thread
 * is itself inside.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>

namespace foundation {
namespace {

// Entries whose handler the current thread is inside right now.
thread_local std::vector<const void*> tDelivering;

}  // namespace

NotificationCenter& NotificationCenter::Default() {
  static auto* center = new NotificationCenter();
  return *center;
}

void NotificationCenter::addObserver(const void* owner, std::string_view name, Handler handler) {
  auto entry = std::make_shared<Entry>();
  entry->owner = owner;
  entry->name = std::string(name);
  entry->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
}

void NotificationCenter::removeObserver(const void* owner) { removeMatching(owner, nullptr); }

void NotificationCenter::removeObserver(const void* owner, std::string_view name) {
  removeMatching(owner, &name);
}

void NotificationCenter::removeMatching(const void* owner, const std::string_view* name) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<Entry>> removed;
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    // An entry with an empty name is removed by name only when the given name is empty too.
    if (e->owner != owner || (name && e->name != *name)) return false;
    e->removed = true;
    removed.push_back(e);
    return true;
  });
  // Wait for deliveries on other threads; this thread's own (we may be inside
  // one of these handlers) cannot be waited for.
  for (const auto& e : removed) {
    // A reentrant post can nest the same entry on this stack, so own may exceed 1. When a handler
    // removes itself, running and own are both 1, so there is no wait.
    int own = static_cast<int>(std::count(tDelivering.begin(), tDelivering.end(), e.get()));
    idle_.wait(lock, [&] { return e->running <= own; });
  }
}

void NotificationCenter::post(std::string_view name, Value object, Value userInfo) {
  Notification n{std::string(name), std::move(object), std::move(userInfo)};
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      // Observers added during delivery miss this post.
      if (e->name.empty() || e->name == name) targets.push_back(e);
    }
  }
  for (const auto& e : targets) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked under the lock that removal also takes, so once removeMatching has erased an entry
      // no further call to it can start.
      if (e->removed) continue;
      ++e->running;
    }
    tDelivering.push_back(e.get());
    e->handler(n);
    tDelivering.pop_back();
    std::lock_guard<std::mutex> lock(mutex_);
    --e->running;
    idle_.notify_all();
  }
}

}  // namespace foundation
