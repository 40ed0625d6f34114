#include "native/transport/ip_discovery.h"

#include <algorithm>
#include <cstring>

#include "native/core/check.h"

namespace corvane {
namespace {

void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void Put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void WritePacket(uint8_t* packet, uint16_t type, uint32_t ssrc, const std::string& address,
                 uint16_t port) {
  std::memset(packet, 0, 74);
  Put16(packet, type);
  Put16(packet + 2, 70);
  Put32(packet + 4, ssrc);
  std::memcpy(packet + kIpDiscoveryAddressOffset, address.data(),
              std::min(address.size(), kIpDiscoveryAddressLength - 1));
  Put16(packet + kIpDiscoveryPortOffset, port);
}

}  // namespace

void WriteIpDiscoveryRequest(uint8_t* packet, uint32_t ssrc) {
  WritePacket(packet, kIpDiscoveryRequestType, ssrc, std::string(), 0);
}

void WriteIpDiscoveryResponse(uint8_t* packet, uint32_t ssrc, const std::string& address,
                              uint16_t port) {
  WritePacket(packet, kIpDiscoveryResponseType, ssrc, address, port);
}

IpDiscoveryFields ReadIpDiscoveryFields(const uint8_t* packet, size_t length) {
  CORVANE_CHECK(length >= 74);
  IpDiscoveryFields fields;
  fields.ssrc = (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) |
                (uint32_t{packet[6]} << 8) | packet[7];
  const char* text = reinterpret_cast<const char*>(packet + kIpDiscoveryAddressOffset);
  fields.address.assign(text, strnlen(text, kIpDiscoveryAddressLength));
  fields.port = static_cast<uint16_t>((packet[kIpDiscoveryPortOffset] << 8) |
                                      packet[kIpDiscoveryPortOffset + 1]);
  return fields;
}

}  // namespace corvane
