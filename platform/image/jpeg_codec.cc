// JPEG through libjpeg. Errors arrive by longjmp (see png_codec.cc): the
// jumping functions keep their C++ state in a struct of their caller's.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/image/codec.h"

namespace image {
namespace {

// A progressive file may repeat scans without end, each a full pass over
// the image: beyond this many it is refused.
constexpr size_t kMaxScans = 500;

// A frame as libjpeg lays out its blocks (jdinput.c): each component's
// sampling factors, and how its scans cover them.
struct JpegFrame {
  size_t width = 0, height = 0;
  bool arithmetic = false, progressive = false;
  // Sampling factors, 1 to 4 each (libjpeg refuses others), by index.
  std::vector<std::pair<int, int>> sampling;
};

// What the decode of one scan costs, in eighths of a pixel, per block it
// covers: a pass over the block (2 pixels), and 3/8 pixel for each
// coefficient of its band (libjpeg walks the whole band of every block in a
// refinement scan, however few bits the data holds). An arithmetic-coded
// scan costs kArithmeticFactor times as much. Measured here with libjpeg
// fitting to 400 x 400, as the loader does, on a machine under load: 499
// one-coefficient scans of a 2048 x 2048 grey picture 0.255 s, 34 scans of
// 63-coefficient bands over it in colour 0.200 s, a ten-scan progressive
// photo of that size 0.040 s against 0.015 s baseline: 17, 13, 2.7 and 1
// times the baseline's time, costed 19, 13, 2.1 and 1 times its pixels.
constexpr size_t kScanPerBlock = 16;
constexpr size_t kScanPerCoefficient = 3;
// A photo arithmetic-coded against the same photo Huffman-coded, 2048 x 2048
// and 4096 x 4096 baseline, fitted: 0.099 against 0.015 s, 0.607 against
// 0.064 s (6.6 and 9.5 times the whole decode; costed 6.5 times). Its
// decoding of coefficients alone, which this weighs, is about ten times
// Huffman's. A refinement bit costs less (the 34-scan file above 2.9 times
// its Huffman-coded time), so such scans are costed high, not low.
constexpr size_t kArithmeticFactor = 10;

size_t CeilDiv(size_t a, size_t b) {
  return (a + b - 1) / b;
}

// The blocks a scan of these components covers (jdinput.c's
// per_scan_setup): one component's own blocks, or whole MCUs of several.
size_t ScanBlocks(const JpegFrame& frame, const std::vector<int>& components) {
  int maxH = 1, maxV = 1;
  for (const auto& [h, v] : frame.sampling) {
    maxH = std::max(maxH, h);
    maxV = std::max(maxV, v);
  }
  if (components.size() == 1) {
    const auto [h, v] = frame.sampling[size_t(components[0])];
    return CeilDiv(frame.width * size_t(h), size_t(8 * maxH)) *
           CeilDiv(frame.height * size_t(v), size_t(8 * maxV));
  }
  size_t perMcu = 0;
  for (int c : components)
    perMcu += size_t(frame.sampling[size_t(c)].first * frame.sampling[size_t(c)].second);
  return CeilDiv(frame.width, size_t(8 * maxH)) *
         CeilDiv(frame.height, size_t(8 * maxV)) * perMcu;
}

// A scan's work in eighths of a pixel: a sequential scan decodes every
// coefficient whatever its band says; a progressive one its band.
size_t ScanWork(const JpegFrame& frame,
                const std::vector<int>& components,
                int ss,
                int se) {
  const size_t band =
      frame.progressive ? size_t(std::clamp(se - ss + 1, 1, DCTSIZE2)) : DCTSIZE2;
  return ScanBlocks(frame, components) *
         (kScanPerBlock + kScanPerCoefficient * band) *
         (frame.arithmetic ? kArithmeticFactor : 1);
}

// The decode's work in pixels: the frame once (what a baseline Huffman
// decode costs, its one scan over every component included), and what its
// scans cost past that scan.
size_t FrameWork(const JpegFrame& frame, size_t scanWork) {
  std::vector<int> all;
  for (size_t c = 0; c < frame.sampling.size(); ++c)
    all.push_back(int(c));
  const size_t baseline =
      all.empty() ? 0 : ScanBlocks(frame, all) * (kScanPerBlock + kScanPerCoefficient * DCTSIZE2);
  return frame.width * frame.height +
         (scanWork > baseline ? (scanWork - baseline) / 8 : 0);
}

// What the markers tell, read as libjpeg reads them (jdmarker.c's
// next_marker): bytes other than 0xFF before a marker are skipped (the
// decoder warns and goes on, see OnMessage), runs of 0xFF are fill, FF 00
// outside a scan is dropped, and a scan's entropy-coded data runs to the
// first marker that is not a restart marker.
struct JpegLayout {
  // False when the walk met what it cannot follow: the decoder may fail
  // there, or read it otherwise, so nothing below is trusted.
  bool readable = false;
  JpegFrame frame;
  size_t scans = 0;
  // The first kMaxScans scans' work (ScanWork); past them the decode is
  // refused.
  size_t scanWork = 0;
  // 0xFF fill in and between the scans' data: the decoder passes it at
  // once, so it earns no time.
  size_t fill = 0;
};

size_t Big16(const uint8_t* p) {
  return size_t(p[0]) << 8 | p[1];
}

// The position of the next marker byte (after its 0xFF and any fill), or n.
// `fill` counts the 0xFF bytes passed beyond the first of each run.
size_t NextMarker(const uint8_t* p, size_t n, size_t at, size_t* fill = nullptr) {
  while (at < n) {
    const void* ff = std::memchr(p + at, 0xFF, n - at);
    if (!ff)
      return n;
    at = size_t(static_cast<const uint8_t*>(ff) - p);
    const size_t run = at;
    while (at < n && p[at] == 0xFF)
      ++at;
    if (fill)
      *fill += at - run - 1;
    if (at < n && p[at] != 0x00)
      return at;
  }
  return n;
}

enum class ScanHeader {
  kRead,
  // libjpeg's get_sos fails on it: a bad count or length, or an id the
  // frame lacks.
  kRefused,
  // An id twice: libjpeg makes one up for the second, which this walk does
  // not follow.
  kUnfollowed,
};

// The components (by index) and band of the scan header at `at` (its length
// field).
ScanHeader ReadScan(const uint8_t* p,
                    size_t n,
                    size_t at,
                    size_t length,
                    const std::vector<uint8_t>& ids,
                    std::vector<int>* components,
                    int* ss,
                    int* se) {
  if (at + length > n || length < 3)
    return ScanHeader::kRefused;
  const size_t count = p[at + 2];
  if (count < 1 || count > MAX_COMPS_IN_SCAN || length != 6 + 2 * count)
    return ScanHeader::kRefused;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t id = p[at + 3 + 2 * i];
    for (size_t j = 0; j < i; ++j) {
      if (p[at + 3 + 2 * j] == id)
        return ScanHeader::kUnfollowed;
    }
    const auto found = std::find(ids.begin(), ids.end(), id);
    if (found == ids.end())
      return ScanHeader::kRefused;
    components->push_back(int(found - ids.begin()));
  }
  *ss = p[at + 3 + 2 * count];
  *se = p[at + 4 + 2 * count];
  return ScanHeader::kRead;
}

JpegLayout WalkJpeg(std::string_view data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = data.size();
  JpegLayout layout;
  if (n < 2 || p[0] != 0xFF || p[1] != 0xD8)
    return layout;
  bool frame = false;
  // The frame's component ids, by index.
  std::vector<uint8_t> ids;
  // A scan header libjpeg refuses: the decode fails there, so the scans
  // after it are counted but cost nothing.
  bool stopped = false;
  size_t at = NextMarker(p, n, 2);
  while (at < n) {
    const uint8_t marker = p[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at = NextMarker(p, n, at);
      continue;
    }
    if (marker == 0xD9)  // EOI: the decoder reads no further
      break;
    const bool sof = marker == 0xC0 || marker == 0xC1 || marker == 0xC2 ||
                     marker == 0xC9 || marker == 0xCA;
    const bool table =
        marker == 0xC4 || marker == 0xCC || marker == 0xDB || marker == 0xDD;
    // Skipped by their length, however short it claims to be.
    const bool skipped =
        marker == 0xDC || marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF);
    // Other frame types, a second SOI, unknown markers: libjpeg stops.
    if (!sof && !table && !skipped && marker != 0xDA)
      return layout;
    if (at + 2 > n)
      break;
    size_t length = Big16(p + at);
    if (length < 2 && !skipped)
      return layout;
    length = std::max<size_t>(length, 2);
    if (sof) {
      if (frame || at + 8 > n || at + length > n)
        return layout;
      frame = true;
      JpegFrame& f = layout.frame;
      f.height = Big16(p + at + 3);
      f.width = Big16(p + at + 5);
      f.arithmetic = marker == 0xC9 || marker == 0xCA;
      f.progressive = marker == 0xC2 || marker == 0xCA;
      const size_t count = p[at + 7];
      // Checked by libjpeg before it decodes anything (get_sof,
      // initial_setup).
      if (count < 1 || count > MAX_COMPONENTS || length != 8 + 3 * count)
        return layout;
      for (size_t c = 0; c < count; ++c) {
        const int h = p[at + 9 + 3 * c] >> 4, v = p[at + 9 + 3 * c] & 15;
        if (h < 1 || h > MAX_SAMP_FACTOR || v < 1 || v > MAX_SAMP_FACTOR)
          return layout;
        // Ids alike: libjpeg makes up others, not followed here.
        if (std::find(ids.begin(), ids.end(), p[at + 8 + 3 * c]) != ids.end())
          return layout;
        f.sampling.emplace_back(h, v);
        ids.push_back(p[at + 8 + 3 * c]);
      }
    }
    if (marker == 0xDA) {
      if (!frame)
        return layout;
      ++layout.scans;
      if (!stopped && layout.scans <= kMaxScans) {
        std::vector<int> components;
        int ss = 0, se = 0;
        switch (ReadScan(p, n, at, length, ids, &components, &ss, &se)) {
          case ScanHeader::kRead:
            layout.scanWork += ScanWork(layout.frame, components, ss, se);
            break;
          case ScanHeader::kRefused:
            stopped = true;
            break;
          case ScanHeader::kUnfollowed:
            return layout;
        }
      }
    }
    at = std::min(n, at + length);
    // A scan's data: FF 00 and RSTn belong to it, any other marker ends it.
    if (marker == 0xDA) {
      while ((at = NextMarker(p, n, at, &layout.fill)) < n && p[at] >= 0xD0 && p[at] <= 0xD7)
        ++at;
    } else {
      at = NextMarker(p, n, at, &layout.fill);
    }
  }
  // The end, or data cut short: the decoder stops there too.
  layout.readable = frame;
  return layout;
}

