#include "platform/image/codec.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <functional>

#include "tests/platform/image/image_test_support.h"
#include "tests/platform/image/inflate_counter.h"
#include "tests/support/jpeg_scans.h"
#include "tests/support/resident_memory.h"

namespace image::testing {
namespace {

using graphics::Image;
using graphics::Rgba8;

std::string Png(const Image& image) {
  auto data = EncodePng(image);
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

std::string Jpeg(const Image& image, double quality = 0.95) {
  auto data = EncodeJpeg(image, quality);
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

graphics::ImagePtr Decode(const std::string& data, DecodeOptions options = {}) {
  std::string error;
  graphics::ImagePtr image = DecodeImage(data, options, &error);
  EXPECT_TRUE(image) << error;
  return image;
}

TEST(ImageCodecTest, PngRoundTripKeepsPremultipliedPixelsAndAlpha) {
  Image translucent(3, 2, 2);
  translucent.setPixel(0, 0, {255, 0, 0, 255});
  translucent.setPixel(1, 0, {64, 32, 0, 128});
  translucent.setPixel(2, 0, {1, 1, 1, 3});
  translucent.setPixel(0, 1, {0, 0, 0, 0});
  translucent.setPixel(1, 1, {10, 20, 30, 40});
  translucent.setPixel(2, 1, {200, 100, 50, 255});
  DecodeOptions options;
  options.scale = 2;
  graphics::ImagePtr back = Decode(Png(translucent), options);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->hasAlpha());
  EXPECT_EQ(back->scale(), 2);
  EXPECT_EQ(back->size(), (graphics::Size{1.5, 1}));
  EXPECT_EQ(MaxChannelDifference(*back, translucent), 0);

  Image opaque = Ramp(5, 3);
  std::string data = Png(opaque);
  graphics::ImagePtr opaqueBack = Decode(data);
  ASSERT_TRUE(opaqueBack);
  EXPECT_FALSE(opaqueBack->hasAlpha());
  EXPECT_EQ(MaxChannelDifference(*opaqueBack, opaque), 0);
  // An opaque image is written as RGB (colour type 2 in IHDR).
  EXPECT_EQ(data[25], 2);
}

TEST(ImageCodecTest, JpegRoundTripIsCloseAndOpaque) {
  Image ramp = Ramp(32, 16);
  graphics::ImagePtr back = Decode(Jpeg(ramp));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->hasAlpha());
  EXPECT_LE(MaxChannelDifference(*back, ramp), 12);
  // Lower quality, smaller file.
  EXPECT_LT(Jpeg(Ramp(64, 64), 0.2).size(), Jpeg(Ramp(64, 64), 1.0).size());
  EXPECT_FALSE(EncodeJpeg(Image(0, 4), 0.5).has_value());
  EXPECT_FALSE(EncodePng(Image()).has_value());
}

TEST(ImageCodecTest, EncoderChoosesByAlpha) {
  Image opaque = Ramp(4, 4);
  Image translucent = opaque;
  translucent.setPixel(0, 0, {0, 0, 0, 0});
  translucent.setHasAlpha(true);
  auto jpeg = EncodeImageData(opaque, 0.6);
  auto png = EncodeImageData(translucent, 0.6);
  ASSERT_TRUE(jpeg && png);
  EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(png->substr(0, 4), "\x89PNG");
  EXPECT_EQ(SniffImageFormat(*jpeg), ImageFormat::kJpeg);
  EXPECT_EQ(SniffImageFormat(*png), ImageFormat::kPng);
  EXPECT_EQ(SniffImageFormat("GIF89a...."), ImageFormat::kGif);
  EXPECT_EQ(SniffImageFormat("<html>"), ImageFormat::kUnknown);
}

TEST(ImageCodecTest, StillImagesAreFittedToTheTarget) {
  struct Case {
    const char* name;
    bool jpeg;
    int width, height;
    graphics::Size target;
    ResizeMode mode;
    bool clip;
    int expectWidth, expectHeight;
  };
  const Case cases[] = {
      {"png cover", false, 64, 32, {8, 8}, ResizeMode::kCover, false, 16, 8},
      {"png contain", false, 64, 32, {8, 8}, ResizeMode::kContain, false, 8, 4},
      {"png stretch", false, 64, 32, {8, 8}, ResizeMode::kStretch, false, 8, 8},
      {"png cover clipped",
       false,
       64,
       32,
       {8, 8},
       ResizeMode::kCover,
       true,
       8,
       8},
      {"png never enlarged",
       false,
       6,
       6,
       {60, 60},
       ResizeMode::kCover,
       false,
       6,
       6},
      {"png no target",
       false,
       64,
       32,
       {0, 0},
       ResizeMode::kCover,
       false,
       64,
       32},
      {"jpeg cover (DCT scaled)",
       true,
       64,
       32,
       {8, 8},
       ResizeMode::kCover,
       false,
       16,
       8},
      {"jpeg odd sizes",
       true,
       100,
       30,
       {7, 7},
       ResizeMode::kCover,
       false,
       23,
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image source = Ramp(c.width, c.height);
    DecodeOptions options;
    options.targetPixels = c.target;
    options.resizeMode = c.mode;
    options.clip = c.clip;
    graphics::ImagePtr image =
        Decode(c.jpeg ? Jpeg(source) : Png(source), options);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), c.expectWidth);
    EXPECT_EQ(image->pixelHeight(), c.expectHeight);
  }
}

// Fitting works a few rows at a time: shrinking only the height once
// held four floats for every pixel of the full-height image (four times the
// decoded frame, past the decode limits).
TEST(ImageCodecTest, FittingTakesLittleMemoryBeyondTheFrame) {
  if (!corvane::testing::kResidentFiguresHold) GTEST_SKIP() << "no resident figures";
  const int side = 1024;
  const size_t frameBytes = size_t(side) * side * 4;
  const std::string data = Png(Ramp(side, side));
  DecodeOptions options;
  options.targetPixels = {double(side), 1};
  options.resizeMode = ResizeMode::kStretch;
  corvane::testing::ResidentPeakGrowth growth;
  graphics::ImagePtr image = Decode(data, options);
  const size_t grown = growth.bytes();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), side);
  EXPECT_EQ(image->pixelHeight(), 1);
  EXPECT_LT(grown, 2 * frameBytes) << "peak growth " << grown / 1024 << " KiB";
}

