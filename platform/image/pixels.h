#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/graphics/image.h"

// Conversions between the premultiplied bitmap and the straight pixels that
// files hold. Conversions trust the image's alpha flag instead of scanning.
namespace image {

// c × a / 255, rounded.
inline uint8_t MultiplyByte(unsigned c, unsigned a) {
  const unsigned x = c * a + 128;
  return static_cast<uint8_t>((x + (x >> 8)) >> 8);
}

// Straight RGBA in place to premultiplied.
void PremultiplyRow(uint8_t* rgba, size_t width);
// Premultiplied RGBA to straight RGBA (`channels` 4) or RGB (3; alpha
// dropped, as over black).
void UnpremultiplyRow(const uint8_t* rgba,
                      uint8_t* out,
                      size_t width,
                      int channels);

}  // namespace image
