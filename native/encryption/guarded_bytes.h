#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane {

// Secret bytes (keys) in libsodium's guarded memory: marked MADV_DONTDUMP
// so no core dump holds them, locked out of swap where the limit allows,
// fenced by guard pages, and wiped when freed. Fixed size; copies allocate
// their own guarded block.
class GuardedBytes {
 public:
  // `size` zero bytes.
  explicit GuardedBytes(size_t size);
  explicit GuardedBytes(std::span<const uint8_t> bytes);
  GuardedBytes(const GuardedBytes& other);
  GuardedBytes& operator=(const GuardedBytes& other);
  GuardedBytes(GuardedBytes&& other) noexcept;
  GuardedBytes& operator=(GuardedBytes&& other) noexcept;
  ~GuardedBytes();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  void Free();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace corvane