TEST(ImageCodecTest, DownsizingAveragesPremultipliedPixels) {
  // Opaque white beside transparent: the average is half-covered white, not
  // a dark grey.
  Image source(2, 1);
  source.setPixel(0, 0, {255, 255, 255, 255});
  DecodeOptions options;
  options.targetPixels = {1, 1};
  options.resizeMode = ResizeMode::kStretch;
  graphics::ImagePtr image = Decode(Png(source), options);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixel(0, 0), (Rgba8{128, 128, 128, 128}));
}

// Canvas 4 x 4, palette red, green, blue, black.
GifRecipe DisposalGif(int loops) {
  GifRecipe recipe;
  recipe.loops = loops;
  GifFrame f0 = SolidFrame(0, 0, 4, 4, 0);
  f0.delay = 10;
  f0.disposal = DISPOSE_DO_NOT;
  GifFrame f1 = SolidFrame(1, 1, 2, 2, 1);
  f1.delay = 20;
  f1.disposal = DISPOSE_BACKGROUND;
  GifFrame f2 = SolidFrame(0, 0, 1, 1, 2);
  f2.delay = 0;  // shown for 0.1 s, as browsers do
  f2.disposal = DISPOSE_PREVIOUS;
  GifFrame f3 = SolidFrame(3, 3, 1, 1, 3);
  f3.delay = 30;
  f3.transparent = 3;
  recipe.frames = {f0, f1, f2, f3};
  return recipe;
}

