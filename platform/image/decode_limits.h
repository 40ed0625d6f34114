#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace image {

// Bounds on what a decoder accepts, checked from the headers before any
// pixel memory is allocated. Breaking one is an error, never a partial
// image; the one exception is an animation over the decoded budget or the
// composition bound, which falls back to its first frame (long chat GIFs are
// ordinary).
struct DecodeLimits {
  // Encoded bytes.
  size_t maxInputBytes = 32u * 1024 * 1024;
  // Per frame, in each direction.
  int maxWidth = 4096;
  int maxHeight = 4096;
  // Pixel memory of the result, every frame counted at its fitted size.
  size_t maxDecodedBytes = 128u * 1024 * 1024;
  // Pixels composed for an animation, each frame counted as its canvas or
  // as the rows of it giflib decodes, whichever is more: a frame is drawn
  // and fitted at canvas size, however small it is kept, and decoded row by
  // row, however little of it the canvas shows, so a few hundred bytes of
  // large frames would otherwise cost seconds each.
  size_t maxComposedPixels = 64u * 1024 * 1024;
};

// False, with "<format>: input larger than the limit", for data over the
// input limit.
inline bool InputWithinLimit(std::string_view data,
                             const DecodeLimits& limits,
                             const char* format,
                             std::string* error) {
  if (data.size() <= limits.maxInputBytes)
    return true;
  if (error)
    *error = std::string(format) + ": input larger than the limit";
  return false;
}

}  // namespace image
