#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "platform/graphics/image.h"

namespace image::testing {

// A GIF written with giflib's encoder, frame by frame.
struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width × height, rows in file order
  int delay = 10;                // hundredths
  int disposal = DISPOSAL_UNSPECIFIED;
  int transparent = NO_TRANSPARENT_COLOR;
  bool interlace = false;
  bool control = true;  // write a graphics control extension
};

// Red, green, blue, black. Copied from a table: GCC 12 misreads a braced
// list of these structs in a member initialiser as uninitialised.
inline std::vector<GifColorType> DefaultGifPalette() {
  static const GifColorType colors[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}};
  return {std::begin(colors), std::end(colors)};
}

struct GifRecipe {
  int width = 4, height = 4;
  std::vector<GifColorType> palette = DefaultGifPalette();
  // < 0: no loop extension.
  int loops = 0;
  std::vector<GifFrame> frames;
};

inline int WriteToString(GifFileType* gif,
                         const GifByteType* data,
                         int length) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(data), length);
  return length;
}

inline std::string WriteGif(const GifRecipe& recipe) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, WriteToString, &error);
  EXPECT_NE(gif, nullptr);
  EGifSetGifVersion(gif, true);
  ColorMapObject* map =
      GifMakeMapObject(int(recipe.palette.size()), recipe.palette.data());
  EXPECT_EQ(EGifPutScreenDesc(gif, recipe.width, recipe.height, 8, 0, map), GIF_OK);
  if (recipe.loops >= 0) {
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    const unsigned char loop[3] = {1, uint8_t(recipe.loops & 0xFF),
                                   uint8_t(recipe.loops >> 8)};
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
  }
  for (const GifFrame& f : recipe.frames) {
    if (f.control) {
      GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
      GifByteType block[4];
      EGifGCBToExtension(&gcb, block);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block);
    }
    EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height,
                               f.interlace, nullptr),
              GIF_OK);
    std::vector<GifPixelType> line(f.width);
    for (int y = 0; y < f.height; ++y) {
      std::memcpy(line.data(), f.indices.data() + size_t(y) * f.width, f.width);
      EXPECT_EQ(EGifPutLine(gif, line.data(), f.width), GIF_OK);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

inline GifFrame SolidFrame(int left,
                           int top,
                           int width,
                           int height,
                           uint8_t index) {
  GifFrame f;
  f.left = left;
  f.top = top;
  f.width = width;
  f.height = height;
  f.indices.assign(size_t(width) * height, index);
  return f;
}

// An opaque test picture: smooth ramps, so JPEG stays close.
inline graphics::Image Ramp(int width, int height) {
  graphics::Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.setPixel(x, y,
                     {uint8_t(x * 255 / std::max(1, width - 1)),
                      uint8_t(y * 255 / std::max(1, height - 1)), 128, 255});
    }
  }
  image.setHasAlpha(false);
  return image;
}

inline int MaxChannelDifference(const graphics::Image& a,
                                const graphics::Image& b) {
  EXPECT_EQ(a.pixelWidth(), b.pixelWidth());
  EXPECT_EQ(a.pixelHeight(), b.pixelHeight());
  if (a.byteCount() != b.byteCount())
    return 256;
  int worst = 0;
  for (size_t i = 0; i < a.byteCount(); ++i)
    worst = std::max(worst, std::abs(int(a.data()[i]) - int(b.data()[i])));
  return worst;
}

}  // namespace image::testing
