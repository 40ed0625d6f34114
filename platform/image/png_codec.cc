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

// Rows between reads of the pace's clock.
constexpr int kPaceStride = 16;

struct PngState {
  explicit PngState(const DecodeOptions* options = nullptr)
      : options(options), pace(options ? options->cpuClock : CpuClock(), kPaceStride) {}

  std::string_view data;
  const DecodeOptions* options = nullptr;
  // The pixels of the rows decoded, which its pace counts.
  DecodePace pace;
  size_t decoded = 0;
  bool interlaced = false;
  // The end chunk came: libpng has refused image data short of the rows.
  bool ended = false;
  std::string error;
  std::unique_ptr<graphics::Image> image;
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

void WriteData(png_structp png, png_bytep in, size_t length) {
  PngState* state = static_cast<PngState*>(png_get_io_ptr(png));
  state->out.append(reinterpret_cast<const char*>(in), length);
}

void FlushData(png_structp) {}

// The progressive reader, not the sequential one: once the last row is
// complete it stops inflating (the sequential reader's end inflates all that
// follows, however many gigabytes), and the chunks after it are only checked
// and skipped.
void OnInfo(png_structp png, png_infop info) {
  PngState* state = static_cast<PngState*>(png_get_progressive_ptr(png));
  const DecodeOptions& options = *state->options;
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (width == 0 || height == 0 ||
      width > png_uint_32(options.limits.maxWidth) ||
      height > png_uint_32(options.limits.maxHeight)) {
    png_error(png, "image larger than the limit");
  }
  if (size_t(width) * height * 4 > options.limits.maxDecodedBytes)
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
  state->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  state->image = std::make_unique<graphics::Image>(int(width), int(height),
                                                   options.scale);
  state->image->setHasAlpha(hasAlpha);
}

void OnRow(png_structp png,
           png_bytep row,
           png_uint_32 number,
           int pass) {
  PngState* state = static_cast<PngState*>(png_get_progressive_ptr(png));
  // Null: a row this interlace pass leaves as it was.
  if (!row || !state->image || number >= png_uint_32(state->image->pixelHeight()))
    return;
  png_progressive_combine_row(png, state->image->row(int(number)), row);
  // An interlaced pass hands on every row, its own and the ones it fills
  // in for display: only its own were decoded.
  DecodeWork* work = state->options->work;
  if (!state->interlaced || PNG_ROW_IN_INTERLACE_PASS(number, pass)) {
    const png_uint_32 width = png_uint_32(state->image->pixelWidth());
    const size_t pixels = state->interlaced ? PNG_PASS_COLS(width, pass) : width;
    state->decoded += pixels;
    if (work)
      work->pixels += pixels;
  }
  const bool over = state->pace.over(kPaceNsPerPixel * double(state->decoded));
  if (work)
    work->honest = state->pace.honest();
  if (over)
    png_error(png, "decode ran past its budget");
}

void OnEnd(png_structp png, png_infop) {
  static_cast<PngState*>(png_get_progressive_ptr(png))->ended = true;
}

// Text is never read, so it is never inflated: a few megabytes of zeros
// compressed to kilobytes, a thousand times over, cost only their checksums.
constexpr png_byte kUnreadChunks[] = "tEXt\0zTXt\0iTXt";
// libpng's own bound on the ancillary chunks it keeps (its default is 1000).
constexpr png_uint_32 kMaxKeptChunks = 64;

// No C++ object lives in this frame: the jump may land here.
bool ReadGuarded(png_structp png, png_infop info, PngState* state) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_user_limits(png,
                      static_cast<png_uint_32>(state->options->limits.maxWidth),
                      static_cast<png_uint_32>(state->options->limits.maxHeight));
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, kMaxKeptChunks);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kUnreadChunks, 3);
  png_set_progressive_read_fn(png, state, OnInfo, OnRow, OnEnd);
  png_process_data(png, info,
                   reinterpret_cast<png_bytep>(const_cast<char*>(state->data.data())),
                   state->data.size());
  // A file cut anywhere before its end chunk is refused, not shown in part.
  if (!state->ended || !state->image)
    png_error(png, "truncated data");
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
  PngState state(&options);
  state.data = data;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  const bool ok = info && ReadGuarded(png, info, &state);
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
