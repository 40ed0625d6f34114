/*
 * Converts pixels between graphics::Image rows of R, G, B, A bytes and Cairo ARGB32 surfaces,
 * where each pixel is one native-endian 32-bit word with alpha in the top byte. The conversion
 * packs and unpacks whole words instead of copying bytes, so the channel order comes out right on
 * either endianness. Each direction flushes the surface before touching its raw data, and
 * SurfaceFromImage also marks the surface dirty afterwards, so Cairo sees the same pixels that
 * were written.
 */
#include "platform/ui/render/cairo_image.h"

#include <cstdint>
#include <cstring>

namespace ui {

CairoSurface SurfaceFromImage(const graphics::Image& image) {
  if (image.isEmpty()) return nullptr;
  CairoSurface surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.pixelWidth(), image.pixelHeight()));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < image.pixelHeight(); ++y) {
    const uint8_t* in = image.row(y);
    // Rows are addressed through Cairo's stride, which may be wider than four bytes per pixel.
    auto* out = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.pixelWidth(); ++x, in += 4) {
      // Packs bytes R, G, B, A into the word 0xAARRGGBB, with no change to the channel values.
      out[x] = uint32_t{in[3]} << 24 | uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return surface;
}

graphics::Image ImageFromSurface(cairo_surface_t* surface, double scale) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  graphics::Image image(width, height, scale);
  bool translucent = false;
  // When the surface has no data pointer, no pixels are copied.
  for (int y = 0; y < height && data; ++y) {
    const auto* in = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    uint8_t* out = image.row(y);
    for (int x = 0; x < width; ++x, out += 4) {
      const uint32_t p = in[x];
      out[0] = static_cast<uint8_t>(p >> 16);
      out[1] = static_cast<uint8_t>(p >> 8);
      out[2] = static_cast<uint8_t>(p);
      out[3] = static_cast<uint8_t>(p >> 24);
      // hasAlpha ends up true only when at least one pixel's alpha is below 255.
      translucent = translucent || out[3] != 255;
    }
  }
  image.setHasAlpha(translucent);
  return image;
}

}  // namespace ui
