/*
 * Implements GuardedBytes over libsodium's guarded allocator. A live object owns exactly one
 * sodium_malloc block; a moved-from object owns none, and Free releases whatever block is held.
 */
#include "native/encryption/guarded_bytes.h"

#include <sodium.h>

#include <cstring>
#include <new>
#include <utility>

namespace corvane {
namespace {

// Throws bad_alloc both when libsodium cannot initialise and when the allocation fails, so a
// constructor never yields an object without a block.
uint8_t* Allocate(size_t size) {
  if (sodium_init() < 0)
    throw std::bad_alloc();
  // sodium_malloc(0) still gives a guarded block, so every object owns one.
  auto* p = static_cast<uint8_t*>(sodium_malloc(size));
  if (p == nullptr)
    throw std::bad_alloc();
  // sodium_malloc does not return zeroed memory, so the size constructor's zero bytes come from
  // this call.
  sodium_memzero(p, size);
  return p;
}

}  // namespace

GuardedBytes::GuardedBytes(size_t size) : data_(Allocate(size)), size_(size) {}

GuardedBytes::GuardedBytes(std::span<const uint8_t> bytes) : GuardedBytes(bytes.size()) {
  // The copy is skipped for an empty span, whose data pointer may be null.
  if (!bytes.empty())
    std::memcpy(data_, bytes.data(), bytes.size());
}

GuardedBytes::GuardedBytes(const GuardedBytes& other) : GuardedBytes(other.bytes()) {}

GuardedBytes& GuardedBytes::operator=(const GuardedBytes& other) {
  if (this != &other) {
    // Copies into a temporary first: if that allocation throws, *this still holds its old block.
    GuardedBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

GuardedBytes::GuardedBytes(GuardedBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

GuardedBytes& GuardedBytes::operator=(GuardedBytes&& other) noexcept {
  if (this != &other) {
    // The current block is freed before the other's is taken; the source is left with no block and
    // size 0.
    Free();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

GuardedBytes::~GuardedBytes() {
  Free();
}

void GuardedBytes::Free() {
  // sodium_free wipes the block before unmapping it.
  if (data_ != nullptr)
    sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace corvane
