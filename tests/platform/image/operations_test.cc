/*
 * Checks the image operations against hand-computed premultiplied pixels: rounded and circular
 * clipping, Rec. 709 desaturation, linear and radial gradients, source-over compositing and
 * tinting, AnimationFrameSource keyframe timing, and lookup of named images, registered assets and
 * drawn icons. ExpectPixel allows each channel to be off by 1, so expected values are the exact
 * maths rounded. NamedImagesAndIcons swaps the main bundle's resource folder and clears the
 * named-image cache around its checks, putting both back at the end.
 */
#include "platform/image/operations.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/bundle.h"
#include "platform/image/assets.h"
#include "platform/image/codec.h"
#include "platform/image/frame_source.h"
#include "tests/platform/image/image_test_support.h"
#include "tests/support/http_test_support.h"

namespace image::testing {
namespace {

using graphics::Color;
using graphics::Image;
using graphics::Rgba8;

// Channels within 1/255 of the expected premultiplied values.
void ExpectPixel(const Image& image, int x, int y, Rgba8 expected) {
  // Channels are compared as ints, so d is the worst single-channel error, and the message prints
  // every channel of the actual pixel.
  const Rgba8 p = image.pixel(x, y);
  const int d =
      std::max({std::abs(p.r - expected.r), std::abs(p.g - expected.g),
                std::abs(p.b - expected.b), std::abs(p.a - expected.a)});
  EXPECT_LE(d, 1) << "pixel " << x << "," << y << " is " << int(p.r) << ","
                  << int(p.g) << "," << int(p.b) << "," << int(p.a);
}

// Fills a w × h image of the given scale with one colour; tests that need it opaque clear hasAlpha
// themselves.
Image Solid(int w, int h, Color color, double scale = 1) {
  Image image(w, h, scale);
  image.fill(color);
  return image;
}

// Opaque by default. With a lower a, v is passed straight through, so the caller gives the
// premultiplied value, as in Grey(80, 80) for white at coverage 80.
Rgba8 Grey(int v, int a = 255) {
  return {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(a)};
}

TEST(ImageOpsTest, RoundingKeepsTheCoveredAreaOfEdgePixels) {
  // A circle of radius 2 around (2, 2): the corner pixel holds 0.3151 of
  // its area, its neighbour along the edge 0.9132, the inner ones all.
  Image white = Solid(4, 4, Color::White());
  // Clearing hasAlpha on the source lets the check below show that clipping turns it on.
  white.setHasAlpha(false);
  Image circle = CircularImage(white, 1);
  EXPECT_TRUE(circle.hasAlpha());
  // 0.3151 × 255 ≈ 80 and 0.9132 × 255 ≈ 233; premultiplied white keeps every channel equal to
  // alpha.
  ExpectPixel(circle, 0, 0, Grey(80, 80));
  ExpectPixel(circle, 1, 0, Grey(233, 233));
  ExpectPixel(circle, 0, 1, Grey(233, 233));
  ExpectPixel(circle, 3, 3, Grey(80, 80));
  ExpectPixel(circle, 1, 1, Grey(255));
  ExpectPixel(circle, 2, 2, Grey(255));

  // Radius 0 redraws at the new scale without cutting anything: 4 points
  // at scale 2 become 8 pixels.
  Image twoX = RoundedImage(Solid(4, 4, Color{1, 0, 0, 1}), 0, 2);
  EXPECT_EQ(twoX.pixelWidth(), 8);
  EXPECT_EQ(twoX.scale(), 2);
  ExpectPixel(twoX, 0, 0, {255, 0, 0, 255});
  ExpectPixel(twoX, 7, 7, {255, 0, 0, 255});

  // A radius beyond half the side is half the side.
  Image capped = RoundedImage(white, 10, 1);
  ExpectPixel(capped, 0, 0, Grey(80, 80));
}

TEST(ImageOpsTest, DesaturationUsesRec709Luma) {
  Image image(4, 1);
  image.setPixel(0, 0, {255, 0, 0, 255});
  image.setPixel(1, 0, {0, 255, 0, 255});
  image.setPixel(2, 0, {0, 0, 255, 255});
  image.setPixel(3, 0, {128, 0, 0, 128});  // half-covered red
  Image grey = Desaturate(image);
  // 0.2126 × 255 ≈ 54, 0.7152 × 255 ≈ 182 and 0.0722 × 255 ≈ 18; the premultiplied red 128 gives
  // 0.2126 × 128 ≈ 27 and keeps alpha 128.
  ExpectPixel(grey, 0, 0, Grey(54));
  ExpectPixel(grey, 1, 0, Grey(182));
  ExpectPixel(grey, 2, 0, Grey(18));
  ExpectPixel(grey, 3, 0, Grey(27, 128));
}

TEST(ImageOpsTest, LinearGradientsSampleAtPixelCentres) {
  const auto blackToWhite = MakeStops({Color::Black(), Color::White()}, {});
  struct Case {
    const char* name;
    graphics::Point start, end;
    GradientInterpolation interpolation;
    int expected[4];
  };
  // Pixel centres sit at x = 0.5 to 3.5, so from 0 to 4, t = 0.125, 0.375, 0.625, 0.875, giving
  // 32, 96, 159, 223. Smooth applies 3t² − 2t³, turning 0.125 into 0.043, or 11. From 1 to 3, t
  // runs from −0.25 to 1.25 and clamps at both ends. A collapsed line gives the first stop
  // everywhere.
  const Case cases[] = {
      {"linear",
       {0, 0},
       {4, 0},
       GradientInterpolation::kLinear,
       {32, 96, 159, 223}},
      {"smooth",
       {0, 0},
       {4, 0},
       GradientInterpolation::kSmooth,
       {11, 81, 174, 244}},
      {"clamped beyond its points",
       {1, 0},
       {3, 0},
       GradientInterpolation::kLinear,
       {0, 64, 191, 255}},
      {"reversed",
       {4, 0},
       {0, 0},
       GradientInterpolation::kLinear,
       {223, 159, 96, 32}},
      {"collapsed",
       {2, 0},
       {2, 0},
       GradientInterpolation::kLinear,
       {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image g = LinearGradientImage(4, 4, 1, c.start, c.end, blackToWhite,
                                  c.interpolation);
    // Both stops are opaque, and the result is expected to carry no alpha.
    EXPECT_FALSE(g.hasAlpha());
    for (int x = 0; x < 4; ++x) {
      ExpectPixel(g, x, 0, Grey(c.expected[x]));
      // Rows 0 and 3 match, since a horizontal line varies only with x.
      ExpectPixel(g, x, 3, Grey(c.expected[x]));
    }
  }
}

TEST(ImageOpsTest, SplashTintFromTheTopEdge) {
  // The invite card's vertical tint: bottom-up positions 1.0 -> 0.5 are
  // y = 0 -> 2 here; the card colour at opacity 0.5 on top, opaque from
  // mid-height, mixed premultiplied and smoothed. Over a white picture.
  const Color card{0, 0, 1, 1};
  const auto stops = MakeStops({card.withAlpha(0.5f), card}, {});
  Image tint =
      LinearGradientImage(4, 4, 1, {0, 4 * (1 - 1.0)}, {0, 4 * (1 - 0.5)},
                          stops, GradientInterpolation::kSmooth);
  // Row 0: t = 0.25, smoothed 0.15625: alpha 0.578.
  ExpectPixel(tint, 0, 0, {0, 0, 147, 147});
  // Row 1: t = 0.75, smoothed 0.84375: alpha 0.922.
  ExpectPixel(tint, 2, 1, {0, 0, 235, 235});
  // Row 2's centre lies past the end point, so t clamps to 1 and the card colour is fully opaque.
  ExpectPixel(tint, 1, 2, {0, 0, 255, 255});
  Image picture = Solid(4, 4, Color::White());
  picture.setHasAlpha(false);
  Image over = CompositeSourceOver(tint, picture);
  // White under alpha 0.578 keeps 255 × 0.422 ≈ 108 in red and green; blue is 147 + 108 = 255.
  ExpectPixel(over, 0, 0, {108, 108, 255, 255});
  ExpectPixel(over, 3, 3, {0, 0, 255, 255});
  EXPECT_FALSE(over.hasAlpha());
}

TEST(ImageOpsTest, RadialGradientBetweenItsRadii) {
  // Distances from (2, 2) to pixel centres are divided by the outer radius 2, with inner radius 0.
  // (1, 1) is 0.707 away, so t = 0.354, giving 90; (0, 1) is 1.58 away, so t = 0.79, giving 202.
  Image g = RadialGradientImage(4, 4, 1, {2, 2}, 0, 2, Color::Black(),
                                Color::White());
  ExpectPixel(g, 0, 0,
              Grey(255));  // 2.12 from the centre: past the outer radius
  ExpectPixel(g, 1, 1, Grey(90));  // 0.707
  ExpectPixel(g, 2, 1, Grey(90));
  ExpectPixel(g, 0, 1, Grey(202));  // 1.58
  // Clear inside, colour outside: inner radius 1, outer 2.
  Image fade = RadialGradientImage(4, 4, 1, {2, 2}, 1, 2, Color::Clear(),
                                   Color{1, 0, 0, 1});
  EXPECT_TRUE(fade.hasAlpha());
  // At 0.707, inside the inner radius, the clear start colour applies; at (0, 1), 0.58 × 255 ≈ 148
  // in both red and alpha.
  ExpectPixel(fade, 1, 1, {0, 0, 0, 0});
  ExpectPixel(fade, 0, 1, {148, 0, 0, 148});  // (1.58 - 1) / 1
}

TEST(ImageOpsTest, SourceOverAndTint) {
  Image top(4, 4);
  top.setPixel(0, 0, {128, 0, 0, 128});
  top.setPixel(1, 0, {0, 255, 0, 255});
  Image bottom = Solid(4, 4, Color{0, 0, 1, 1});
  bottom.setHasAlpha(false);
  Image out = CompositeSourceOver(top, bottom);
  // Half-covered red over opaque blue: blue keeps 255 × (1 − 128/255) = 127, and alpha becomes
  // 255.
  ExpectPixel(out, 0, 0, {128, 0, 127, 255});
  ExpectPixel(out, 1, 0, {0, 255, 0, 255});
  // The top image's unset pixels are clear, so the bottom shows through.
  ExpectPixel(out, 2, 0, {0, 0, 255, 255});

  Image glyph(4, 1);
  glyph.setPixel(0, 0, {10, 20, 30, 255});
  glyph.setPixel(1, 0, {50, 50, 50, 128});
  glyph.setTemplate(true);
  // Tint keeps each pixel's coverage and replaces its colour, ignoring the glyph's own RGB; the
  // result is no longer a template.
  Image tinted = Tint(glyph, Color{1, 0, 0, 1});
  EXPECT_FALSE(tinted.isTemplate());
  ExpectPixel(tinted, 0, 0, {255, 0, 0, 255});
  // Coverage 128 gives premultiplied red 128; (2, 0) was never set and stays clear.
  ExpectPixel(tinted, 1, 0, {128, 0, 0, 128});
  ExpectPixel(tinted, 2, 0, {0, 0, 0, 0});
  Image halfTint = Tint(glyph, Color{0, 1, 0, 0.5f});
  // The tint's own alpha of 0.5 scales coverage 255 down to 128.
  ExpectPixel(halfTint, 0, 0, {0, 128, 0, 128});
}

TEST(ImageOpsTest, AnimationFrameSourceReadsKeyTimes) {
  auto frame = std::make_shared<Image>(2, 2);
  graphics::ImageAnimation animation;
  animation.frames = {frame, frame};
  animation.keyTimes = {0, 0.25, 1.0};
  animation.duration = 2;
  struct Case {
    double repeat;
    uint64_t loops;
  };
  // kForever reports 0 loops, and 3.7 is cut down to 3.
  for (const Case& c : {Case{graphics::ImageAnimation::kForever, 0},
                        Case{3.7, 3}, Case{1, 1}}) {
    animation.repeatCount = c.repeat;
    AnimationFrameSource source(
        std::make_shared<graphics::ImageAnimation>(animation));
    EXPECT_EQ(source.loopCount(), c.loops);
    EXPECT_EQ(source.frameCount(), 2u);
    // Key times are fractions of the 2-second duration: frame 0 runs from 0 to 0.25 (0.5 s) and
    // frame 1 from 0.25 to 1.0 (1.5 s). Index 2 is out of range, giving 0 and nullptr.
    EXPECT_DOUBLE_EQ(source.durationAt(0), 0.5);
    EXPECT_DOUBLE_EQ(source.durationAt(1), 1.5);
    EXPECT_EQ(source.durationAt(2), 0);
    EXPECT_EQ(source.frameAt(1), frame);
    EXPECT_EQ(source.frameAt(2), nullptr);
    // A 2 × 2 frame at 4 bytes per pixel is 16 bytes.
    EXPECT_EQ(source.bytesPerFrame(), 16u);
  }
  // Frames held until the next key time; gone after the last repeat.
  const std::vector<double> times = {0, 0.25, 1.0};
  // 0.49 s falls before the 0.5 s key; 2.1 s is 0.1 s into the second cycle; 4.0 s is the end of
  // two 2-second cycles, after which no frame is shown.
  EXPECT_EQ(graphics::KeyframeIndexAt(times, 2, 2, 2, 0.49), 0u);
  EXPECT_EQ(graphics::KeyframeIndexAt(times, 2, 2, 2, 0.5), 1u);
  EXPECT_EQ(graphics::KeyframeIndexAt(times, 2, 2, 2, 2.1), 0u);
  EXPECT_EQ(graphics::KeyframeIndexAt(times, 2, 2, 2, 4.0), std::nullopt);
}

TEST(ImageOpsTest, NamedImagesAndIcons) {
  services::testing::TempFolder dir;
  // 6 × 3 pixels saved under an @2x name read back as scale 2, a size of 3 × 1.5 points.
  auto png = EncodePng(Solid(6, 3, Color{0, 1, 0, 1}, 1));
  ASSERT_TRUE(png);
  dir.write("folder_icon@2x.png", *png);
  // broken.png exists but is not PNG data, so loading it yields nullptr, just as a missing file
  // does.
  dir.write("broken.png", "not a png");
  const auto previous = foundation::Bundle::Main().resourceFolder();
  foundation::Bundle::Main().setResourceFolder(dir.path());
  // Clearing after the folder change keeps images cached from the old folder out of these lookups.
  ClearNamedImageCache();

  graphics::ImagePtr file = ImageNamed("folder_icon");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->scale(), 2);
  EXPECT_EQ(file->size(), (graphics::Size{3, 1.5}));
  EXPECT_EQ(ImageNamed("folder_icon"), file);  // kept
  EXPECT_EQ(ImageNamed("broken"), nullptr);
  EXPECT_EQ(ImageNamed("missing"), nullptr);
  // A name reaching outside the resource folder is refused, even though the file it names exists.
  EXPECT_EQ(ImageNamed("../folder_icon@2x"), nullptr);

  // A registered asset comes before the file of the same name.
  int made = 0;
  RegisterAsset("folder_icon", [&] {
    ++made;
    IconStyle style;
    style.shape = IconShape::kRoundedRect;
    style.size = {18, 18};
    style.scale = 1;
    style.isTemplate = true;
    return MakeIcon(style);
  });
  graphics::ImagePtr icon = ImageNamed("folder_icon");
  ASSERT_TRUE(icon);
  EXPECT_TRUE(icon->isTemplate());
  EXPECT_EQ(icon->pixelWidth(), 18);
  // The second lookup returns the cached asset, so the factory runs only once.
  ImageNamed("folder_icon");
  EXPECT_EQ(made, 1);
  UnregisterAsset("folder_icon");
  // After unregistering, the name falls back to the @2x file.
  EXPECT_EQ(ImageNamed("folder_icon")->scale(), 2);

  IconStyle cross;
  cross.shape = IconShape::kCross;
  cross.size = {8, 8};
  cross.scale = 1;
  cross.lineWidth = 1;
  graphics::ImagePtr x = MakeIcon(cross);
  // The lines join opposite corners. (0, 0), (7, 0) and the centre lie on them, while (3, 0) on
  // the top edge and (0, 4) on the left edge lie off both.
  EXPECT_GT(x->pixel(0, 0).a, 200);
  EXPECT_GT(x->pixel(7, 0).a, 200);
  EXPECT_GT(x->pixel(4, 4).a, 200);
  EXPECT_EQ(x->pixel(3, 0).a, 0);
  EXPECT_EQ(x->pixel(0, 4).a, 0);
  // TemplateImage yields a template-flagged image and leaves x unchanged.
  EXPECT_TRUE(TemplateImage(x)->isTemplate());
  EXPECT_FALSE(x->isTemplate());

  // Restores the folder and empties the cache so later tests do not see these images.
  foundation::Bundle::Main().setResourceFolder(previous);
  ClearNamedImageCache();
}

}  // namespace
}  // namespace image::testing
