#include "voice/connection/nacked_packets.h"

#include "native/transport/big_endian.h"

namespace corvane::media {

void NackedPackets::Record(const uint8_t* rtcp, size_t length, uint32_t mediaSsrc) {
  if (mediaSsrc == 0)
    return;
  // Our own compound packets: whole blocks, but walked with bounds anyway.
  for (size_t at = 0; at + 4 <= length;) {
    const size_t blockLength = 4 * size_t{ReadBe16(rtcp + at + 2)} + 4;
    if (blockLength > length - at)
      return;
    // RTPFB (205), format 1: pairs of a number and a bitmask of the next 16.
    if (rtcp[at + 1] == 205 && (rtcp[at] & 0x1F) == 1 && blockLength >= 12 &&
        ReadBe32(rtcp + at + 8) == mediaSsrc) {
      for (size_t item = at + 12; item + 4 <= at + blockLength; item += 4) {
        const uint16_t first = ReadBe16(rtcp + item);
        const uint16_t mask = ReadBe16(rtcp + item + 2);
        Set(first);
        for (int bit = 0; bit < 16; ++bit) {
          if ((mask >> bit & 1) != 0)
            Set(static_cast<uint16_t>(first + bit + 1));
        }
      }
    }
    at += blockLength;
  }
}

}  // namespace corvane::media
