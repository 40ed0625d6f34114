// The invite model (defaults, derived flags, values of the wrong kind) and
// the gradient operations the cards composite with.
#include <gtest/gtest.h>

#include <cmath>

#include "chat/invites/base_invite_model.h"
#include "chat/invites/ci_image_gradient.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using foundation::Value;
using graphics::Color;

TEST(InviteModelTest, AbsentKeysTakeTheirDefaults) {
  for (const char* json : {"{}", "null", "[1,2]", R"("text")"}) {
    auto model = CVNBaseInviteModel::initWithModel(Json(json));
    EXPECT_FALSE(model->backgroundColor) << json;
    EXPECT_FALSE(model->headerText) << json;
    EXPECT_FALSE(model->subtitle) << json;
    EXPECT_FALSE(model->giftCode) << json;
    EXPECT_EQ(model->thumbnailCornerRadius, 15) << json;
    EXPECT_DOUBLE_EQ(model->splashOpacity, 0.97) << json;
    EXPECT_FALSE(model->canBeAccepted || model->embedCanBeTapped || model->splashHasRadialGradient) << json;
    EXPECT_FALSE(model->inResolvingState() || model->hasThumbnail() || model->hasSplash()) << json;
  }
}

TEST(InviteModelTest, ReadsEveryKindOfValue) {
  auto model = CVNBaseInviteModel::initWithModel(Json(
      R"({"backgroundColor":4278190335,"titleText":[{"type":"text","content":"T"}],"subtitle":"",)"
      R"("thumbnailCornerRadius":4,"splashOpacity":0.5,"canBeAccepted":1,"embedCanBeTapped":true,)"
      R"("giftCode":"CODE","splashUrl":"https://x.example/s.png"})"));
  EXPECT_EQ(model->backgroundColor, (Color{0, 0, 1, 1}));
  ASSERT_TRUE(model->titleText);
  EXPECT_TRUE(model->titleText->isArray());
  // An empty string is present.
  EXPECT_EQ(model->subtitle, Value(""));
  EXPECT_EQ(model->thumbnailCornerRadius, 4);
  EXPECT_EQ(model->splashOpacity, 0.5);
  EXPECT_TRUE(model->canBeAccepted);
  EXPECT_TRUE(model->embedCanBeTapped);
  EXPECT_EQ(model->giftCode, "CODE");
  EXPECT_TRUE(model->hasSplash());
}

TEST(InviteModelTest, WronglyTypedValuesReadAsAbsent) {
  auto model = CVNBaseInviteModel::initWithModel(Json(
      R"({"backgroundColor":"#ff0000","titleColor":null,"headerText":12,"bodyText":{"a":1},"titleText":true,)"
      R"("canBeAccepted":"true","embedCanBeTapped":null,"thumbnailUrl":7,"thumbnailText":["A"],)"
      R"("thumbnailCornerRadius":"4","splashOpacity":null,"giftCode":1234,"channelIcon":{},)"
      R"("resolvingGradientStart":[1],"resolvingGradientEnd":4278190080})"));
  EXPECT_FALSE(model->backgroundColor);
  EXPECT_FALSE(model->titleColor);
  EXPECT_FALSE(model->headerText);
  EXPECT_FALSE(model->bodyText);
  EXPECT_FALSE(model->titleText);
  EXPECT_FALSE(model->canBeAccepted);
  EXPECT_FALSE(model->embedCanBeTapped);
  EXPECT_FALSE(model->thumbnailUrl);
  EXPECT_FALSE(model->thumbnailText);
  EXPECT_EQ(model->thumbnailCornerRadius, 15);
  EXPECT_DOUBLE_EQ(model->splashOpacity, 0.97);
  EXPECT_FALSE(model->giftCode);
  EXPECT_FALSE(model->channelIcon);
  EXPECT_FALSE(model->hasThumbnail());
  // The one readable resolving colour alone does not make it resolving.
  EXPECT_TRUE(model->resolvingGradientEnd);
  EXPECT_FALSE(model->inResolvingState());
}

TEST(InviteModelTest, DerivedFlagsNeedTheirKeys) {
  struct Case {
    const char* json;
    bool resolving, thumbnail, splash;
  };
  const Case cases[] = {
      {R"({"resolvingGradientStart":1})", false, false, false},
      {R"({"resolvingGradientEnd":1})", false, false, false},
      {R"({"resolvingGradientStart":1,"resolvingGradientEnd":2})", true, false, false},
      {R"({"thumbnailUrl":"https://x.example/i.png"})", false, true, false},
      {R"({"thumbnailText":"AB"})", false, true, false},
      {R"({"splashUrl":"https://x.example/s.png"})", false, false, false},
      {R"({"backgroundColor":1})", false, false, false},
      {R"({"splashUrl":"https://x.example/s.png","backgroundColor":1})", false, false, true},
  };
  for (const Case& c : cases) {
    auto model = CVNBaseInviteModel::initWithModel(Json(c.json));
    EXPECT_EQ(model->inResolvingState(), c.resolving) << c.json;
    EXPECT_EQ(model->hasThumbnail(), c.thumbnail) << c.json;
    EXPECT_EQ(model->hasSplash(), c.splash) << c.json;
  }
}

graphics::Image Filled(int width, int height, Color color) {
  graphics::Image image(width, height);
  image.fill(color);
  image.setHasAlpha(false);
  return image;
}

// Pixels of a 1-pixel-high strip as red bytes.
std::vector<int> Reds(const graphics::Image& image, int y = 0) {
  std::vector<int> reds;
  for (int x = 0; x < image.pixelWidth(); ++x) reds.push_back(image.pixel(x, y).r);
  return reds;
}

TEST(InviteEmbedGradientTest, LinearGradientsAreSmoothAndClampedBeyondTheirPoints) {
  // Red over black from x = 2 to x = 8: pixel centres 0.5 and 1.5 before the
  // start, 8.5 and 9.5 after the end.
  graphics::Image out = imageWithHorizontalGradientStartPos(Filled(10, 1, Color::Black()), 0.2, 0.8,
                                                            Color{1, 0, 0, 0}, Color{1, 0, 0, 1});
  std::vector<int> reds = Reds(out);
  EXPECT_EQ(reds[0], 0);
  EXPECT_EQ(reds[1], 0);
  EXPECT_EQ(reds[8], 255);
  EXPECT_EQ(reds[9], 255);
  // Smoothstep: t = 0.25 at x = 3.5 gives 0.15625, not 0.25.
  EXPECT_NEAR(reds[3], 0.15625 * 255, 1);
  auto smooth = [](double t) { return t * t * (3 - 2 * t); };
  EXPECT_NEAR(reds[5], smooth(3.5 / 6) * 255, 1);

  // Vertical positions count from the bottom edge: 1.0 is the top row.
  graphics::Image vertical = imageWithVerticalGradientStartPos(Filled(1, 4, Color::Black()), 1.0, 0.5,
                                                               Color{1, 0, 0, 0}, Color{1, 0, 0, 1});
  EXPECT_NEAR(vertical.pixel(0, 0).r, 0.15625 * 255, 1);
  EXPECT_EQ(vertical.pixel(0, 2).r, 255);
  EXPECT_EQ(vertical.pixel(0, 3).r, 255);
}

TEST(InviteEmbedGradientTest, RadialGradientRunsFromTheInnerRadiusOutwards) {
  // Height 100, radius 0.3: the end colour from 30 pixels out; centre on the
  // top edge's middle.
  graphics::Image out =
      imageWithRadialGradientStartPos(Filled(100, 100, Color::Black()), 1.0, 0.3, Color::Clear(), Color::White());
  EXPECT_EQ(out.pixel(50, 2).r, 0);     // inside 5 pixels
  EXPECT_EQ(out.pixel(50, 40).r, 255);  // beyond 30
  const int mid = out.pixel(50, 17).r;  // 17.5 out: half way
  EXPECT_NEAR(mid, 127, 2);
  // A picture too small for the outer radius to pass the inner one: the
  // centre takes the end colour, far pixels the start colour.
  graphics::Image small =
      imageWithRadialGradientStartPos(Filled(16, 4, Color::Black()), 1.0, 0.8, Color::Clear(), Color::White());
  EXPECT_EQ(small.pixel(8, 0).r, 255);
  EXPECT_EQ(small.pixel(0, 3).r, 0);
}

}  // namespace
}  // namespace cvn
