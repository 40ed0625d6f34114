#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace corvane {

// Base of everything posted to a loop. Owned through std::unique_ptr and
// destroyed on the thread that ran or discarded it.
class Task {
 public:
  virtual ~Task() = default;
  virtual void Run() = 0;
};

// Owns one callable; a template over its type so move-only captures work.
template <typename Closure>
class ClosureTask final : public Task {
 public:
  explicit ClosureTask(Closure&& closure) : closure_(std::move(closure)) {}
  void Run() override { closure_(); }

 private:
  Closure closure_;
};

template <typename Closure>
std::unique_ptr<Task> MakeClosureTask(Closure&& closure) {
  return std::make_unique<ClosureTask<std::decay_t<Closure>>>(
      std::forward<Closure>(closure));
}

}  // namespace corvane
