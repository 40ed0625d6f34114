/*
 * Checks the buffer pool behind UDP sends and receives. AllocRequest hands out a send request
 * whose data block starts with its total size as a 4-byte int32, followed by the payload.
 * FreeSendRequest returns pooled blocks and requests for reuse, while ReceiveBuffer owns a pooled
 * receive buffer until destroyed. GetBufferPoolCounts exposes the free and outstanding counts
 * compared before and after each step.
 */
#include "native/uv/allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::uv {
namespace {

// Reads the size stored at the front of a send block; memcpy avoids an unaligned int read.
int32_t Prefix(uv_udp_send_t* request) {
  int32_t size;
  std::memcpy(&size, request->data, sizeof(size));
  return size;
}

TEST(BufferPoolTest, PooledAndPlainSendBlocks) {
  uv_buf_t buffer = uv_buf_init(nullptr, 0);
  uv_udp_send_t* pooled = AllocRequest(&buffer, 4092);
  EXPECT_EQ(buffer.len, 4092u);
  EXPECT_EQ(buffer.base, static_cast<char*>(pooled->data) + 4);
  // Payload 4092 plus the 4-byte prefix gives 4096, a full pooled block.
  EXPECT_EQ(Prefix(pooled), 4096);
  std::memset(buffer.base, 0xAB, buffer.len);
  char* pooledBlock = static_cast<char*>(pooled->data);
  FreeSendRequest(pooled, 0);

  // The released request and its block come back first.
  buffer = uv_buf_init(nullptr, 0);
  uv_udp_send_t* again = AllocRequest(&buffer, 12);
  EXPECT_EQ(again, pooled);
  EXPECT_EQ(again->data, pooledBlock);
  // The length is the block's whole payload capacity, not the 12 bytes asked for.
  EXPECT_EQ(buffer.len, 4092u);

  // One byte more than a pooled block holds: a plain allocation, freed on
  // release (AddressSanitizer's leak check sees it otherwise).
  uv_buf_t big = uv_buf_init(nullptr, 0);
  uv_udp_send_t* plain = AllocRequest(&big, 4093);
  EXPECT_EQ(big.len, 4093u);
  // 4093 plus 4 is 4097, one past the pooled size, so this block is allocated on its own.
  EXPECT_EQ(Prefix(plain), 4097);
  std::memset(big.base, 0xCD, big.len);
  size_t blocksBefore = GetBufferPoolCounts().sendBlocks;
  FreeSendRequest(plain, 0);
  // A plain block is freed rather than kept, so only releasing the pooled one adds to the block
  // count.
  EXPECT_EQ(GetBufferPoolCounts().sendBlocks, blocksBefore);
  FreeSendRequest(again, 0);
  EXPECT_EQ(GetBufferPoolCounts().sendBlocks, blocksBefore + 1);
}

TEST(BufferPoolTest, NullRequestsAndRequestsWithoutBlock) {
  // A null request is accepted and ignored.
  FreeSendRequest(nullptr, 0);
  uv_buf_t buffer = uv_buf_init(nullptr, 0);
  uv_udp_send_t* request = AllocRequest(&buffer, 10);
  char* block = static_cast<char*>(request->data);
  // The block is handed back by hand; the request alone goes to the pool.
  request->data = nullptr;
  BufferPoolCounts before = GetBufferPoolCounts();
  FreeSendRequest(request, 0);
  BufferPoolCounts after = GetBufferPoolCounts();
  EXPECT_EQ(after.requests, before.requests + 1);
  EXPECT_EQ(after.sendBlocks, before.sendBlocks);
  uv_udp_send_t carrier{};
  carrier.data = block;
  // The block needs a request to carry it back, since FreeSendRequest takes blocks only through a
  // request's data.
  uv_udp_send_t* owner = static_cast<uv_udp_send_t*>(std::malloc(sizeof(uv_udp_send_t)));
  owner->data = carrier.data;
  FreeSendRequest(owner, 0);  // the pool keeps both for good
}

TEST(ReceiveBufferTest, ReturnsItsBufferExactlyOnce) {
  uv_buf_t raw;
  AllocReceiveBuffer(nullptr, 64, &raw);
  // The suggested size is ignored: the buffer has kReceiveBufferSize bytes here and when 0 is
  // asked for below.
  EXPECT_EQ(raw.len, kReceiveBufferSize);
  size_t before = GetBufferPoolCounts().receiveBuffers;
  {
    // A negative read length counts as nothing used.
    ReceiveBuffer first(&raw, -1);
    EXPECT_EQ(first.UsedLength(), 0u);
    EXPECT_EQ(first.Capacity(), kReceiveBufferSize);
    ReceiveBuffer second(std::move(first));
    EXPECT_EQ(first.Data(), nullptr);
    EXPECT_EQ(first.Capacity(), 0u);
    second.SetUsedLength(kReceiveBufferSize);
  }
  // Moving leaves one owner, so the buffer returns to the pool once, not twice.
  EXPECT_EQ(GetBufferPoolCounts().receiveBuffers, before + 1);

  uv_buf_t empty = uv_buf_init(nullptr, 0);
  { ReceiveBuffer none(&empty, 0); }
  // A buffer with a null base returns nothing to the pool.
  EXPECT_EQ(GetBufferPoolCounts().receiveBuffers, before + 1);

  // A released buffer is handed out again.
  uv_buf_t reused;
  AllocReceiveBuffer(nullptr, 0, &reused);
  // The buffer just released is the first handed out again.
  EXPECT_EQ(reused.base, raw.base);
  ReceiveBuffer owner(&reused, 100);
  EXPECT_EQ(owner.UsedLength(), 100u);
}

// A burst may take many buffers; the free list keeps only its high-water mark.
TEST(ReceiveBufferTest, FreeListIsTrimmedAfterABurst) {
  const size_t burst = kReceivePoolHighWater + 40;
  size_t outBefore = GetBufferPoolCounts().receiveBuffersOut;
  {
    std::vector<ReceiveBuffer> held;
    held.reserve(burst);
    for (size_t i = 0; i < burst; ++i) {
      uv_buf_t raw;
      AllocReceiveBuffer(nullptr, 0, &raw);
      held.emplace_back(&raw, 1);
    }
    EXPECT_EQ(GetBufferPoolCounts().receiveBuffersOut, outBefore + burst);
  }
  BufferPoolCounts after = GetBufferPoolCounts();
  EXPECT_EQ(after.receiveBuffersOut, outBefore);
  // After all are released the free list holds exactly kReceivePoolHighWater; the 40 extra are not
  // kept.
  EXPECT_EQ(after.receiveBuffers, kReceivePoolHighWater);
}

TEST(ReceiveBufferDeathTest, ForeignBufferAndOverlongLength) {
  char foreign[16];
  uv_buf_t buffer = uv_buf_init(foreign, sizeof(foreign));
  // Memory not taken from the pool aborts at construction.
  EXPECT_DEATH(ReceiveBuffer(&buffer, 1), "is this buffer pooled");
  EXPECT_DEATH(
      {
        uv_buf_t raw;
        AllocReceiveBuffer(nullptr, 0, &raw);
        ReceiveBuffer owner(&raw, 1);
        owner.SetUsedLength(kReceiveBufferSize + 1);
      },
      "usedLength <= capacity_");
}

}  // namespace
}  // namespace corvane::uv
