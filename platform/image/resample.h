#pragma once

#include <optional>

#include "platform/graphics/geometry.h"
#include "platform/graphics/image.h"

namespace image {

// How an image is fitted to a target size (the loader's resize modes).
enum class ResizeMode : int {
  kCover = 0,    // aspect kept, covers the target
  kContain = 1,  // aspect kept, inside the target
  kStretch = 2,  // each side to the target's
};

// A copy at another pixel size, each output pixel the area-weighted average
// of the source pixels under it (premultiplied, so edges do not darken).
// Keeps scale, alpha and template flags; sizes below 1 become 1.
graphics::Image Resize(const graphics::Image& source,
                       int pixelWidth,
                       int pixelHeight);

// The pixels of `rect` (clamped to the image).
graphics::Image Crop(const graphics::Image& source,
                     int x,
                     int y,
                     int width,
                     int height);

// Fits `source` to `targetPixels` by `mode`, never enlarging it. With `clip`
// a covering image is then cropped around its centre to the target. A zero
// target leaves the image as it is. `originalPixels`: the size the picture
// had before a decoder shrank it, so the result matches a full decode.
graphics::Image FitToTarget(
    graphics::Image source,
    graphics::Size targetPixels,
    ResizeMode mode,
    bool clip,
    std::optional<graphics::Size> originalPixels = std::nullopt);

// The pixel size FitToTarget scales a width × height image to (before
// cropping).
graphics::Size FittedPixelSize(int width,
                               int height,
                               graphics::Size targetPixels,
                               ResizeMode mode);

}  // namespace image
