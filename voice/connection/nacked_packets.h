#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::media {

// The video sequence numbers a remote user's receive stream has asked for
// again (negative acknowledgements it sent). WebRTC does not time a frame
// by a packet it asked for, so the receive guard must know which those are.
//
// Threads: written by the transport on whatever thread WebRTC sends RTCP
// from, read by the guard on the worker loop; one bit per number, atomic.
class NackedPackets {
 public:
  // Notes each number that `rtcp`'s generic NACKs ask of `mediaSsrc`.
  void Record(const uint8_t* rtcp, size_t length, uint32_t mediaSsrc);
  void SetMediaSsrc(uint32_t ssrc) { mediaSsrc_.store(ssrc, std::memory_order_relaxed); }
  uint32_t GetMediaSsrc() const { return mediaSsrc_.load(std::memory_order_relaxed); }

  bool Contains(uint16_t sequence) const {
    return (words_[sequence / 64].load(std::memory_order_relaxed) >> (sequence % 64) & 1) != 0;
  }
  // A new receive stream has asked for nothing yet.
  void Reset() {
    for (auto& word : words_)
      word.store(0, std::memory_order_relaxed);
  }
  // The packet came: a later copy was not asked for.
  void Clear(uint16_t sequence) {
    words_[sequence / 64].fetch_and(~(uint64_t{1} << (sequence % 64)), std::memory_order_relaxed);
  }

 private:
  void Set(uint16_t sequence) {
    words_[sequence / 64].fetch_or(uint64_t{1} << (sequence % 64), std::memory_order_relaxed);
  }

  std::atomic<uint32_t> mediaSsrc_{0};
  std::array<std::atomic<uint64_t>, 65536 / 64> words_{};
};

}  // namespace corvane::media
