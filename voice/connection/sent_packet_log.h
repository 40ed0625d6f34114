#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvane::media {

// When the connection sent each of its latest transport-wide numbers: what
// a viewer's feedback must name for the send side to listen to it. Kept by
// the transport as it sends, not read off WebRTC.
//
// Threads: Record on WebRTC's sending thread, SentAt on the worker loop;
// one small mutex.
class SentPacketLog {
 public:
  // At 10 Mbit/s of 1200-byte packets, about four seconds.
  static constexpr size_t kSize = 4096;

  // `resend`: a retransmission (or padding), not new media.
  void Record(uint16_t number, int64_t sentUs, bool resend = false);
  // When `number` was sent, if it is among the latest kSize.
  std::optional<int64_t> SentAt(uint16_t number) const;
  // How many of the `count` numbers from `first` on (wrapping) are among
  // the latest kSize sent, sent at or before `untilUs`.
  uint64_t CountSent(uint16_t first, size_t count, int64_t untilUs) const;
  // How many packets of new media were sent at or after `fromUs`, among
  // the latest kSize.
  uint64_t CountMediaSince(int64_t fromUs) const;
  // When the newest packet was sent, once one was.
  std::optional<int64_t> NewestSentUs() const;

 private:
  struct Entry {
    bool used = false;
    bool resend = false;
    uint16_t number = 0;
    int64_t sentUs = 0;
  };
  mutable std::mutex mutex_;
  std::array<Entry, kSize> entries_{};
  std::optional<int64_t> newestUs_;
};

}  // namespace corvane::media