// The most a file within the limits can cost: kMaxScans scans, each over
// four full-size components (a scan holds at most four), arithmetic-coded.
size_t MostWork(const DecodeLimits& limits) {
  JpegFrame frame;
  frame.width = size_t(std::max(0, limits.maxWidth));
  frame.height = size_t(std::max(0, limits.maxHeight));
  frame.arithmetic = true;
  frame.sampling.assign(MAX_COMPS_IN_SCAN, {1, 1});
  const std::vector<int> all = {0, 1, 2, 3};
  return FrameWork(frame, kMaxScans * ScanWork(frame, all, 0, DCTSIZE2 - 1));
}

struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

struct JpegState {
  JpegState(const DecodeOptions& options, std::string_view data, size_t fill)
      : work(options.work), pace(options.cpuClock, 1), dataSize(data.size()), fill(fill) {}

  std::string error;
  std::unique_ptr<graphics::Image> image;
  std::vector<uint8_t> rowBuffer;
  jpeg_progress_mgr progress{};
  // The frame as the decoder set it up, the scans begun and their work.
  JpegFrame frame;
  int scansCounted = 0;
  size_t scanWork = 0;
  // Checked at every row libjpeg decodes, against the work begun and the
  // coded bytes it read while decoding rows of a scan: bytes passed between
  // scans, skipped as stray (`skipped`) or passed as fill (`fill`, from the
  // walk) earn nothing.
  DecodeWork* const work;
  DecodePace pace;
  const size_t dataSize;
  int pacedScan = 0;
  size_t pacedAt = 0;
  size_t codedBytes = 0;
  size_t skipped = 0;
  const size_t fill;
};