TEST(ImageCodecTest, GifFramesAreCompositedByDisposal) {
  graphics::ImagePtr image = Decode(WriteGif(DisposalGif(0)));
  ASSERT_TRUE(image && image->animation());
  const graphics::ImageAnimation& animation = *image->animation();
  ASSERT_EQ(animation.frames.size(), 4u);
  EXPECT_TRUE(animation.isValid());
  const Rgba8 red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255},
      clear{};
  auto at = [&](size_t frame, int x, int y) {
    return animation.frames[frame]->pixel(x, y);
  };
  EXPECT_EQ(at(0, 1, 1), red);
  EXPECT_EQ(at(1, 1, 1), green);
  EXPECT_EQ(at(1, 0, 0), red);
  // Frame 1 went back to the background (transparent) under frame 2.
  EXPECT_EQ(at(2, 1, 1), clear);
  EXPECT_EQ(at(2, 2, 2), clear);
  EXPECT_EQ(at(2, 0, 0), blue);
  // Frame 2 went back to what was before it; frame 3's pixel is transparent.
  EXPECT_EQ(at(3, 0, 0), red);
  EXPECT_EQ(at(3, 3, 3), red);
  EXPECT_EQ(at(3, 1, 1), clear);
  EXPECT_FALSE(animation.frames[0]->hasAlpha());
  EXPECT_TRUE(animation.frames[2]->hasAlpha());
  // The image itself is the first frame.
  EXPECT_EQ(MaxChannelDifference(*image, *animation.frames[0]), 0);

  // Delays 0.1, 0.2, 0.1 (from 0), 0.3.
  EXPECT_NEAR(animation.duration, 0.7, 1e-9);
  const double expected[] = {0, 0.1 / 0.7, 0.3 / 0.7, 0.4 / 0.7, 1.0};
  ASSERT_EQ(animation.keyTimes.size(), 5u);
  for (size_t i = 0; i < 5; ++i)
    EXPECT_NEAR(animation.keyTimes[i], expected[i], 1e-9);
  EXPECT_NEAR(animation.frameDuration(1), 0.2, 1e-9);
}

TEST(ImageCodecTest, GifLoopCountBecomesRepeatCount) {
  struct Case {
    int loops;
    double repeat;
  };
  for (const Case& c :
       {Case{0, graphics::ImageAnimation::kForever}, Case{3, 3}, Case{-1, 1}}) {
    SCOPED_TRACE(c.loops);
    graphics::ImagePtr image = Decode(WriteGif(DisposalGif(c.loops)));
    ASSERT_TRUE(image && image->animation());
    EXPECT_EQ(image->animation()->repeatCount, c.repeat);
  }
}

TEST(ImageCodecTest, GifEdgeForms) {
  // Interlaced rows arrive in the order 0, 4, 2, 6, 1, 3, 5, 7.
  GifRecipe interlaced;
  interlaced.width = 1;
  interlaced.height = 8;
  interlaced.palette.clear();
  for (int i = 0; i < 8; ++i)
    interlaced.palette.push_back({uint8_t(i * 10), 0, 0});
  GifFrame frame = SolidFrame(0, 0, 1, 8, 0);
  frame.interlace = true;
  frame.indices = {0, 4, 2, 6, 1, 3, 5, 7};
  interlaced.frames = {frame};
  graphics::ImagePtr image = Decode(WriteGif(interlaced));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->animation());
  for (int y = 0; y < 8; ++y)
    EXPECT_EQ(image->pixel(0, y).r, y * 10) << y;

  // A frame partly outside the canvas is clipped.
  GifRecipe spill;
  spill.frames = {SolidFrame(0, 0, 4, 4, 2), SolidFrame(2, 2, 4, 4, 1)};
  graphics::ImagePtr spilled = Decode(WriteGif(spill));
  ASSERT_TRUE(spilled && spilled->animation());
  EXPECT_EQ(spilled->animation()->frames[1]->pixel(3, 3),
            (Rgba8{0, 255, 0, 255}));
  EXPECT_EQ(spilled->animation()->frames[1]->pixel(1, 1),
            (Rgba8{0, 0, 255, 255}));
}

