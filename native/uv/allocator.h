#pragma once

#include <uv.h>

#include <cstddef>
#include <sys/types.h>

namespace corvane::uv {

// Size of every receive buffer and the length offered to libuv for every read.
constexpr size_t kReceiveBufferSize = 32768;
// A pooled send block: 4-byte size prefix, then the payload area.
constexpr size_t kSendBlockSize = 4096;
constexpr size_t kSendBlockPrefix = 4;
constexpr size_t kSendBlockPayload = kSendBlockSize - kSendBlockPrefix;
// Free receive buffers kept for reuse; more are freed on release. As many as
// a socket client lets wait for its worker loop, so a backlog under load
// takes them from the list instead of the heap every time it passes the mark
// (the receive path allocates nothing once warm). A kept buffer costs its
// pages only as far as a datagram wrote into it, about a page for media, so
// the list holds about 2 MiB after the largest stall, not 16.
constexpr size_t kReceivePoolHighWater = 512;
// Room for one libuv UDP send request, whatever this libuv's layout is.
constexpr size_t kSendRequestBlockSize = sizeof(uv_udp_send_t);
static_assert(kSendRequestBlockSize >= sizeof(uv_udp_send_t));

// Hands out a send request whose `data` is a send block able to hold `len`
// payload bytes; `buffer` (which comes in empty) gets the payload area and its
// capacity. Any thread.
uv_udp_send_t* AllocRequest(uv_buf_t* buffer, size_t len);
// Gives a request and its block back; the uv_udp_send completion callback.
// A null request is ignored. Any thread.
void FreeSendRequest(uv_udp_send_t* request, int status);
// The allocation callback for uv_udp_recv_start: always a pooled buffer of
// kReceiveBufferSize bytes, whatever libuv suggests.
void AllocReceiveBuffer(uv_handle_t* handle, size_t suggestedSize, uv_buf_t* buffer);
// Gives a receive buffer back; null is ignored. Only ReceiveBuffer calls it.
void FreeReceiveBuffer(char* data);
// Fills the free receive list up to `count` buffers (at most
// kReceivePoolHighWater). Any thread.
void ReserveReceiveBuffers(size_t count);

// Pool occupancy, for tests and benchmarks: free blocks per list, blocks
// handed out and not yet returned, and blocks allocated since the start.
struct BufferPoolCounts {
  size_t requests;
  size_t sendBlocks;
  size_t receiveBuffers;
  size_t requestsOut;
  size_t sendBlocksOut;
  size_t receiveBuffersOut;
  size_t allocations;
};
BufferPoolCounts GetBufferPoolCounts();

// Owns one pooled receive buffer while the datagram travels from the network
// thread to the worker loop; returns it to the pool exactly once.
class ReceiveBuffer {
 public:
  ReceiveBuffer(const uv_buf_t* buffer, ssize_t nread);
  ReceiveBuffer(ReceiveBuffer&& other) noexcept;
  ~ReceiveBuffer();

  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(ReceiveBuffer&&) = delete;

  char* Data() const { return data_; }
  size_t UsedLength() const { return usedLength_; }
  size_t Capacity() const { return capacity_; }
  void SetUsedLength(size_t usedLength);

 private:
  char* data_;
  size_t usedLength_;
  size_t capacity_;
};

}  // namespace corvane::uv
