#pragma once

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdint>
#include <vector>

#include "rtc_base/time_utils.h"
#include "voice/socket/udp_socket.h"

namespace corvane::media::testing {

using Bytes = std::vector<uint8_t>;

// An RTP packet: version 2, payload type `pt`, then `extension` (the whole
// block with its 4-byte header; sets X when not empty) and the payload.
inline Bytes RtpPacket(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, const Bytes& payload,
                       const Bytes& extension = {}, uint8_t pt = 120) {
  const uint8_t header[] = {uint8_t(extension.empty() ? 0x80 : 0x90),
                            pt,
                            uint8_t(sequence >> 8),
                            uint8_t(sequence),
                            uint8_t(timestamp >> 24),
                            uint8_t(timestamp >> 16),
                            uint8_t(timestamp >> 8),
                            uint8_t(timestamp),
                            uint8_t(ssrc >> 24),
                            uint8_t(ssrc >> 16),
                            uint8_t(ssrc >> 8),
                            uint8_t(ssrc)};
  // Made at its full size and copied into: GCC 12 takes a vector grown
  // from the fixed header for a write past its end (-Warray-bounds, a false
  // positive).
  Bytes packet(sizeof(header) + extension.size() + payload.size());
  auto at = std::copy(std::begin(header), std::end(header), packet.begin());
  at = std::copy(extension.begin(), extension.end(), at);
  std::copy(payload.begin(), payload.end(), at);
  return packet;
}

// Receive times as the socket client gives them, now.
inline ReceiveTimes Now() {
  const int64_t now = rtc::TimeMicros();
  return {now, now - 20000};
}

// A 440 Hz tone (peak 0.3 of full scale, RMS about 0.21) encoded by libopus
// into 20 ms mono frames at 48 kHz.
class OpusTone {
 public:
  static constexpr int kFrameSamples = 960;
  static constexpr double kRms = 0.3 / 1.41421356;

  OpusTone() {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  }
  ~OpusTone() { opus_encoder_destroy(encoder_); }
  OpusTone(const OpusTone&) = delete;
  OpusTone& operator=(const OpusTone&) = delete;

  bool Valid() const { return encoder_ != nullptr; }

  // The next 20 ms frame's payload.
  Bytes NextFrame() {
    int16_t pcm[kFrameSamples];
    for (int i = 0; i < kFrameSamples; ++i, ++sample_)
      pcm[i] = static_cast<int16_t>(0.3 * 32767 * std::sin(2 * M_PI * 440.0 * sample_ / 48000));
    Bytes out(1500);
    const int size = opus_encode(encoder_, pcm, kFrameSamples, out.data(), out.size());
    out.resize(size > 0 ? size : 0);
    return out;
  }

  // The next frame as RTP of `ssrc`, numbered from 0.
  Bytes NextPacket(uint32_t ssrc) {
    const uint16_t sequence = packets_;
    const uint32_t timestamp = packets_ * kFrameSamples;
    ++packets_;
    return RtpPacket(ssrc, sequence, timestamp, NextFrame());
  }
  // A silence frame as the next RTP packet.
  Bytes SilencePacket(uint32_t ssrc) {
    const uint16_t sequence = packets_;
    const uint32_t timestamp = packets_ * kFrameSamples;
    ++packets_;
    return RtpPacket(ssrc, sequence, timestamp, {0xF8, 0xFF, 0xFE});
  }

 private:
  OpusEncoder* encoder_ = nullptr;
  uint64_t sample_ = 0;
  uint32_t packets_ = 0;
};

}  // namespace corvane::media::testing