TEST(ImageCodecTest, LimitsAreCheckedBeforeDecoding) {
  DecodeLimits small;
  small.maxWidth = 16;
  small.maxHeight = 16;
  small.maxDecodedBytes = 16 * 16 * 4;
  small.maxInputBytes = 4096;

  // A GIF header claiming a 65535 x 65535 canvas with one tiny frame.
  GifRecipe hugeSpec;
  hugeSpec.width = 65535;
  hugeSpec.height = 65535;
  hugeSpec.frames = {SolidFrame(0, 0, 1, 1, 0)};

  struct Case {
    const char* name;
    std::string data;
    DecodeLimits limits;
  };
  const Case cases[] = {
      {"png too wide", Png(Ramp(17, 2)), small},
      {"png too tall", Png(Ramp(2, 17)), small},
      {"jpeg too wide", Jpeg(Ramp(17, 2)), small},
      {"gif canvas too large", WriteGif(hugeSpec), DecodeLimits{}},
      {"input too large", Png(Ramp(64, 64)),
       DecodeLimits{50, 4096, 4096, 1u << 27}},
      {"png decoded over budget", Png(Ramp(16, 16)),
       DecodeLimits{4096, 16, 16, 1000}},
      {"jpeg decoded over budget", Jpeg(Ramp(16, 16)),
       DecodeLimits{4096, 16, 16, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions options;
    options.limits = c.limits;
    std::string error;
    EXPECT_EQ(DecodeImage(c.data, options, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

// Scans are counted from the markers before any is decoded: past the limit
// a file fails at once, not after hundreds of passes over its pixels. Here
// the eleventh scan names no component of the frame, so a decode that
// started would fail there for that instead.
TEST(ImageCodecTest, ScansPastTheLimitAreRefusedBeforeDecoding) {
  std::string ten = corvane::testing::ScannedJpeg(16, 16, 10);
  std::string error;
  ASSERT_TRUE(DecodeImage(ten, {}, &error)) << error;
  const std::string foreignScan("\xFF\xDA\x00\x08\x01\x09\x00\x00\x3F\x00\x00", 11);
  std::string damaged = ten;
  damaged.insert(damaged.size() - 2, foreignScan);
  EXPECT_FALSE(DecodeImage(damaged, {}, &error));
  EXPECT_EQ(error.find("too many scans"), std::string::npos) << error;
  std::string many = ten;
  for (int i = 0; i < 500; ++i)
    many.insert(many.size() - 2, foreignScan);
  EXPECT_FALSE(DecodeImage(many, {}, &error));
  EXPECT_EQ(error, "jpeg: too many scans");
}

TEST(ImageCodecTest, GifOverTheBudgetFallsBackToItsFirstFrame) {
  // Thousands of frames: far more than the budget holds.
  GifRecipe many;
  many.width = 16;
  many.height = 16;
  for (int i = 0; i < 3000; ++i)
    many.frames.push_back(SolidFrame(0, 0, 16, 16, uint8_t(i % 3)));
  const std::string data = WriteGif(many);
  DecodeOptions options;
  options.limits.maxDecodedBytes = 64 * 16 * 16 * 4;
  graphics::ImagePtr image = Decode(data, options);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->animation());
  EXPECT_EQ(image->pixel(5, 5), (Rgba8{255, 0, 0, 255}));
  // Under the default budget they all decode.
  graphics::ImagePtr all = Decode(data);
  ASSERT_TRUE(all && all->animation());
  EXPECT_EQ(all->animation()->frames.size(), 3000u);
}

// A small GIF of large frames: one full canvas, then small patches.
std::string LargeAnimation(int side, int frames) {
  GifRecipe recipe;
  recipe.width = side;
  recipe.height = side;
  recipe.frames.push_back(SolidFrame(0, 0, side, side, 0));
  for (int i = 1; i < frames; ++i)
    recipe.frames.push_back(SolidFrame(i * 8, i * 8, 8, 8, uint8_t(i % 4)));
  return WriteGif(recipe);
}

TEST(ImageCodecTest, GifFramesAreFittedToTheTarget) {
  // (The loader's tests hold ten large ones.)
  DecodeOptions options;
  options.targetPixels = {40, 40};
  graphics::ImagePtr image = Decode(LargeAnimation(400, 8), options);
  ASSERT_TRUE(image && image->animation());
  ASSERT_EQ(image->animation()->frames.size(), 8u);
  for (const graphics::ImagePtr& frame : image->animation()->frames)
    EXPECT_EQ(frame->size(), (graphics::Size{40, 40}));
  EXPECT_EQ(image->size(), (graphics::Size{40, 40}));
  // The green patch of the second frame shows, averaged into its pixels.
  EXPECT_EQ(image->animation()->frames[0]->pixel(1, 1).g, 0);
  EXPECT_GT(image->animation()->frames[1]->pixel(1, 1).g, 0);

  // The budget counts frames as fitted: full-size frames over it would have
  // fallen back to the first alone.
  options.targetPixels = {16, 16};
  options.limits.maxDecodedBytes = 2 * 64 * 64 * 4;
  graphics::ImagePtr fitted = Decode(LargeAnimation(64, 4), options);
  ASSERT_TRUE(fitted && fitted->animation());
  EXPECT_EQ(fitted->animation()->frames.size(), 4u);
  // Clipping crops every frame alike.
  options.targetPixels = {8, 16};
  options.clip = true;
  graphics::ImagePtr clipped = Decode(LargeAnimation(64, 4), options);
  ASSERT_TRUE(clipped && clipped->animation());
  for (const graphics::ImagePtr& frame : clipped->animation()->frames)
    EXPECT_EQ(frame->size(), (graphics::Size{8, 16}));
}

// Every frame is composed on the whole canvas, however small it is kept:
// past the composition bound (frames x canvas pixels) the first frame alone.
TEST(ImageCodecTest, GifPastTheCompositionBoundFallsBackToItsFirstFrame) {
  DecodeOptions options;
  options.targetPixels = {8, 8};
  options.limits.maxComposedPixels = 10 * 96 * 96;
  struct Case {
    int frames;
    bool animated;
  };
  for (const Case& c : {Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.frames);
    graphics::ImagePtr image = Decode(LargeAnimation(96, c.frames), options);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->animation() != nullptr, c.animated);
    EXPECT_EQ(image->size(), (graphics::Size{8, 8}));
  }
}

// A GIF of `frames` frames of `side` x `side` on a screen of the given size.
std::string FramesOnScreen(int screenWidth, int screenHeight, int side, int frames,
                           bool interlace = false) {
  GifRecipe recipe;
  recipe.width = screenWidth;
  recipe.height = screenHeight;
  for (int i = 0; i < frames; ++i) {
    recipe.frames.push_back(SolidFrame(0, 0, side, side, uint8_t(i % 3)));
    recipe.frames.back().interlace = interlace;
  }
  return WriteGif(recipe);
}

// A 1 x 1 GIF whose frame's codes are `clears` clear codes (three bits each,
// eight to three bytes), then its pixel and the end code.
std::string ClearCodesGif(int clears) {
  std::string codes;
  for (int i = 0; i < clears / 8; ++i)
    codes += "\x24\x49\x92";
  codes += '\x28';
  std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) +
                    std::string("\0\0\0\xff\xff\xff", 6) + std::string("\x2c\0\0\0\0\x01\x00\x01\x00\x00\x02", 11);
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - at);
    gif += char(n);
    gif += codes.substr(at, n);
  }
  return gif + std::string("\0;", 2);
}

// An opaque picture as an Adam7 interlaced RGB PNG (the encoder writes none).
std::string InterlacedPng(const Image& image) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, png_uint_32(image.pixelWidth()), png_uint_32(image.pixelHeight()), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_filler(png, 0, PNG_FILLER_AFTER);  // the fourth byte of each pixel is dropped
  std::vector<png_bytep> rows;
  for (int y = 0; y < image.pixelHeight(); ++y)
    rows.push_back(const_cast<png_bytep>(image.row(y)));
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// What a decode costs is what the library does (the rows giflib decodes, the
// bytes zlib inflates), whatever the headers say: the estimate the loader
// queues by and the work counted as the decode runs agree, and the rows
// below a GIF's screen, the image data after a PNG's last row and text
// nobody reads are never decoded. Honest files come out as before.
TEST(ImageCodecTest, ADecodeCostsWhatTheLibraryDoes) {
  std::vector<std::string> text;
  for (int i = 0; i < 16; ++i) {
    const std::string zeros = std::string("Comment\0\0", 9) + Deflate("", 1 << 20);
    text.push_back(PngChunk(i % 2 ? "zTXt" : "iTXt",
                            i % 2 ? zeros : std::string("Comment\0\1\0\0\0", 12) + Deflate("", 1 << 20)));
  }
  std::string honest = Png(Ramp(30, 20));
  const std::string honestText =
      PngChunk("tEXt", std::string("Title\0a picture", 15)) +
      PngChunk("zTXt", std::string("Comment\0\0", 9) + Deflate("said twice, said twice"));
  std::string honestWithText = honest;
  honestWithText.insert(33, honestText);  // after the header chunk
  DecodeOptions bounded;
  bounded.limits.maxComposedPixels = 64 * 64 * 2;
  struct Case {
    const char* what;
    std::string data;
    DecodeOptions options;
    size_t estimate, frames, decoded, inflatedAtMost;
    graphics::Size size;
  };
  const Case cases[] = {
      {"frames of 256 x 256 on a 1 x 1 screen", FramesOnScreen(1, 1, 256, 20), {},
       20 * 256, 20, 20 * 256, 0, {1, 1}},
      {"frames of 256 x 256 on a 1 x 256 screen", FramesOnScreen(1, 256, 256, 20), {},
       20 * 256 * 256, 20, 20 * 256 * 256, 0, {1, 256}},
      {"interlaced frames past their screen", FramesOnScreen(1, 1, 64, 2, true), {},
       2 * 64 * 64, 2, 2 * 64 * 64, 0, {1, 1}},
      {"wide frames past the composition bound", FramesOnScreen(1, 64, 64, 3), bounded,
       64 * 64, 1, 64 * 64, 0, {1, 64}},
      {"a 1 x 1 gif of 8000 clear codes", ClearCodesGif(8000), {}, 1 + 7999 * 64, 1, 1, 0, {1, 1}},
      {"a gif whose frames fit its screen", LargeAnimation(64, 4), {},
       4 * 64 * 64, 4, 64 * 64 + 3 * 8 * 8, 0, {64, 64}},
      {"a png row and 64 MiB of image data after it", OneRowPng(4, 64u << 20), {},
       4, 1, 4, 64 << 10, {4, 1}},
      {"a png behind 16 MiB of compressed text", OneRowPng(4, 0, text), {},
       4, 1, 4, 64 << 10, {4, 1}},
      {"a png with a little text", honestWithText, {}, 600, 1, 600, 64 << 10, {30, 20}},
      {"an interlaced png", InterlacedPng(Ramp(13, 11)), {}, 143, 1, 143, 64 << 10, {13, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodeCost cost = EstimateDecodeCost(c.data, c.options);
    EXPECT_EQ(cost.pixels, c.estimate);
    EXPECT_EQ(cost.frames, c.frames);
    DecodeWork work;
    DecodeOptions options = c.options;
    options.work = &work;
    const size_t inflatedBefore = InflatedOnThisThread();
    graphics::ImagePtr image = Decode(c.data, options);
    const size_t inflated = InflatedOnThisThread() - inflatedBefore;
    EXPECT_EQ(work.pixels, c.decoded);
    if (c.inflatedAtMost > 0) {
      EXPECT_LE(inflated, c.inflatedAtMost);
      EXPECT_GT(inflated, 0u);  // the count sees libpng's inflating at all
    }
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), c.size);
    EXPECT_EQ(image->animation() ? image->animation()->frames.size() : 1u, c.frames);
  }
  // What shows is what showed: the screen's pixel of each frame, the row,
  // the picture as without its text.
  graphics::ImagePtr tiny = Decode(FramesOnScreen(1, 1, 256, 3));
  ASSERT_TRUE(tiny && tiny->animation());
  EXPECT_EQ(tiny->animation()->frames[1]->pixel(0, 0), (Rgba8{0, 255, 0, 255}));
  EXPECT_EQ(Decode(OneRowPng(4, 64u << 20))->pixel(3, 0), (Rgba8{200, 200, 200, 255}));
  EXPECT_EQ(MaxChannelDifference(*Decode(honestWithText), *Decode(honest)), 0);
  // A frame that alone passes the composition bound has no fallback.
  std::string error;
  EXPECT_FALSE(DecodeImage(ClearCodesGif(8000), bounded, &error));
  EXPECT_EQ(error, "gif: frame costs more than the limit");
  EXPECT_EQ(MaxChannelDifference(*Decode(InterlacedPng(Ramp(13, 11))), Ramp(13, 11)), 0);
}

// A CPU clock for the pace that moves on by `step` at each read.
CpuClock SteppingClock(std::chrono::nanoseconds step) {
  auto now = std::make_shared<std::chrono::nanoseconds>(0);
  return [now, step] { return *now += step; };
}

// Every decoder holds its decode to the pace of its work as it runs: a
// clock far ahead of the work stops it with a refusal, one that keeps pace
// lets it finish.
TEST(ImageCodecTest, ADecodeFarPastItsPaceIsRefused) {
  using corvane::testing::CodedJpeg;
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {"png", Png(Ramp(64, 64)), "png: decode ran past its budget"},
      {"interlaced png", InterlacedPng(Ramp(64, 64)), "png: decode ran past its budget"},
      {"gif animation", LargeAnimation(64, 4), "gif: decode ran past its budget"},
      {"baseline jpeg", CodedJpeg(64, 64, false, false), "jpeg: decode ran past its budget"},
      {"progressive jpeg", CodedJpeg(64, 64, true, false), "jpeg: decode ran past its budget"},
      {"arithmetic-coded jpeg", CodedJpeg(64, 64, true, true), "jpeg: decode ran past its budget"},
      {"jpeg of +-16385 coefficients", corvane::testing::ValuedJpeg(64, 64, 16385, true),
       "jpeg: decode ran past its budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeOptions ahead;
    ahead.cpuClock = SteppingClock(std::chrono::seconds(10));
    std::string error;
    EXPECT_FALSE(DecodeImage(c.data, ahead, &error));
    EXPECT_EQ(error, c.error);
    DecodeOptions level;
    level.cpuClock = SteppingClock(std::chrono::nanoseconds(0));
    EXPECT_TRUE(DecodeImage(c.data, level, &error)) << error;
  }
}

// A JPEG earns time for the coded bytes it reads while decoding rows, so a
// photo full of detail has room for them; bytes the decoder passes over (fill
// before a stuffed zero, stray bytes between scans) earn none.
TEST(ImageCodecTest, AJpegEarnsTimeOnlyForTheBytesItDecodes) {
  using corvane::testing::CodedJpeg;
  auto honest = [](const std::string& data) {
    DecodeWork work;
    DecodeOptions options;
    options.work = &work;
    options.cpuClock = SteppingClock(std::chrono::nanoseconds(0));
    options.targetPixels = {64, 64};
    EXPECT_TRUE(Decode(data, options));
    return work.honest;
  };
  // Before the first stuffed zero of the first scan's data, or the second
  // scan's header.
  auto insertBefore = [](std::string data, std::string_view what, const std::string& bytes) {
    const size_t at = data.find(what, data.find("\xFF\xDA") + 2);
    EXPECT_NE(at, std::string::npos);
    return at == std::string::npos ? data : data.insert(at, bytes);
  };
  for (bool arithmetic : {false, true}) {
    SCOPED_TRACE(arithmetic ? "arithmetic" : "huffman");
    const std::string detailed = CodedJpeg(256, 256, true, arithmetic, 64);
    const auto plain = honest(detailed);
    EXPECT_GT(plain, honest(CodedJpeg(256, 256, true, arithmetic)));
    EXPECT_LE(honest(insertBefore(detailed, std::string("\xFF\x00", 2), std::string(4096, '\xFF'))), plain);
    EXPECT_LE(honest(insertBefore(detailed, "\xFF\xDA", std::string(4096, 'x'))), plain);
  }
}

TEST(ImageCodecTest, DamagedDataIsAnErrorNeverAnImage) {
  const std::string png = Png(Ramp(16, 16));
  const std::string jpeg = Jpeg(Ramp(16, 16));
  const std::string gif = WriteGif(DisposalGif(0));
  auto flip = [](std::string data, size_t at) {
    data[at] = char(data[at] ^ 0x5A);
    return data;
  };
  auto cut = [](const std::string& data, size_t length) {
    return data.substr(0, length);
  };
  // The GIF's first frame starts after header (13), palette (12) and the
  // loop extension (19): its graphics control (8), descriptor (10), code size.
  const size_t gifFrame = 13 + 12 + 19 + 8;
  std::string badCodeSize = gif;
  badCodeSize[gifFrame + 10] = 12;
  std::string badBlock = gif;
  badBlock[13 + 12] = 0x7F;

  struct Case {
    const char* name;
    std::string data;
  };
  const Case cases[] = {
      {"empty", ""},
      {"html", "<html><body>not found</body></html>"},
      {"png signature only", cut(png, 8)},
      {"png inside IHDR", cut(png, 20)},
      {"png half", cut(png, png.size() / 2)},
      {"png before IEND", cut(png, png.size() - 12)},
      {"png last byte missing", cut(png, png.size() - 1)},
      {"png IHDR damaged", flip(png, 18)},
      {"png IDAT damaged", flip(png, png.size() / 2)},
      {"jpeg SOI only", cut(jpeg, 3)},
      {"jpeg in headers", cut(jpeg, 100)},
      {"jpeg half", cut(jpeg, jpeg.size() / 2)},
      {"jpeg without EOI", cut(jpeg, jpeg.size() - 2)},
      {"jpeg header damaged", flip(jpeg, 3)},
      {"gif signature only", cut(gif, 6)},
      {"gif in palette", cut(gif, 20)},
      {"gif inside a frame", cut(gif, gifFrame + 14)},
      {"gif in the last frame", cut(gif, gif.size() - 4)},
      {"gif without its trailer", cut(gif, gif.size() - 1)},
      {"gif bad LZW code size", badCodeSize},
      {"gif unknown block", badBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(DecodeImage(c.data, DecodeOptions{}, &error), nullptr);
    EXPECT_FALSE(error.empty());
  }
}

TEST(ImageCodecTest, EveryCutAndFlipIsSafe) {
  // Every prefix is an error; a flipped byte anywhere decodes or fails, never
  // worse (the sanitizer runs watch this).
  const std::string files[] = {Png(Ramp(16, 16)), Jpeg(Ramp(16, 16)),
                               WriteGif(DisposalGif(0))};
  for (const std::string& file : files) {
    for (size_t length = 0; length < file.size(); ++length) {
      EXPECT_EQ(DecodeImage(file.substr(0, length), DecodeOptions{}, nullptr),
                nullptr)
          << file.size() << " cut to " << length;
    }
    for (size_t at = 0; at < file.size(); ++at) {
      std::string damaged = file;
      damaged[at] = char(damaged[at] ^ 0xA5);
      std::string error;
      graphics::ImagePtr image = DecodeImage(damaged, DecodeOptions{}, &error);
      EXPECT_TRUE(image || !error.empty());
    }
  }
}

}  // namespace
}  // namespace image::testing
