#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/main_thread.h"
#include "platform/ui/reusable_view.h"

namespace ui {

// Classes registered per reuse identifier and the views of each waiting to
// be used again. Main thread only (the views are).
template <class T>
class ReusePool {
 public:
  using Factory = std::function<std::shared_ptr<T>()>;

  // A new registration replaces the old one; the views waiting under the
  // identifier are dropped.
  void registerClass(const std::string& identifier, Factory factory) {
    factories_[identifier] = std::move(factory);
    free_.erase(identifier);
  }
  bool isRegistered(const std::string& identifier) const { return factories_.count(identifier) != 0; }

  // A waiting view (prepared for reuse) or a new one; null for an
  // identifier nobody registered.
  std::shared_ptr<T> dequeue(const std::string& identifier) {
    auto f = factories_.find(identifier);
    if (f == factories_.end()) return nullptr;
    auto& waiting = free_[identifier];
    if (!waiting.empty()) {
      std::shared_ptr<T> view = std::move(waiting.back());
      waiting.pop_back();
      view->prepareForReuse();
      return view;
    }
    std::shared_ptr<T> view = f->second ? f->second() : nullptr;
    if (!view) return nullptr;
    view->setReuseIdentifier(identifier);
    ++created_;
    return view;
  }

  // Takes a view off the screen into the pool of its identifier (views
  // made elsewhere, without one, are just let go).
  void enqueue(std::shared_ptr<T> view) {
    if (!view) return;
    view->removeFromSuperview();
    if (view->reuseIdentifier().empty() || !isRegistered(view->reuseIdentifier())) return;
    free_[view->reuseIdentifier()].push_back(std::move(view));
  }

  size_t waitingCount() const {
    size_t n = 0;
    for (const auto& [id, list] : free_) n += list.size();
    return n;
  }
  // Views the factories made, ever.
  size_t createdCount() const { return created_; }

 private:
  std::map<std::string, Factory> factories_;
  std::map<std::string, std::vector<std::shared_ptr<T>>> free_;
  size_t created_ = 0;
};

}  // namespace ui
