/*
 * Builds and parses the fixed 74-byte IP-discovery datagram. Both writers go through one helper
 * that clears the whole buffer and then fills in type, length, ssrc, address and port at their
 * fixed offsets. The reader takes the same fields back from those offsets, and it aborts through
 * CORVANE_CHECK on anything shorter than 74 bytes.
 */
#include "native/transport/ip_discovery.h"

#include <algorithm>
#include <cstring>

#include "native/core/check.h"
#include "native/transport/big_endian.h"
#include "native/transport/packets.h"

namespace corvane {
namespace {

// The length field counts what follows the type and the length themselves.
constexpr uint16_t kIpDiscoveryLengthField = kIpDiscoveryPacketLength - 4;

void WritePacket(uint8_t* packet, uint16_t type, uint32_t ssrc, const std::string& address,
                 uint16_t port) {
  // Clearing first is what ends the address in NUL: at most 63 bytes are copied, so byte 63 of the
  // field stays zero. For example, a 70-character address keeps its first 63 characters followed
  // by a zero.
  std::memset(packet, 0, kIpDiscoveryPacketLength);
  WriteBe16(packet, type);
  WriteBe16(packet + 2, kIpDiscoveryLengthField);
  WriteBe32(packet + 4, ssrc);
  std::memcpy(packet + kIpDiscoveryAddressOffset, address.data(),
              std::min(address.size(), kIpDiscoveryAddressLength - 1));
  WriteBe16(packet + kIpDiscoveryPortOffset, port);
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
  CORVANE_CHECK(length >= kIpDiscoveryPacketLength);
  IpDiscoveryFields fields;
  fields.ssrc = ReadBe32(packet + 4);
  const char* text = reinterpret_cast<const char*>(packet + kIpDiscoveryAddressOffset);
  // strnlen stops at 64, so an address field with no NUL gives 64 characters without reading on
  // into the port.
  fields.address.assign(text, strnlen(text, kIpDiscoveryAddressLength));
  fields.port = ReadBe16(packet + kIpDiscoveryPortOffset);
  return fields;
}

}  // namespace corvane
