// PNG through libpng. libpng reports errors by longjmp: every function that
// sets the jump point keeps its C++ state in a struct owned by its caller,
// so the jump skips no destructor.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/image/codec.h"
#include "platform/image/pixels.h"

namespace image {
namespace {

// Ancillary chunks (text, profiles) never need more than this.
constexpr png_alloc_size_t kMaxChunkBytes = 8u * 1024 * 1024;

struct PngState {
  std::string_view data;
  size_t offset = 0;
  std::string error;
  std::unique_ptr<graphics::Image> image;
  std::vector<png_bytep> rows;
  std::vector<uint8_t> rowBuffer;
  std::string out;
};

PngState* StateOf(png_structp png) {
  return static_cast<PngState*>(png_get_error_ptr(png));
}

void OnError(png_structp png, png_const_charp message) {
  PngState* state = StateOf(png);
  if (state->error.empty())
    state->error.assign("png: ").append(message ? message : "error");
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void ReadData(png_structp png, png_bytep out, size_t length) {
  PngState* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (length > state->data.size() - state->offset)
    png_error(png, "truncated data");
  std::memcpy(out, state->data.data() + state->offset, length);
  state->offset += length;
}

void WriteData(png_structp png, png_bytep in, size_t length) {
  PngState* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->out.append(reinterpret_cast<const char*>(in), length);
}

void FlushData(png_structp) {}

// No C++ object lives in this frame: the jump may land here.
bool ReadGuarded(png_structp png,
                 png_infop info,
                 PngState* state,
                 const DecodeOptions* options) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_read_fn(png, state, ReadData);
  png_set_user_limits(png, static_cast<png_uint_32>(options->limits.maxWidth),
                      static_cast<png_uint_32>(options->limits.maxHeight));
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width == 0 || height == 0 ||
      width > png_uint_32(options->limits.maxWidth) ||
      height > png_uint_32(options->limits.maxHeight)) {
    png_error(png, "image larger than the limit");
  }
  if (size_t(width) * height * 4 > options->limits.maxDecodedBytes)
    png_error(png, "decoded size over the limit");
  const int colorType = png_get_color_type(png, info);
  const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 ||
                        png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  if (!hasAlpha)
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t(width) * 4)
    png_error(png, "unexpected row layout");

  state->image = std::make_unique<graphics::Image>(int(width), int(height),
                                                   options->scale);
  state->image->setHasAlpha(hasAlpha);
  state->rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y)
    state->rows[y] = state->image->row(int(y));
  png_read_image(png, state->rows.data());
  // A file cut anywhere before its end chunk is refused, not shown in part.
  png_read_end(png, nullptr);
  return true;
}

bool WriteGuarded(png_structp png,
                  png_infop info,
                  PngState* state,
                  const graphics::Image* image) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_write_fn(png, state, WriteData, FlushData);
  const bool alpha = image->hasAlpha();
  const int channels = alpha ? 4 : 3;
  png_set_IHDR(png, info, png_uint_32(image->pixelWidth()),
               png_uint_32(image->pixelHeight()), 8,
               alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  state->rowBuffer.resize(size_t(image->pixelWidth()) * channels);
  for (int y = 0; y < image->pixelHeight(); ++y) {
    UnpremultiplyRow(image->row(y), state->rowBuffer.data(),
                     size_t(image->pixelWidth()), channels);
    png_write_row(png, state->rowBuffer.data());
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

graphics::ImagePtr DecodePng(std::string_view data,
                             const DecodeOptions& options,
                             std::string* error) {
  if (!InputWithinLimit(data, options.limits, "png", error))
    return nullptr;
  PngState state;
  state.data = data;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && ReadGuarded(png, info, &state, &options);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (!ok) {
    if (error)
      *error = state.error.empty() ? "png: cannot decode" : state.error;
    return nullptr;
  }
  graphics::Image& image = *state.image;
  if (image.hasAlpha()) {
    for (int y = 0; y < image.pixelHeight(); ++y)
      PremultiplyRow(image.row(y), size_t(image.pixelWidth()));
  }
  return std::make_shared<graphics::Image>(
      FitToTarget(std::move(image), options.targetPixels, options.resizeMode,
                  options.clip));
}

std::optional<std::string> EncodePng(const graphics::Image& image,
                                     std::string* error) {
  if (image.isEmpty()) {
    if (error)
      *error = "png: empty image";
    return std::nullopt;
  }
  PngState state;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state,
                                            OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && WriteGuarded(png, info, &state, &image);
  png_destroy_write_struct(&png, info ? &info : nullptr);
  if (!ok) {
    if (error)
      *error = state.error.empty() ? "png: cannot encode" : state.error;
    return std::nullopt;
  }
  return std::move(state.out);
}

}  // namespace image
