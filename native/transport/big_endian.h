#pragma once

#include <cstdint>

// Network byte order for the wire formats (RTP, RTCP, IP discovery).
namespace corvane {

inline uint16_t ReadBe16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void WriteBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

inline void WriteBe32(uint8_t* p, uint32_t value) {
  WriteBe16(p, static_cast<uint16_t>(value >> 16));
  WriteBe16(p + 2, static_cast<uint16_t>(value));
}

}  // namespace corvane
