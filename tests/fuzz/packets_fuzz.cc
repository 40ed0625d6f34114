// Every reader that sees received datagrams, and Decrypt in each mode, over
// arbitrary bytes held in a buffer of exactly their length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "native/encryption/packet_crypter.h"
#include "native/transport/packets.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

void ReadAll(const uint8_t* packet, size_t len) {
  using namespace corvane;
  volatile size_t sink = GetUnencryptedHeaderLength(packet, len);
  sink = sink + GetIpDiscoveryType(packet, len);
  if (IsRtcp(packet, len))
    sink = sink + GetRtcpSenderSsrc(packet, len);
  if (IsRtp(packet, len)) {
    sink = sink + GetRtpSsrc(packet) + GetRtpHeaderLength(packet, len);
    sink = sink + IsSilencePacket(packet, len);
    for (RtpExtensionReader reader(FindRtpHeaderExtension(packet, len), packet + len);
         reader.IsValid(); reader.Next()) {
      sink = sink + reader.Id();
      for (size_t i = 0; i < reader.Length(); ++i)
        sink = sink + reader.Data()[i];
    }
  }
}

}  // namespace

CORVANE_FUZZ_TARGET(packets) {
  auto packet = std::make_unique<uint8_t[]>(size ? size : 1);
  std::memcpy(packet.get(), data, size);
  ReadAll(packet.get(), size);
  for (int mode = 1; mode <= 3; ++mode) {
    corvane::PacketCrypter crypter(mode, kKey);
    std::memcpy(packet.get(), data, size);
    size_t length = size;
    if (crypter.Decrypt(packet.get(), &length))
      ReadAll(packet.get(), length);
  }
}
