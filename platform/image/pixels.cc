/*
 * Row converters between straight and premultiplied RGBA, four bytes a pixel with alpha as the
 * fourth byte.
 */
#include "platform/image/pixels.h"

namespace image {

void PremultiplyRow(uint8_t* p, size_t width) {
  for (size_t i = 0; i < width; ++i, p += 4) {
    const unsigned a = p[3];
    // Opaque pixels are already premultiplied.
    if (a == 255)
      continue;
    p[0] = MultiplyByte(p[0], a);
    p[1] = MultiplyByte(p[1], a);
    p[2] = MultiplyByte(p[2], a);
  }
}

void UnpremultiplyRow(const uint8_t* p,
                      uint8_t* out,
                      size_t width,
                      int channels) {
  for (size_t i = 0; i < width; ++i, p += 4, out += channels) {
    const unsigned a = p[3];
    if (channels == 3 || a == 255) {
      out[0] = p[0];
      out[1] = p[1];
      out[2] = p[2];
    } else if (a == 0) {
      out[0] = out[1] = out[2] = 0;
    } else {
      for (int c = 0; c < 3; ++c) {
        // Division rounds to nearest: premultiplied 100 at alpha 128 gives (25500 + 64) / 128 =
        // 199; the clamp caps colour bytes that exceed their alpha.
        const unsigned v = (p[c] * 255u + a / 2) / a;
        out[c] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
    if (channels == 4)
      out[3] = static_cast<uint8_t>(a);
  }
}

}  // namespace image
