#include "native/uv/task.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace corvane::task_blocks {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

constexpr std::array<std::size_t, 3> kBlockSizes = {64, 128, 256};
// Free blocks kept per size; more are given back to the heap, so a burst does
// not stay allocated for the life of the process.
constexpr std::size_t kMaxFreeBlocks = 1024;

struct Lists {
  std::mutex mutex;
  std::array<std::vector<void*>, kBlockSizes.size()> free;
  std::size_t outstanding = 0;
};

// Never destroyed: tasks may be freed by threads that outlive statics.
Lists& GetLists() {
  static Lists* lists = new Lists;
  return *lists;
}

// The size class of a block, or kBlockSizes.size() for the heap.
std::size_t ClassOf(std::size_t size) {
  std::size_t index = 0;
  while (index < kBlockSizes.size() && kBlockSizes[index] < size) ++index;
  return kPooled ? index : kBlockSizes.size();
}

}  // namespace

void* Allocate(std::size_t size) {
  std::size_t index = ClassOf(size);
  Lists& lists = GetLists();
  {
    std::lock_guard<std::mutex> lock(lists.mutex);
    ++lists.outstanding;
    if (index < kBlockSizes.size() && !lists.free[index].empty()) {
      void* block = lists.free[index].back();
      lists.free[index].pop_back();
      return block;
    }
  }
  return ::operator new(index < kBlockSizes.size() ? kBlockSizes[index] : size);
}

void Free(void* block, std::size_t size) {
  if (!block) return;
  std::size_t index = ClassOf(size);
  Lists& lists = GetLists();
  {
    std::lock_guard<std::mutex> lock(lists.mutex);
    --lists.outstanding;
    if (index < kBlockSizes.size() && lists.free[index].size() < kMaxFreeBlocks) {
      // Reserved up front, so keeping a block never allocates.
      if (lists.free[index].capacity() == 0) lists.free[index].reserve(kMaxFreeBlocks);
      lists.free[index].push_back(block);
      return;
    }
  }
  ::operator delete(block);
}

void Reserve(std::size_t count) {
  if (!kPooled) return;
  Lists& lists = GetLists();
  std::lock_guard<std::mutex> lock(lists.mutex);
  for (std::size_t index = 0; index < kBlockSizes.size(); ++index) {
    std::vector<void*>& free = lists.free[index];
    if (free.capacity() == 0) free.reserve(kMaxFreeBlocks);
    while (free.size() < std::min(count, kMaxFreeBlocks)) free.push_back(::operator new(kBlockSizes[index]));
  }
}

std::size_t Outstanding() {
  Lists& lists = GetLists();
  std::lock_guard<std::mutex> lock(lists.mutex);
  return lists.outstanding;
}

}  // namespace corvane::task_blocks
