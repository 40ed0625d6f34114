/*
 * Pools libuv UDP send requests, fixed-size send blocks and receive buffers behind one mutex.
 * AllocRequest pairs a request with a block and writes the block's size as an int32 at its start,
 * ahead of the payload handed to libuv. FreeSendRequest reads that size back to decide whether the
 * block returns to its list or is freed. Receive buffers are handed out by AllocReceiveBuffer and
 * come back through FreeReceiveBuffer, usually from the ReceiveBuffer destructor. Counters of what
 * is out and of every malloc feed GetBufferPoolCounts.
 */
#include "native/uv/allocator.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "native/core/check.h"

namespace corvane::uv {
namespace {

// One process-wide set of free lists; stacks, most recently released first.
// Lists grow to the working set; only the receive list is trimmed, at the
// most datagrams a socket client lets wait (its buffers are large).
struct BufferPool {
  std::vector<uv_udp_send_t*> requests;
  std::vector<char*> sendBlocks;
  std::vector<char*> receiveBuffers;
  // Items handed out and not yet returned; each release decrements its counter.
  size_t requestsOut = 0;
  size_t sendBlocksOut = 0;
  size_t receiveBuffersOut = 0;
  // Every malloc made for the pool, including oversize send blocks that are never pooled.
  size_t allocations = 0;
  std::mutex mutex;
};

// Never destroyed: blocks may be released by threads that outlive statics.
BufferPool& Pool() {
  // A function-local static is initialised once even under concurrent first calls.
  static BufferPool* pool = [] {
    auto* made = new BufferPool;
    // Keeping a buffer never grows the list.
    made->receiveBuffers.reserve(kReceivePoolHighWater);
    return made;
  }();
  return *pool;
}

void* AllocOrDie(size_t size) {
  void* block = std::malloc(size);
  CORVANE_CHECK(block && "buffer pool: out of memory");
  return block;
}

// Called with the pool's mutex held.
template <typename T>
T Take(BufferPool& pool, std::vector<T>& list, size_t size) {
  // An empty list falls back to malloc and counts it; otherwise the most recently freed block is
  // reused.
  if (list.empty()) {
    ++pool.allocations;
    return static_cast<T>(AllocOrDie(size));
  }
  T block = list.back();
  list.pop_back();
  return block;
}

int32_t ReadPrefix(const char* block) {
  int32_t size;
  std::memcpy(&size, block, sizeof(size));
  return size;
}

}  // namespace

uv_udp_send_t* AllocRequest(uv_buf_t* buffer, size_t len) {
  CORVANE_CHECK(buffer);
  BufferPool& pool = Pool();
  uv_udp_send_t* request;
  char* block;
  size_t blockSize;
  // Payloads that fit use a pooled block. Larger ones get an exact-size block that is freed on
  // release instead of pooled.
  if (len <= kSendBlockPayload) {
    blockSize = kSendBlockSize;
    std::lock_guard<std::mutex> lock(pool.mutex);
    request = Take(pool, pool.requests, kSendRequestBlockSize);
    block = Take(pool, pool.sendBlocks, kSendBlockSize);
    ++pool.requestsOut;
    ++pool.sendBlocksOut;
  } else {
    // Keeps blockSize within int32 so the size prefix can hold it.
    CORVANE_CHECK(len <= INT32_MAX - kSendBlockPrefix);
    blockSize = len + kSendBlockPrefix;
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      request = Take(pool, pool.requests, kSendRequestBlockSize);
      ++pool.requestsOut;
      ++pool.allocations;  // the plain block below
    }
    block = static_cast<char*>(AllocOrDie(blockSize));
  }
  int32_t prefix = static_cast<int32_t>(blockSize);
  std::memcpy(block, &prefix, sizeof(prefix));
  request->data = block;
  *buffer = uv_buf_init(block + kSendBlockPrefix, static_cast<unsigned>(blockSize - kSendBlockPrefix));
  return request;
}

