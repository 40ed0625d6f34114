#pragma once

#include <cairo.h>

#include <memory>

#include "platform/graphics/image.h"

namespace ui {

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using CairoSurface = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// Both ways between our RGBA bitmaps and Cairo's native-endian ARGB32 (both
// premultiplied). Null for an empty image or when Cairo cannot make it.
CairoSurface SurfaceFromImage(const graphics::Image& image);
// The surface's pixels at `scale`; hasAlpha is set when any pixel is
// translucent.
graphics::Image ImageFromSurface(cairo_surface_t* surface, double scale);

}  // namespace ui
