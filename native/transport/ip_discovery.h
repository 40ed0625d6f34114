#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace corvane {

// The 74-byte IP-discovery datagram, every integer big-endian:
// type (2), length of what follows the first four bytes (2), ssrc (4),
// address text ending in NUL (64), port (2).
inline constexpr size_t kIpDiscoveryAddressOffset = 8;
inline constexpr size_t kIpDiscoveryAddressLength = 64;
inline constexpr size_t kIpDiscoveryPortOffset = 72;
inline constexpr uint16_t kIpDiscoveryRequestType = 1;
inline constexpr uint16_t kIpDiscoveryResponseType = 2;

// Writes a request (type 1, length 70, ssrc, zero address, port 0) into 74 bytes.
void WriteIpDiscoveryRequest(uint8_t* packet, uint32_t ssrc);

// Writes a response carrying the address the server saw (cut to 63 bytes so
// the NUL always fits) into 74 bytes.
void WriteIpDiscoveryResponse(uint8_t* packet, uint32_t ssrc, const std::string& address,
                              uint16_t port);

struct IpDiscoveryFields {
  uint32_t ssrc = 0;
  std::string address;  // read within its 64-byte field, NUL or not
  uint16_t port = 0;
};

// Reads the fields at their fixed offsets; `length` must be at least 74.
IpDiscoveryFields ReadIpDiscoveryFields(const uint8_t* packet, size_t length);

}  // namespace corvane