void FreeSendRequest(uv_udp_send_t* request, int /*status*/) {
  if (!request) {
    return;
  }
  BufferPool& pool = Pool();
  char* block = static_cast<char*>(request->data);
  request->data = nullptr;
  // A block goes back to the list only if its prefix equals kSendBlockSize; the request itself is
  // always pooled.
  bool pooled = block && ReadPrefix(block) == static_cast<int32_t>(kSendBlockSize);
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pooled) {
      pool.sendBlocks.push_back(block);
      --pool.sendBlocksOut;
    }
    pool.requests.push_back(request);
    --pool.requestsOut;
  }
  // A block that is not pooled is freed after the lock is released.
  if (block && !pooled) {
    std::free(block);
  }
}

void AllocReceiveBuffer(uv_handle_t* /*handle*/, size_t /*suggestedSize*/, uv_buf_t* buffer) {
  BufferPool& pool = Pool();
  char* data;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    // suggestedSize is ignored: every receive buffer is kReceiveBufferSize, which ReceiveBuffer
    // checks.
    data = Take(pool, pool.receiveBuffers, kReceiveBufferSize);
    ++pool.receiveBuffersOut;
  }
  *buffer = uv_buf_init(data, kReceiveBufferSize);
}

void FreeReceiveBuffer(char* data) {
  if (!data) {
    return;
  }
  BufferPool& pool = Pool();
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    --pool.receiveBuffersOut;
    // At the high-water mark the buffer is freed. Because the list was reserved to that size,
    // push_back never reallocates.
    if (pool.receiveBuffers.size() < kReceivePoolHighWater) {
      pool.receiveBuffers.push_back(data);
      return;
    }
  }
  std::free(data);
}

void ReserveReceiveBuffers(size_t count) {
  BufferPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  // Tops the list up to count, but never past the high-water mark.
  while (pool.receiveBuffers.size() < std::min(count, kReceivePoolHighWater)) {
    ++pool.allocations;
    pool.receiveBuffers.push_back(static_cast<char*>(AllocOrDie(kReceiveBufferSize)));
  }
}

BufferPoolCounts GetBufferPoolCounts() {
  BufferPool& pool = Pool();
  std::lock_guard<std::mutex> lock(pool.mutex);
  return {pool.requests.size(), pool.sendBlocks.size(), pool.receiveBuffers.size(),
          pool.requestsOut,     pool.sendBlocksOut,     pool.receiveBuffersOut,
          pool.allocations};
}

ReceiveBuffer::ReceiveBuffer(const uv_buf_t* buffer, ssize_t nread) {
  CORVANE_CHECK(buffer);
  // A null base passes with any length. Otherwise the length must equal the pool size, so only
  // pool-sized buffers are returned to the pool.
  CORVANE_CHECK((!buffer->base || buffer->len == kReceiveBufferSize) &&
                "buffer length doesn't match buffer size. is this buffer pooled?");
  data_ = buffer->base;
  // Zero and negative nread give a used length of 0, but the buffer is still owned and returned.
  usedLength_ = nread > 0 ? static_cast<size_t>(nread) : 0;
  capacity_ = buffer->len;
}

ReceiveBuffer::ReceiveBuffer(ReceiveBuffer&& other) noexcept
    : data_(other.data_), usedLength_(other.usedLength_), capacity_(other.capacity_) {
  // Clearing the source's pointer keeps its destructor from returning the same buffer a second
  // time.
  other.data_ = nullptr;
  other.usedLength_ = 0;
  other.capacity_ = 0;
}

ReceiveBuffer::~ReceiveBuffer() {
  if (data_) {
    FreeReceiveBuffer(data_);
    data_ = nullptr;
  }
}

void ReceiveBuffer::SetUsedLength(size_t usedLength) {
  CORVANE_CHECK(usedLength <= capacity_);
  usedLength_ = usedLength;
}

}  // namespace corvane::uv