// The honest time of what the decode has begun and read (decode_pace.h).
double HonestNs(const JpegState& state) {
  const size_t work = FrameWork(state.frame, state.scanWork);
  const size_t passed = state.skipped + state.fill;
  const double bytes = state.codedBytes > passed ? double(state.codedBytes - passed) : 0;
  return state.frame.arithmetic
             ? kPaceNsPerArithmeticPixel * double(work) + kPaceNsPerArithmeticByte * bytes
             : kPaceNsPerJpegPixel * double(work) + kPaceNsPerHuffmanByte * bytes;
}

JpegFrame FrameOf(const jpeg_decompress_struct& cinfo) {
  JpegFrame frame;
  frame.width = cinfo.image_width;
  frame.height = cinfo.image_height;
  frame.arithmetic = cinfo.arith_code;
  frame.progressive = cinfo.progressive_mode;
  for (int c = 0; c < cinfo.num_components; ++c)
    frame.sampling.emplace_back(cinfo.comp_info[c].h_samp_factor,
                                cinfo.comp_info[c].v_samp_factor);
  return frame;
}

void OnErrorExit(j_common_ptr cinfo) {
  JpegError* err = reinterpret_cast<JpegError*>(cinfo->err);
  longjmp(err->jump, 1);
}

// Warnings mean damaged data (a cut file is padded with grey by the
// library): refused, except stray bytes between markers, which common
// writers leave and which lose nothing (counted: they earn the pace nothing).
void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0)
    return;
  if (cinfo->err->msg_code != JWRN_EXTRANEOUS_DATA)
    cinfo->err->error_exit(cinfo);
  if (auto* state = static_cast<JpegState*>(cinfo->client_data))
    state->skipped += size_t(std::max(0, cinfo->err->msg_parm.i[0]));
}

void OnProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor)
    return;
  j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
  JpegState* state = static_cast<JpegState*>(cinfo->client_data);
  if (size_t(d->input_scan_number) > kMaxScans) {
    state->error = "jpeg: too many scans";
    cinfo->err->error_exit(cinfo);
  }
  // Called before each scan's first row is decoded, once its header is
  // read: the scan is counted as the decoder set it up.
  if (d->input_scan_number > state->scansCounted && d->comps_in_scan > 0 &&
      !state->frame.sampling.empty()) {
    state->scansCounted = d->input_scan_number;
    std::vector<int> components;
    for (int i = 0; i < d->comps_in_scan; ++i)
      components.push_back(d->cur_comp_info[i]->component_index);
    state->scanWork += ScanWork(state->frame, components, d->Ss, d->Se);
  }
  const size_t at = state->dataSize - d->src->bytes_in_buffer;
  if (d->input_scan_number == state->pacedScan && at > state->pacedAt)
    state->codedBytes += at - state->pacedAt;
  state->pacedScan = d->input_scan_number;
  state->pacedAt = at;
  if (state->frame.sampling.empty())
    return;
  const bool over = state->pace.over(HonestNs(*state));
  if (state->work)
    state->work->honest = state->pace.honest();
  if (over) {
    state->error = "jpeg: decode ran past its budget";
    cinfo->err->error_exit(cinfo);
  }
}

void NoOutput(j_common_ptr) {}

void InstallErrors(JpegError* err) {
  jpeg_std_error(&err->pub);
  err->pub.error_exit = OnErrorExit;
  err->pub.emit_message = OnMessage;
  err->pub.output_message = NoOutput;
}

std::string MessageOf(j_common_ptr cinfo) {
  char buffer[JMSG_LENGTH_MAX] = {};
  cinfo->err->format_message(cinfo, buffer);
  return std::string("jpeg: ") + buffer;
}

// CMYK as Adobe writes it (inverted) or plain, to premultiplied opaque RGBA.
void CmykRowToRgba(const uint8_t* cmyk,
                   uint8_t* out,
                   size_t width,
                   bool inverted) {
  for (size_t i = 0; i < width; ++i, cmyk += 4, out += 4) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned v = inverted ? cmyk[c] : 255u - cmyk[c];
      out[c] = static_cast<uint8_t>((v * k + 127) / 255);
    }
    out[3] = 255;
  }
}

// The largest DCT scale-down whose output still covers what the fitted
// image needs.
int ScaleDenominator(unsigned width,
                     unsigned height,
                     const DecodeOptions& options) {
  if (!(options.targetPixels.width > 0) || !(options.targetPixels.height > 0))
    return 1;
  const graphics::Size fitted = FittedPixelSize(
      int(width), int(height), options.targetPixels, options.resizeMode);
  for (int denom : {8, 4, 2}) {
    const double w = std::ceil(double(width) / denom),
                 h = std::ceil(double(height) / denom);
    if (w >= fitted.width && h >= fitted.height)
      return denom;
  }
  return 1;
}

