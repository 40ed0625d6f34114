#include "voice/connection/transport_feedback_gate.h"

#include <algorithm>

#include "native/transport/big_endian.h"

namespace corvane::media {
namespace {

constexpr int64_t kBaseWrap = int64_t{1} << 24;
constexpr size_t kSenderAt = 4;
constexpr size_t kBaseTimeAt = 16;

uint32_t ReadBe24(const uint8_t* p) {
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}

void WriteBe24(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 16);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value);
}

// `to` - `from` on the 24-bit circle, in [-2^23, 2^23).
int64_t WrappedStep(uint32_t from, uint32_t to) {
  const int64_t step = (int64_t{to} - from) & (kBaseWrap - 1);
  return step >= kBaseWrap / 2 ? step - kBaseWrap : step;
}

}  // namespace

int64_t TransportFeedbackGate::Limit(int64_t nowUs) const {
  const int64_t elapsedUs = nowUs - firstUs_;
  return firstLine_ + (kLeadUs + elapsedUs + elapsedUs / kDriftDivisor) / kBaseTickUs;
}

bool TransportFeedbackGate::Admit(uint8_t* block, size_t length, int64_t nowUs) {
  // WebRTC does not parse a shorter one; nothing of it reaches the adapter.
  if (length < kMinBlockLength) {
    ++refused_;
    return false;
  }
  const uint32_t sender = ReadBe32(block + kSenderAt);
  const uint32_t base = ReadBe24(block + kBaseTimeAt);
  // The local clock as the line sees it never runs back.
  nowUs = std::max(nowUs, lastTakenUs_);

  if (!started_) {
    started_ = true;
    sender_ = sender;
    line_ = firstLine_ = base;
    firstUs_ = lastTakenUs_ = nowUs;
    senderBase_ = base;
    return true;
  }

  bool follow = false;
  int64_t step = 0;
  if (sender != sender_) {
    if (nowUs - lastTakenUs_ < kTakeOverUs) {
      ++refused_;
      return false;
    }
    sender_ = sender;
  } else {
    step = WrappedStep(senderBase_, base);
    follow = step >= 0 && line_ + step <= Limit(nowUs);
  }
  if (!follow) {
    // A new sender, a restart of the sender's clock, a reordered block or
    // one that runs ahead: the line moves with the local clock.
    ++reanchored_;
    step = std::clamp((nowUs - lastTakenUs_) / kBaseTickUs, int64_t{0},
                      std::max(int64_t{0}, Limit(nowUs) - line_));
  }
  line_ += step;
  senderBase_ = base;
  lastTakenUs_ = nowUs;
  WriteBe24(block + kBaseTimeAt, static_cast<uint32_t>(line_ & (kBaseWrap - 1)));
  return true;
}

}  // namespace corvane::media
