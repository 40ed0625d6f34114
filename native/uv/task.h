#pragma once

#include <cstddef>
#include <memory>
#include <new>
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

namespace task_blocks {

// Small tasks come from process-wide free lists of fixed-size blocks, so a
// steady stream of posts (a task per packet sent or received) allocates
// nothing once the lists hold the working set. Larger tasks, and every task
// under AddressSanitizer (which then sees each use after free), use the heap.
// Any thread.
void* Allocate(std::size_t size);
void Free(void* block, std::size_t size);

// Fills every free list up to `count` blocks (at most what a list keeps), for
// an owner that knows how many small tasks it may have waiting at once: their
// first burst then takes nothing from the heap. Any thread.
void Reserve(std::size_t count);

// Blocks handed out by Allocate, for tests and benchmarks.
std::size_t Outstanding();

}  // namespace task_blocks

// Owns one callable; a template over its type so move-only captures work.
template <typename Closure>
class ClosureTask final : public Task {
 public:
  explicit ClosureTask(Closure&& closure) : closure_(std::move(closure)) {}
  void Run() override { closure_(); }

  static void* operator new(std::size_t size) {
    if constexpr (alignof(ClosureTask) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return task_blocks::Allocate(size);
    } else {
      return ::operator new(size, std::align_val_t(alignof(ClosureTask)));
    }
  }
  static void operator delete(void* block, std::size_t size) {
    if constexpr (alignof(ClosureTask) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      task_blocks::Free(block, size);
    } else {
      ::operator delete(block, std::align_val_t(alignof(ClosureTask)));
    }
  }

 private:
  Closure closure_;
};

template <typename Closure>
std::unique_ptr<Task> MakeClosureTask(Closure&& closure) {
  return std::make_unique<ClosureTask<std::decay_t<Closure>>>(
      std::forward<Closure>(closure));
}

}  // namespace corvane
