// GIF through giflib, frame by frame: each frame is drawn onto the canvas
// by its disposal method and the canvas is kept as one image of the
// animation. The file's structure is walked first (without decoding), so the
// limits are checked before any pixel memory is allocated. A frame's rows
// below the canvas are never decoded: its remaining data is skipped block by
// block, so a frame far larger than its screen costs the rows it shows.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/image/codec.h"

namespace image {
namespace {

// Book-keeping per decoded frame beyond its pixels, counted in the budget so
// that thousands of tiny frames cannot escape it.
constexpr size_t kFrameOverheadBytes = 256;
// A clear code makes giflib reset its 4096-entry table: measured as about
// this many decoded pixels.
constexpr size_t kClearCodeCost = 64;
// Browsers show frames of 0 or 1 hundredths this long, so a GIF that relies
// on that plays at the speed its author saw.
constexpr double kShortDelayReplacement = 0.1;

struct Structure {
  int canvasWidth = 0;
  int canvasHeight = 0;
  size_t frames = 0;
  // Per frame, the pixels composing it costs: the canvas drawn and kept, or
  // the rows giflib decodes when they are more (a whole row is decoded
  // however little of it the canvas shows).
  std::vector<size_t> work;
};

// Rows of a frame that are decoded: all of an interlaced one (its passes
// reach the bottom before the rows between), else down to the canvas's end.
size_t DecodedRows(int top, int height, bool interlaced, int canvasHeight) {
  if (interlaced)
    return size_t(height);
  return size_t(std::clamp(canvasHeight - top, 0, height));
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool has(size_t n) const { return data_.size() - at_ >= n; }
  uint8_t byte() { return static_cast<uint8_t>(data_[at_++]); }
  int u16() {
    const int lo = byte();
    return lo | (byte() << 8);
  }
  void skip(size_t n) { at_ += n; }
  // A frame's data sub-blocks, its LZW codes read as giflib reads them (the
  // code width grows with the table and falls back at a clear code): counts
  // the clear codes past the one a stream starts with, each of which costs
  // giflib a reset of its whole table.
  bool walkCodes(int codeSize, size_t* clears) {
    const int minBits = std::clamp(codeSize, 1, 8) + 1;
    const uint32_t clear = 1u << (minBits - 1), end = clear + 1;
    uint32_t running = end + 1, maxCode = 1u << minBits;
    int bits = minBits, held = 0;
    uint64_t shift = 0;
    bool ended = false, first = true;
    while (true) {
      if (!has(1))
        return false;
      const size_t n = byte();
      if (n == 0)
        return true;
      if (!has(n))
        return false;
      size_t read = 0;
      for (; read < n && !ended; ++read) {
        shift |= uint64_t(byte()) << held;
        held += 8;
        while (held >= bits && !ended) {
          const uint32_t code = uint32_t(shift) & ((1u << bits) - 1);
          shift >>= bits;
          held -= bits;
          if (running < 4097 && ++running > maxCode && bits < 12) {
            maxCode <<= 1;
            ++bits;
          }
          if (code == clear) {
            if (!first)
              ++*clears;
            running = end + 1;
            bits = minBits;
            maxCode = 1u << bits;
          } else if (code == end) {
            ended = true;
          }
          first = false;
        }
      }
      if (ended) {
        // What follows the end code is skipped, not decoded.
        skip(n - read);
        return skipSubBlocks();
      }
    }
  }
  // Data sub-blocks up to the zero-length terminator.
  bool skipSubBlocks() {
    while (true) {
      if (!has(1))
        return false;
      const size_t n = byte();
      if (n == 0)
        return true;
      if (!has(n))
        return false;
      skip(n);
    }
  }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

bool Fail(std::string* error, const char* message) {
  if (error)
    *error = std::string("gif: ") + message;
  return false;
}

bool WalkStructure(std::string_view data,
                   const DecodeLimits& limits,
                   Structure* out,
                   std::string* error) {
  Reader r(data);
  if (!r.has(13))
    return Fail(error, "truncated header");
  r.skip(6);
  out->canvasWidth = r.u16();
  out->canvasHeight = r.u16();
  const uint8_t packed = r.byte();
  r.skip(2);
  if (packed & 0x80) {
    const size_t table = 3u << ((packed & 7) + 1);
    if (!r.has(table))
      return Fail(error, "truncated colour table");
    r.skip(table);
  }
  while (true) {
    // A file that stops without its trailer may have been cut between
    // frames: refused like any other cut.
    if (!r.has(1))
      return Fail(error, "truncated data");
    const uint8_t kind = r.byte();
    if (kind == 0x3B)
      break;
    if (kind == 0x21) {
      if (!r.has(1))
        return Fail(error, "truncated extension");
      r.skip(1);
      if (!r.skipSubBlocks())
        return Fail(error, "truncated extension");
    } else if (kind == 0x2C) {
      if (!r.has(9))
        return Fail(error, "truncated frame");
      r.skip(2);
      const int top = r.u16();
      const int w = r.u16(), h = r.u16();
      const uint8_t framePacked = r.byte();
      if (w == 0 || h == 0)
        return Fail(error, "empty frame");
      if (w > limits.maxWidth || h > limits.maxHeight)
        return Fail(error, "frame larger than the limit");
      if (out->frames == 0 &&
          (out->canvasWidth == 0 || out->canvasHeight == 0)) {
        // A zero screen size: the first frame sets the canvas.
        out->canvasWidth = w;
        out->canvasHeight = h;
      }
      if (framePacked & 0x80) {
        const size_t table = 3u << ((framePacked & 7) + 1);
        if (!r.has(table))
          return Fail(error, "truncated colour table");
        r.skip(table);
      }
      if (!r.has(1))
        return Fail(error, "truncated frame");
      const int codeSize = r.byte();
      size_t clears = 0;
      if (!r.walkCodes(codeSize, &clears))
        return Fail(error, "truncated frame");
      const size_t decoded =
          size_t(w) * DecodedRows(top, h, (framePacked & 0x40) != 0,
                                  out->canvasHeight);
      out->work.push_back(
          std::max(size_t(out->canvasWidth) * size_t(out->canvasHeight),
                   decoded) +
          clears * kClearCodeCost);
      ++out->frames;
    } else {
      return Fail(error, "corrupt block");
    }
  }
  if (out->frames == 0)
    return Fail(error, "no frame");
  // Past the bound even alone: no fallback is left.
  if (out->work.front() > limits.maxComposedPixels)
    return Fail(error, "frame costs more than the limit");
  if (out->canvasWidth > limits.maxWidth ||
      out->canvasHeight > limits.maxHeight)
    return Fail(error, "image larger than the limit");
  return true;
}

// Over the budget, or past the composition bound, the first frame alone is
// shown. Every frame is fitted to the target as it is taken, so only the
// canvas is ever held at full size; the budget counts the frames as kept.
bool FirstFrameOnly(const Structure& structure, const DecodeOptions& options) {
  const graphics::Size fitted =
      FittedPixelSize(structure.canvasWidth, structure.canvasHeight,
                      options.targetPixels, options.resizeMode);
  const size_t frameBytes = size_t(fitted.width) * size_t(fitted.height) * 4;
  size_t composed = 0;
  for (size_t work : structure.work)
    composed += work;
  return (frameBytes + kFrameOverheadBytes) * structure.frames >
             options.limits.maxDecodedBytes ||
         composed > options.limits.maxComposedPixels;
}

struct GifInput {
  std::string_view data;
  size_t offset = 0;
};

int ReadGif(GifFileType* gif, GifByteType* out, int length) {
  GifInput* input = static_cast<GifInput*>(gif->UserData);
  const size_t n =
      std::min(size_t(std::max(0, length)), input->data.size() - input->offset);
  std::memcpy(out, input->data.data() + input->offset, n);
  input->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

// What the graphics control extension before a frame says about it.
struct FrameControl {
  int disposal = DISPOSAL_UNSPECIFIED;
  int transparent = NO_TRANSPARENT_COLOR;
  int delay = 0;  // hundredths
};

// giflib keeps a descriptor per frame read; frames are drawn as they come,
// so the list is dropped after each one (its count must go back to zero
// with it, or the next frame would grow an array of stale entries).
void DropSavedImages(GifFileType* gif) {
  GifFreeSavedImages(gif);
  gif->SavedImages = nullptr;
  gif->ImageCount = 0;
}

// Lines between reads of the pace's clock.
constexpr int kPaceStride = 16;

class Compositor {
 public:
  Compositor(int width, int height, const DecodeOptions& options)
      : width_(width),
        height_(height),
        canvas_(size_t(width) * height * 4, 0),
        work_(options.work),
        pace_(options.cpuClock, kPaceStride) {}

  // `promised`: the pixels the frames begun so far cost (Structure::work),
  // which the pace holds the decode to.
  bool drawFrame(GifFileType* gif,
                 const FrameControl& control,
                 size_t promised,
                 std::string* error) {
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || !map->Colors)
      return Fail(error, "no colour table");
    if (control.disposal == DISPOSE_PREVIOUS)
      previous_ = canvas_;
    line_.resize(size_t(desc.Width));
    static constexpr int kOffsets[] = {0, 4, 2, 1};
    static constexpr int kSteps[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    const int rows = int(DecodedRows(desc.Top, desc.Height,
                                     desc.Interlace, height_));
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kOffsets[pass] : 0;
      const int step = desc.Interlace ? kSteps[pass] : 1;
      for (int y = start; y < rows; y += step) {
        if (DGifGetLine(gif, line_.data(), desc.Width) != GIF_OK)
          return Fail(error, GifErrorString(gif->Error));
        if (work_)
          work_->pixels += size_t(desc.Width);
        drawLine(desc, *map, control.transparent, y);
        const bool over = pace_.over(kPaceNsPerPixel * double(promised));
        if (work_)
          work_->honest = pace_.honest();
        if (over)
          return Fail(error, "decode ran past its budget");
      }
    }
    // The rows below the canvas: their data is read past, undecoded, as
    // giflib itself flushes a frame's last blocks.
    if (rows < desc.Height) {
      GifByteType* block = nullptr;
      do {
        if (DGifGetCodeNext(gif, &block) != GIF_OK)
          return Fail(error, GifErrorString(gif->Error));
      } while (block);
    }
    return true;
  }

  // The canvas as it stands, as one image.
  graphics::Image snapshot(double scale) const {
    graphics::Image image(width_, height_, scale);
    std::memcpy(image.mutableData(), canvas_.data(), canvas_.size());
    bool alpha = false;
    for (size_t i = 3; i < canvas_.size() && !alpha; i += 4)
      alpha = canvas_[i] != 255;
    image.setHasAlpha(alpha);
    return image;
  }

  void dispose(const GifImageDesc& desc, const FrameControl& control) {
    if (control.disposal == DISPOSE_BACKGROUND) {
      // Cleared to transparent, as browsers do, not to the background colour.
      const int x0 = std::clamp(desc.Left, 0, width_),
                x1 = std::clamp(desc.Left + desc.Width, 0, width_);
      const int y0 = std::clamp(desc.Top, 0, height_),
                y1 = std::clamp(desc.Top + desc.Height, 0, height_);
      for (int y = y0; y < y1; ++y)
        std::fill_n(canvas_.begin() + (size_t(y) * width_ + x0) * 4,
                    size_t(x1 - x0) * 4, uint8_t(0));
    } else if (control.disposal == DISPOSE_PREVIOUS) {
      canvas_.swap(previous_);
    }
  }

 private:
  void drawLine(const GifImageDesc& desc,
                const ColorMapObject& map,
                int transparent,
                int y) {
    const int cy = desc.Top + y;
    if (cy < 0 || cy >= height_)
      return;
    for (int x = 0; x < desc.Width; ++x) {
      const int cx = desc.Left + x;
      if (cx < 0 || cx >= width_)
        continue;
      const int index = line_[size_t(x)];
      // Indices past the table show nothing, like the transparent one.
      if (index == transparent || index >= map.ColorCount)
        continue;
      const GifColorType& c = map.Colors[index];
      uint8_t* p = canvas_.data() + (size_t(cy) * width_ + cx) * 4;
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
      p[3] = 255;
    }
  }

  const int width_;
  const int height_;
  std::vector<uint8_t> canvas_;
  std::vector<uint8_t> previous_;
  std::vector<GifPixelType> line_;
  DecodeWork* const work_;
  DecodePace pace_;
};

}  // namespace

DecodeCost EstimateGifCost(std::string_view data,
                           const DecodeOptions& options) {
  Structure structure;
  if (!InputWithinLimit(data, options.limits, "gif", nullptr) ||
      !WalkStructure(data, options.limits, &structure, nullptr))
    return {};
  if (FirstFrameOnly(structure, options))
    return {structure.work.front(), 1};
  size_t pixels = 0;
  for (size_t work : structure.work)
    pixels += work;
  return {pixels, structure.frames};
}

graphics::ImagePtr DecodeGif(std::string_view data,
                             const DecodeOptions& options,
                             std::string* error) {
  if (!InputWithinLimit(data, options.limits, "gif", error))
    return nullptr;
  Structure structure;
  if (!WalkStructure(data, options.limits, &structure, error))
    return nullptr;
  const size_t canvasBytes =
      size_t(structure.canvasWidth) * structure.canvasHeight * 4;
  if (canvasBytes > options.limits.maxDecodedBytes) {
    Fail(error, "decoded size over the limit");
    return nullptr;
  }
  const bool firstOnly = FirstFrameOnly(structure, options);
  auto fit = [&](graphics::Image frame) {
    return std::make_shared<const graphics::Image>(
        FitToTarget(std::move(frame), options.targetPixels, options.resizeMode,
                    options.clip));
  };

  GifInput input{data, 0};
  int openError = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(
      DGifOpen(&input, ReadGif, &openError));
  if (!gif) {
    if (error)
      *error = std::string("gif: ") + GifErrorString(openError);
    return nullptr;
  }
  Compositor compositor(structure.canvasWidth, structure.canvasHeight,
                        options);
  size_t promised = 0;
  std::vector<graphics::ImagePtr> frames;
  std::vector<double> delays;
  FrameControl control;
  double repeatCount = 1;  // no loop extension: played once
  bool inLoopExtension = false;
  bool done = false;
  while (!done) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) != GIF_OK) {
      Fail(error, GifErrorString(gif->Error));
      return nullptr;
    }
    switch (record) {
      case IMAGE_DESC_RECORD_TYPE: {
        if (DGifGetImageDesc(gif.get()) != GIF_OK) {
          Fail(error, GifErrorString(gif->Error));
          return nullptr;
        }
        const GifImageDesc desc = gif->Image;
        // Frames past the walk's (which giflib should not find) cost a
        // canvas.
        promised += frames.size() < structure.work.size()
                        ? structure.work[frames.size()]
                        : size_t(structure.canvasWidth) * size_t(structure.canvasHeight);
        if (!compositor.drawFrame(gif.get(), control, promised, error))
          return nullptr;
        DropSavedImages(gif.get());
        frames.push_back(fit(compositor.snapshot(options.scale)));
        delays.push_back(control.delay <= 1 ? kShortDelayReplacement
                                            : control.delay / 100.0);
        compositor.dispose(desc, control);
        control = FrameControl{};
        done = firstOnly;
        break;
      }
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) {
          Fail(error, GifErrorString(gif->Error));
          return nullptr;
        }
        inLoopExtension = false;
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
          GraphicsControlBlock gcb;
          if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
            control.disposal = gcb.DisposalMode;
            control.transparent = gcb.TransparentColor;
            control.delay = gcb.DelayTime;
          }
        } else if (code == APPLICATION_EXT_FUNC_CODE && block &&
                   block[0] == 11 &&
                   (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 ||
                    std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0)) {
          inLoopExtension = true;
        }
        while (block) {
          if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) {
            Fail(error, GifErrorString(gif->Error));
            return nullptr;
          }
          if (inLoopExtension && block && block[0] >= 3 && block[1] == 1) {
            const int loops = block[2] | (block[3] << 8);
            repeatCount =
                loops == 0 ? graphics::ImageAnimation::kForever : double(loops);
            inLoopExtension = false;
          }
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        done = true;
        break;
      default:
        done = true;
        break;
    }
  }
  if (frames.empty()) {
    Fail(error, gif->Error ? GifErrorString(gif->Error) : "no frame");
    return nullptr;
  }
  if (frames.size() == 1)
    return frames.front();
  auto animation = std::make_shared<graphics::ImageAnimation>(
      graphics::ImageAnimation::FromFrameDurations(frames, delays,
                                                   repeatCount));
  auto first = std::make_shared<graphics::Image>(*frames.front());
  first->setAnimation(std::move(animation));
  return first;
}

}  // namespace image
