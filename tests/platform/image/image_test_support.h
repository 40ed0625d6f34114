/*
 * Builds test inputs and checks for image decoding. WriteGif encodes a GifRecipe of GifFrame
 * entries through giflib into an in-memory string, and SolidFrame fills a frame with one palette
 * index. PngChunk, Deflate and OneRowPng assemble PNG bytes by hand, so tests can feed decoders
 * forms the encoder does not produce, such as image data that inflates past the one row it
 * declares. Ramp and MaxChannelDifference supply an opaque gradient picture and the worst per-byte
 * difference, for comparing lossy round trips.
 */
#pragma once

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/image.h"

namespace image::testing {

// A GIF written with giflib's encoder, frame by frame.
struct GifFrame {
  // Frame rectangle within the logical screen, written as given into the image descriptor.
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

// giflib output callback: appends each block to the std::string that WriteGif passes as user data,
// and returns the full length so the encoder sees every byte as written.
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
  // Selects the GIF89 version, which the extension blocks written below need.
  EGifSetGifVersion(gif, true);
  ColorMapObject* map =
      GifMakeMapObject(int(recipe.palette.size()), recipe.palette.data());
  // The 8 is the colour resolution and the 0 the background colour index.
  EXPECT_EQ(EGifPutScreenDesc(gif, recipe.width, recipe.height, 8, 0, map), GIF_OK);
  // The looping application block is its 11-byte identifier, then a sub-block of 1 followed by the
  // count low byte first, so loops 300 gives bytes 1, 44, 1.
  if (recipe.loops >= 0) {
    EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE);
    EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0");
    const unsigned char loop[3] = {1, uint8_t(recipe.loops & 0xFF),
                                   uint8_t(recipe.loops >> 8)};
    EGifPutExtensionBlock(gif, 3, loop);
    EGifPutExtensionTrailer(gif);
  }
  // Each frame is an optional graphics control extension, then an image descriptor with no local
  // palette, then its rows one by one.
  for (const GifFrame& f : recipe.frames) {
    if (f.control) {
      // The fields are disposal, a user-input flag (false here), delay and transparent index;
      // EGifGCBToExtension packs them into the 4-byte extension body.
      GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
      GifByteType block[4];
      EGifGCBToExtension(&gcb, block);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block);
    }
    EXPECT_EQ(EGifPutImageDesc(gif, f.left, f.top, f.width, f.height,
                               f.interlace, nullptr),
              GIF_OK);
    // Rows are copied out of indices, so indices must hold at least width × height entries.
    std::vector<GifPixelType> line(f.width);
    for (int y = 0; y < f.height; ++y) {
      std::memcpy(line.data(), f.indices.data() + size_t(y) * f.width, f.width);
      EXPECT_EQ(EGifPutLine(gif, line.data(), f.width), GIF_OK);
    }
  }
  // Closing writes the GIF trailer through WriteToString, so out is complete only after this call.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// Every pixel gets index; the other GifFrame fields keep their defaults: delay 10, control
// extension on, no transparency.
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

// PNG forms the encoder never writes, chunk by chunk.
inline std::string PngChunk(std::string_view type, std::string_view data) {
  // Chunk layout: a 4-byte big-endian data length, the type, the data, then a big-endian CRC-32
  // taken over type and data but not the length.
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    out += char((data.size() >> shift) & 0xFF);
  std::string body = std::string(type) + std::string(data);
  out += body;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
  for (int shift = 24; shift >= 0; shift -= 8)
    out += char((crc >> shift) & 0xFF);
  return out;
}

// `data` deflated, then `zeros` more zero bytes in the same stream.
inline std::string Deflate(std::string_view data, size_t zeros = 0) {
  // The lambda below feeds one piece of input at a time. It drains 64 KiB of output per deflate
  // call until a call leaves the buffer part-empty and all input is consumed.
  z_stream z{};
  EXPECT_EQ(deflateInit(&z, 9), Z_OK);
  std::string out;
  char buffer[65536];
  // Zeros come from one 1 MiB block fed repeatedly, so a count of 2.5 MiB becomes three feeds of
  // 1, 1 and 0.5 MiB into a single stream.
  const std::string block(1 << 20, '\0');
  auto feed = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
  };
  feed(data, Z_NO_FLUSH);
  for (size_t left = zeros; left > 0; left -= std::min(left, block.size()))
    feed(std::string_view(block).substr(0, std::min(left, block.size())), Z_NO_FLUSH);
  // Z_FINISH with empty input ends the stream; the loop stops once a call leaves space in the
  // buffer, meaning the final output fit.
  feed({}, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// An 8-bit grey PNG of one row of `width` pixels (value 200), its image data
// going on for `zerosAfter` more bytes, with `before` chunks ahead of it.
inline std::string OneRowPng(int width, size_t zerosAfter, const std::vector<std::string>& before = {}) {
  // IHDR body: width, and a height of 1, as 4-byte big-endian values, then the five bytes below.
  std::string header;
  for (uint32_t v : {uint32_t(width), 1u}) {
    for (int shift = 24; shift >= 0; shift -= 8)
      header += char((v >> shift) & 0xFF);
  }
  header += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, grey, no interlace
  // Each PNG row starts with a filter-type byte, 0 for none. The declared image therefore needs 1
  // + width bytes, while the stream inflates to 1 + width + zerosAfter.
  std::string row(1, '\0');
  row.append(size_t(width), char(200));
  std::string png = "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", header);
  for (const std::string& chunk : before)
    png += chunk;
  return png + PngChunk("IDAT", Deflate(row, zerosAfter)) + PngChunk("IEND", "");
}

// An opaque test picture: smooth ramps, so JPEG stays close.
inline graphics::Image Ramp(int width, int height) {
  graphics::Image image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red rises across and green rises down; for width 4, red is 0, 85, 170, 255. The max(1, …)
      // keeps a one-pixel side from dividing by zero.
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
  // 256 exceeds any real channel difference, so mismatched buffers always fail a tolerance check;
  // the size EXPECTs above are non-fatal and let this line run.
  if (a.byteCount() != b.byteCount())
    return 256;
  int worst = 0;
  for (size_t i = 0; i < a.byteCount(); ++i)
    worst = std::max(worst, std::abs(int(a.data()[i]) - int(b.data()[i])));
  return worst;
}

}  // namespace image::testing
