/*
 * Checks ImageView sizing and placement, tinting of template images, and animations. Contents
 * animations are played on the view's layer, and AnimatedImageView steps through frames on the
 * fixture's clock. GradientLayer rendering is checked as well. Solid builds uniformly coloured
 * images at a given scale. ThreeFrames builds a three-frame animation whose frames differ only in
 * red, so Red can tell which frame shows. Time moves only through clock_.advance, with RunPending
 * running the work that advance schedules.
 */
#include "platform/ui/image_view.h"

#include <gtest/gtest.h>

#include "platform/image/frame_source.h"
#include "platform/ui/animated_image_view.h"
#include "platform/ui/gradient_layer_image.h"
#include "tests/support/ui_fixture.h"

namespace ui {
namespace {

using namespace std::chrono_literals;
using graphics::Rect;

// Width and height are in pixels and scale turns them into points; alpha is marked only when the
// fill is not fully opaque.
graphics::ImagePtr Solid(int w,
                         int h,
                         double scale,
                         graphics::Rgba8 pixel = {255, 0, 0, 255}) {
  auto image = std::make_shared<graphics::Image>(w, h, scale);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image->setPixel(x, y, pixel);
  image->setHasAlpha(pixel.a != 255);
  return image;
}

// Frames 0.1, 0.2 and 0.3 s long, each a 1 x 1 image of its own.
std::shared_ptr<graphics::ImageAnimation> ThreeFrames(double repeatCount) {
  // Red channels of 10, 20 and 30 let Red tell the frames apart; the durations add up to 0.6 s per
  // run.
  std::vector<graphics::ImagePtr> frames = {Solid(1, 1, 1, {10, 0, 0, 255}),
                                            Solid(1, 1, 1, {20, 0, 0, 255}),
                                            Solid(1, 1, 1, {30, 0, 0, 255})};
  return std::make_shared<graphics::ImageAnimation>(
      graphics::ImageAnimation::FromFrameDurations(frames, {0.1, 0.2, 0.3},
                                                   repeatCount));
}

int Red(const graphics::ImagePtr& image) {
  return image ? image->pixel(0, 0).r : -1;
}

class ImageViewTest : public UiFixture {};

TEST_F(ImageViewTest, SizesFollowTheImageInPoints) {
  auto empty = Make<ImageView>();
  EXPECT_EQ(empty->sizeThatFits({100, 100}), (graphics::Size{0, 0}));
  EXPECT_FALSE(empty->isUserInteractionEnabled());
  EXPECT_EQ(empty->imageRect(), Rect());

  // 60 x 30 pixels at scale 3 is 20 x 10 points, and the view takes that as its frame on creation;
  // sizeThatFits ignores the size it is offered.
  auto view = Make<ImageView>(Solid(60, 30, 3));
  EXPECT_EQ(view->frame(), Rect(0, 0, 20, 10));
  EXPECT_EQ(view->sizeThatFits({1, 1}), (graphics::Size{20, 10}));
  const uint64_t before = view->displayRequestCount();
  view->setImage(Solid(8, 8, 2));
  EXPECT_GT(view->displayRequestCount(), before);
  view->sizeToFit();
  EXPECT_EQ(view->frame().size, (graphics::Size{4, 4}));
}

TEST_F(ImageViewTest, ContentModesPlaceTheImage) {
  // A 20 x 10 point image in a 40 x 40 view.
  struct Case {
    ContentMode mode;
    Rect expected;
  };
  // Aspect fit scales by min(40/20, 40/10) = 2 to 40 x 20, centred at y 10. Aspect fill scales by
  // 4 to 80 x 40, centred at x -20. Center places it at ((40-20)/2, (40-10)/2) = (10, 15). The
  // rects are in the view's own bounds, not the window's.
  const Case cases[] = {
      {ContentMode::kScaleToFill, Rect(0, 0, 40, 40)},
      {ContentMode::kScaleAspectFit, Rect(0, 10, 40, 20)},
      {ContentMode::kScaleAspectFill, Rect(-20, 0, 80, 40)},
      {ContentMode::kCenter, Rect(10, 15, 20, 10)},
      {ContentMode::kTop, Rect(10, 0, 20, 10)},
      {ContentMode::kBottom, Rect(10, 30, 20, 10)},
      {ContentMode::kLeft, Rect(0, 15, 20, 10)},
      {ContentMode::kRight, Rect(20, 15, 20, 10)},
  };
  auto view = AddView<ImageView>(window_, Rect(5, 5, 40, 40));
  view->setImage(Solid(40, 20, 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    view->setContentMode(c.mode);
    EXPECT_EQ(view->imageRect(), c.expected);
  }
}

TEST_F(ImageViewTest, TemplateImagesTakeTheTintColour) {
  auto parent = AddView(window_, Rect(0, 0, 50, 50));
  auto view = AddView<ImageView>(parent, Rect(0, 0, 10, 10));
  auto glyph =
      std::make_shared<graphics::Image>(*Solid(2, 2, 1, {40, 40, 40, 128}));
  glyph->setTemplate(true);
  view->setImage(glyph);
  // The tint set on the parent reaches the child. The expected pixel takes its colour from the
  // tint and its coverage from the image's 128 alpha, premultiplied, so the image's grey 40 plays
  // no part.
  parent->setTintColor(graphics::Color{0, 0, 1, 1});
  graphics::ImagePtr drawn = view->renderedImage();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->pixel(1, 1), (graphics::Rgba8{0, 0, 128, 128}));
  EXPECT_EQ(view->renderedImage(), drawn);  // kept while nothing changed
  const uint64_t before = view->displayRequestCount();
  parent->setTintColor(graphics::Color{0, 1, 0, 1});
  EXPECT_GT(view->displayRequestCount(), before);
  EXPECT_EQ(view->renderedImage()->pixel(0, 0),
            (graphics::Rgba8{0, 128, 0, 128}));
  // Not a template: drawn as it is.
  graphics::ImagePtr plain = Solid(2, 2, 1);
  view->setImage(plain);
  EXPECT_EQ(view->renderedImage(), plain);
}

TEST_F(ImageViewTest, ContentsAnimationPlaysOverTheImage) {
  auto view = AddView<ImageView>(window_, Rect(0, 0, 10, 10));
  graphics::ImagePtr still = Solid(1, 1, 1, {99, 0, 0, 255});
  view->setImage(still);
  view->layer().addAnimation(MakeContentsAnimation(*ThreeFrames(2)),
                             kContentsAnimationKey);
  struct Step {
    std::chrono::milliseconds advance;
    int red;
  };
  // Two runs of 0.6 s, then the image again.
  const Step steps[] = {{0ms, 10},   {99ms, 10},  {1ms, 20},  {250ms, 30},
                        {300ms, 10}, {500ms, 30}, {100ms, 99}};
  // The advances add up to 0, 99, 100, 350, 650, 1150 and 1250 ms. At 650 ms the animation is 50
  // ms into its second run, on frame 0, and at 1150 ms it is 550 ms in, on frame 2. At 1250 ms it
  // has passed the 1.2 s of both runs, so the still image shows again.
  for (const Step& s : steps) {
    clock_.advance(s.advance);
    EXPECT_EQ(Red(view->displayedImage()), s.red)
        << foundation::DurationToSeconds(s.advance);
  }
  EXPECT_EQ(view->image(), still);
  // An endless one runs until removed.
  view->layer().addAnimation(
      MakeContentsAnimation(*ThreeFrames(graphics::ImageAnimation::kForever)),
      kContentsAnimationKey);
  // 3.65 s is six full runs plus 50 ms, which falls in the first frame.
  clock_.advance(3650ms);
  EXPECT_EQ(Red(view->displayedImage()), 10);
  view->layer().removeAnimation(kContentsAnimationKey);
  EXPECT_EQ(view->displayedImage(), still);
}

TEST_F(ImageViewTest, AnimatedImageViewStepsOnTheClock) {
  auto view = AddView<AnimatedImageView>(window_, Rect(0, 0, 10, 10));
  // Setting the source on a view already in a window starts it and shows frame 0 at once; its size
  // comes from the 1 x 1 frames.
  view->setAnimatedImage(
      std::make_shared<image::AnimationFrameSource>(ThreeFrames(2)));
  EXPECT_TRUE(view->isAnimating());
  EXPECT_EQ(Red(view->displayedImage()), 10);
  EXPECT_EQ(view->sizeThatFits({}), (graphics::Size{1, 1}));
  struct Step {
    std::chrono::milliseconds advance;
    size_t index;
    uint64_t loops;
  };
  const Step steps[] = {
      {50ms, 0, 0},  {60ms, 1, 0},  {200ms, 2, 0},
      {300ms, 0, 1}, {500ms, 2, 1},  // several frames in one tick
      {100ms, 2, 2},                 // second run over: rests on the last frame
  };
  // The advances add up to 50, 110, 310, 610, 1110 and 1210 ms. At 1110 ms the view is 510 ms into
  // its second run, having passed two frames in one tick. At 1210 ms both runs are over, so loops
  // reach 2 and it stops on the last frame.
  for (const Step& s : steps) {
    clock_.advance(s.advance);
    RunPending();
    EXPECT_EQ(view->currentFrameIndex(), s.index)
        << foundation::DurationToSeconds(s.advance);
    EXPECT_EQ(view->loopsCompleted(), s.loops);
  }
  EXPECT_FALSE(view->isAnimating());
  EXPECT_EQ(Red(view->displayedImage()), 30);
}

TEST_F(ImageViewTest, AnimatedImageViewPlaysOnlyInAWindow) {
  auto view = Make<AnimatedImageView>();
  view->setAnimatedImage(
      std::make_shared<image::AnimationFrameSource>(ThreeFrames(0)));
  // With a repeat count of 0 the view goes on past 100 runs below, yet it does not animate until
  // it is in a window.
  EXPECT_FALSE(view->isAnimating());
  window_->addSubview(view);
  EXPECT_TRUE(view->isAnimating());
  // A long absence moves whole cycles at once: 100 cycles and 0.15 s.
  clock_.advance(60150ms);
  RunPending();
  // 0.15 s into a run is past frame 0's 0.1 s and inside frame 1, which lasts to 0.3 s.
  EXPECT_EQ(view->currentFrameIndex(), 1u);
  EXPECT_EQ(view->loopsCompleted(), 100u);
  view->removeFromSuperview();
  EXPECT_FALSE(view->isAnimating());
  clock_.advance(1s);
  RunPending();
  EXPECT_EQ(view->currentFrameIndex(), 1u);
  // A still image stops it for good.
  window_->addSubview(view);
  graphics::ImagePtr still = Solid(3, 3, 1);
  view->setImage(still);
  EXPECT_FALSE(view->isAnimating());
  EXPECT_EQ(view->animatedImage(), nullptr);
  EXPECT_EQ(view->displayedImage(), still);
  // A single frame shows without playing.
  std::vector<graphics::ImagePtr> one = {still};
  view->setAnimatedImage(std::make_shared<image::AnimationFrameSource>(
      std::make_shared<graphics::ImageAnimation>(
          graphics::ImageAnimation::FromFrameDurations(one, {1}, 0))));
  EXPECT_FALSE(view->isAnimating());
  EXPECT_EQ(view->displayedImage(), still);
}

TEST_F(ImageViewTest, GradientLayerRendersToABitmap) {
  // The default direction is top to bottom; the frame's size at the scale.
  auto layer = Make<GradientLayer>();
  layer->setFrame(Rect(0, 0, 2, 2));
  layer->setColors({graphics::Color{1, 0, 0, 1}, graphics::Color{0, 0, 1, 1}});
  layer->setLocations({0, 1});
  graphics::Image image = RenderGradientLayer(*layer, 2);
  ASSERT_EQ(image.pixelWidth(), 4);
  ASSERT_EQ(image.pixelHeight(), 4);
  EXPECT_EQ(image.scale(), 2);
  // 2 x 2 points at scale 2 is 4 x 4 pixels. Row centres sit at 0.125, 0.375, 0.625 and 0.875 of
  // the height, so red falls as 255 times one minus that: 223, 159, 96 and 32. Blue at the far
  // column rises to match.
  const int red[] = {223, 159, 96, 32};
  for (int y = 0; y < 4; ++y) {
    EXPECT_NEAR(image.pixel(0, y).r, red[y], 1) << y;
    EXPECT_NEAR(image.pixel(3, y).b, 255 - red[y], 1) << y;
  }
  // Left to right, the end colour kept beyond the end location.
  layer->setStartPoint({0, 0.5});
  layer->setEndPoint({1, 0.5});
  layer->setLocations({0, 0.5});
  // At scale 1 the column centres lie at 0.25 and 0.75 of the width. 0.25 is halfway to the 0.5
  // end location, giving red near 128. 0.75 is past it, so the pixel is pure blue.
  graphics::Image across = RenderGradientLayer(*layer, 1);
  EXPECT_NEAR(across.pixel(0, 0).r, 128, 1);
  EXPECT_EQ(across.pixel(1, 1), (graphics::Rgba8{0, 0, 255, 255}));
}

}  // namespace
}  // namespace ui