bool DecodeGuarded(jpeg_decompress_struct* cinfo,
                   JpegError* err,
                   JpegState* state,
                   std::string_view data,
                   const DecodeOptions* options) {
  if (setjmp(err->jump)) {
    if (state->error.empty())
      state->error = MessageOf(reinterpret_cast<j_common_ptr>(cinfo));
    return false;
  }
  jpeg_create_decompress(cinfo);
  cinfo->client_data = state;
  cinfo->mem->max_memory_to_use =
      static_cast<long>(options->limits.maxDecodedBytes);
  state->progress.progress_monitor = OnProgress;
  cinfo->progress = &state->progress;
  jpeg_mem_src(cinfo, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(cinfo, TRUE);
  const unsigned width = cinfo->image_width, height = cinfo->image_height;
  if (width == 0 || height == 0 || width > unsigned(options->limits.maxWidth) ||
      height > unsigned(options->limits.maxHeight)) {
    state->error = "jpeg: image larger than the limit";
    longjmp(err->jump, 1);
  }
  if (size_t(width) * height * 4 > options->limits.maxDecodedBytes) {
    state->error = "jpeg: decoded size over the limit";
    longjmp(err->jump, 1);
  }
  state->frame = FrameOf(*cinfo);
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK ||
                    cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo->scale_num = 1;
  cinfo->scale_denom =
      static_cast<unsigned>(ScaleDenominator(width, height, *options));
  jpeg_start_decompress(cinfo);
  const int w = int(cinfo->output_width), h = int(cinfo->output_height);
  state->image = std::make_unique<graphics::Image>(w, h, options->scale);
  state->image->setHasAlpha(false);
  if (cmyk)
    state->rowBuffer.resize(size_t(w) * 4);
  while (cinfo->output_scanline < cinfo->output_height) {
    const int y = int(cinfo->output_scanline);
    JSAMPROW row = cmyk ? state->rowBuffer.data() : state->image->row(y);
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) {
      state->error = "jpeg: truncated data";
      longjmp(err->jump, 1);
    }
    if (cmyk)
      CmykRowToRgba(row, state->image->row(y), size_t(w),
                    cinfo->saw_Adobe_marker);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

struct JpegOutput {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::string error;
};

bool EncodeGuarded(jpeg_compress_struct* cinfo,
                   JpegError* err,
                   JpegOutput* out,
                   const graphics::Image* image,
                   int quality) {
  if (setjmp(err->jump)) {
    out->error = MessageOf(reinterpret_cast<j_common_ptr>(cinfo));
    return false;
  }
  jpeg_create_compress(cinfo);
  jpeg_mem_dest(cinfo, &out->buffer, &out->size);
  cinfo->image_width = JDIMENSION(image->pixelWidth());
  cinfo->image_height = JDIMENSION(image->pixelHeight());
  // Premultiplied colour is the colour over black; the fourth byte is skipped.
  cinfo->input_components = 4;
  cinfo->in_color_space = JCS_EXT_RGBX;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image->row(int(cinfo->next_scanline)));
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

graphics::ImagePtr DecodeJpeg(std::string_view data,
                              const DecodeOptions& options,
                              std::string* error) {
  if (!InputWithinLimit(data, options.limits, "jpeg", error))
    return nullptr;
  // Refused before any of them is decoded (the progress check stays for
  // what the walk cannot follow).
  const JpegLayout layout = WalkJpeg(data);
  if (layout.scans > kMaxScans) {
    if (error)
      *error = "jpeg: too many scans";
    return nullptr;
  }
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  InstallErrors(&err);
  cinfo.err = &err.pub;
  JpegState state(options, data, layout.fill);
  const bool ok = DecodeGuarded(&cinfo, &err, &state, data, &options);
  const graphics::Size original{double(cinfo.image_width),
                                double(cinfo.image_height)};
  jpeg_destroy_decompress(&cinfo);
  if (options.work && state.scansCounted > 0)
    options.work->pixels += FrameWork(state.frame, state.scanWork);
  if (!ok) {
    if (error)
      *error = state.error.empty() ? "jpeg: cannot decode" : state.error;
    return nullptr;
  }
  return std::make_shared<graphics::Image>(
      FitToTarget(std::move(*state.image), options.targetPixels,
                  options.resizeMode, options.clip, original));
}

DecodeCost EstimateJpegCost(std::string_view data,
                            const DecodeOptions& options) {
  if (!InputWithinLimit(data, options.limits, "jpeg", nullptr))
    return {};
  const JpegLayout layout = WalkJpeg(data);
  if (!layout.readable)
    return {MostWork(options.limits), 1};
  return {FrameWork(layout.frame, layout.scanWork), 1};
}

std::optional<std::string> EncodeJpeg(const graphics::Image& image,
                                      double quality,
                                      std::string* error) {
  if (image.isEmpty()) {
    if (error)
      *error = "jpeg: empty image";
    return std::nullopt;
  }
  const double q = std::isnan(quality) ? 1.0 : std::clamp(quality, 0.0, 1.0);
  jpeg_compress_struct cinfo{};
  JpegError err{};
  InstallErrors(&err);
  cinfo.err = &err.pub;
  JpegOutput out;
  const bool ok = EncodeGuarded(&cinfo, &err, &out, &image,
                                static_cast<int>(std::lround(q * 100)));
  jpeg_destroy_compress(&cinfo);
  std::optional<std::string> result;
  if (ok)
    result.emplace(reinterpret_cast<const char*>(out.buffer), out.size);
  std::free(out.buffer);
  if (!ok && error)
    *error = out.error;
  return result;
}

}  // namespace image
