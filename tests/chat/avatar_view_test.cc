// Avatars (URL loads, rounding, acronyms) and the jump line.
#include <gtest/gtest.h>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/chat_assets.h"
#include "chat/images/image.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "chat/views/message_jump_info_view.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using graphics::ImagePtr;

// Two distinct URLs, so a URL change can be told apart from a repeat.
constexpr char kUrlA[] = "https://cdn.example/avatars/a.png";
constexpr char kUrlB[] = "https://cdn.example/avatars/b.png";

// Registers the chat assets so the "default_avatar_0" placeholder resolves by name.
class AvatarViewTest : public ChatFixture {
 protected:
  AvatarViewTest() { RegisterChatAssets(); }

  // Returns 0 after a failed expectation when nothing is pending for the URL.
  uint64_t Pending(const std::string& url) {
    auto request = loader_->pendingFor(url);
    EXPECT_TRUE(request) << url;
    return request ? request->id : 0;
  }
  // Completes on this thread; the success callback rounds on a global
  // queue and hops back to main, which this runs.
  void CompleteAndApply(const std::shared_ptr<CVNAvatarView>& view, const std::string& url, ImagePtr image) {
    // Snapshot of the current image; the wait below ends when the pointer changes, or after 10 s.
    ImagePtr before = view->image();
    ASSERT_TRUE(loader_->complete(Pending(url), image));
    ASSERT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return view->image() != before; }, 10s));
  }
};

// A fresh avatar is 40 × 40 at the origin and ignores touches. A valid URL shows the placeholder
// while its load is pending.
TEST_F(AvatarViewTest, ALoadThatNeverEndsShowsTheDefaultAvatar) {
  auto view = CVNAvatarView::initWithSize({40, 40});
  EXPECT_EQ(view->frame(), (graphics::Rect{0, 0, 40, 40}));
  EXPECT_FALSE(view->isUserInteractionEnabled());
  view->setURLString(kUrlA);
  EXPECT_EQ(view->image(), image::ImageNamed("default_avatar_0"));
  EXPECT_TRUE(loader_->pendingFor(kUrlA));
  // No URL: the placeholder, nothing asked of the loader.
  auto other = CVNAvatarView::initWithSize({40, 40});
  // Only the kUrlA request exists afterwards, so this string started no load.
  other->setURLString("not a url");
  EXPECT_EQ(other->image(), image::ImageNamed("default_avatar_0"));
  EXPECT_EQ(loader_->requests().size(), 1u);
}

// A 40-point opaque square comes back redrawn at the screen scale as a circle: the corner pixel is
// transparent and the centre opaque. The layer keeps corner radius 0 and no clipping, because the
// bitmap itself is round.
TEST_F(AvatarViewTest, TheLoadedPictureIsRedrawnAsACircle) {
  auto view = CVNAvatarView::initWithSize({40, 40});
  view->setURLString(kUrlA);
  CompleteAndApply(view, kUrlA, OpaqueSquare(40));
  const ImagePtr& shown = view->image();
  ASSERT_TRUE(shown);
  const double scale = ui::Screen::Main().scale();
  EXPECT_EQ(shown->scale(), scale);
  EXPECT_EQ(shown->size(), (graphics::Size{40, 40}));
  EXPECT_EQ(shown->pixel(0, 0).a, 0);
  const int centre = shown->pixelWidth() / 2;
  EXPECT_EQ(shown->pixel(centre, centre).a, 255);
  EXPECT_EQ(view->layer().cornerRadius(), 0);
  EXPECT_FALSE(view->clipsToBounds());
}

// With a corner radius of 15 the layer is rounded and clips, and the bitmap stays square, so its
// corner pixel is opaque.
TEST_F(AvatarViewTest, ACornerRadiusRoundsTheLayerNotTheBitmap) {
  auto view = CVNAvatarView::initWithSize({50, 50});
  view->setURLString(kUrlA, 15);
  EXPECT_EQ(view->layer().cornerRadius(), 15);
  EXPECT_TRUE(view->clipsToBounds());
  EXPECT_EQ(view->image(), image::ImageNamed("default_avatar_0"));
  CompleteAndApply(view, kUrlA, OpaqueSquare(50));
  const ImagePtr& shown = view->image();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->scale(), ui::Screen::Main().scale());
  EXPECT_EQ(shown->pixel(0, 0).a, 255);
}

// A's picture finishes loading, but the URL moves to B before it is applied, so it is released
// unseen. B's 20-point picture is then shown at 20 points in a 40-point view, so the shown size
// follows the picture, not the view.
TEST_F(AvatarViewTest, ALatePictureOfAnEarlierUrlIsNeverShown) {
  auto view = CVNAvatarView::initWithSize({40, 40});
  view->setURLString(kUrlA);
  ImagePtr late = OpaqueSquare(40);
  std::weak_ptr<const graphics::Image> released = late;
  // A's load finishes, then the URL changes before its picture reaches main.
  ASSERT_TRUE(loader_->complete(Pending(kUrlA), std::move(late)));
  view->setURLString(kUrlB);
  EXPECT_TRUE(RunUntilReleased(released));
  EXPECT_EQ(view->image(), image::ImageNamed("default_avatar_0"));

  CompleteAndApply(view, kUrlB, OpaqueSquare(20));
  EXPECT_EQ(view->image()->size(), (graphics::Size{20, 20}));
}

// The view leaves scope before the hop back to main, and the picture must still be released.
TEST_F(AvatarViewTest, AViewGoneBeforeItsPictureIsLeftAlone) {
  ImagePtr picture = OpaqueSquare(40);
  std::weak_ptr<const graphics::Image> released = picture;
  {
    auto view = CVNAvatarView::initWithSize({40, 40});
    view->setURLString(kUrlA);
    ASSERT_TRUE(loader_->complete(Pending(kUrlA), std::move(picture)));
  }
  EXPECT_TRUE(RunUntilReleased(released));
}

// Font size by acronym length: up to two characters give 16, three or four give 14, five give 12,
// and six give 10. The last entry is four UTF-8 bytes yet gets 16, so the length is not counted in
// bytes. The plate's radius 15 is half the 30-point side.
TEST_F(AvatarViewTest, AcronymSizesAndTheirPlate) {
  struct Case {
    const char* acronym;
    double size;
  };
  const Case cases[] = {{"", 16},     {"A", 16},     {"AB", 16},      {"ABC", 14},
                        {"ABCD", 14}, {"ABCDE", 12}, {"ABCDEF", 10}, {"\xC3\xA9\xC3\xA9", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acronym);
    auto view = CVNAvatarView::initWithSize({30, 30});
    view->setWithAcronym(c.acronym);
    ASSERT_EQ(view->subviews().size(), 2u);
    const auto& plate = view->subviews()[0];
    auto label = std::dynamic_pointer_cast<CVNLabel>(view->subviews()[1]);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->font(), primaryFontOfSize(c.size, false));
    EXPECT_EQ(label->text(), c.acronym);
    EXPECT_EQ(label->numberOfLines(), 1);
    EXPECT_EQ(label->textColor(), graphics::Color::White().withAlpha(0.9f));
    EXPECT_EQ(plate->backgroundColor(), brandColor());
    EXPECT_EQ(plate->layer().cornerRadius(), 15);
    EXPECT_TRUE(plate->clipsToBounds());

    // Lays out the view's own flex tree so the frames below are final.
    view->flexLayout().applyLayout(true);
    EXPECT_EQ(view->frame(), (graphics::Rect{0, 0, 30, 30}));
    EXPECT_EQ(plate->frame(), (graphics::Rect{0, 0, 30, 30}));
    EXPECT_EQ(label->frame().size.height, 30);  // grows to fill the column
  }
}

// Each acronym call appends its own plate and label, so two calls leave 2 × 2 = 4 subviews. The
// placeholder image from setURLString stays.
TEST_F(AvatarViewTest, EveryAcronymCallAddsAPlate) {
  auto view = CVNAvatarView::initWithSize({30, 30});
  view->setURLString(kUrlA);
  view->setWithAcronym("AB");
  view->setWithAcronym("CD");
  EXPECT_EQ(view->subviews().size(), 4u);
  EXPECT_EQ(view->image(), image::ImageNamed("default_avatar_0"));
}

class JumpInfoTest : public ChatFixture {};

// The channel name comes first in 15-point regular type and the server in 11-point bold. The light
// theme uses primary500 and primary300, the dark theme white and white at 0.3. An absent name gets
// no label.
TEST_F(JumpInfoTest, LabelsForTheNamesPresentInEitherTheme) {
  struct Case {
    const char* name;
    std::optional<std::string> channel;
    std::optional<std::string> guild;
    bool dark;
    std::vector<std::pair<std::string, graphics::Color>> labels;
  };
  const graphics::Color white = graphics::Color::White();
  const Case cases[] = {
      {"both light", "general", "Corvane", false, {{"general", primary500Color()}, {"Corvane", primary300Color()}}},
      {"both dark", "general", "Corvane", true, {{"general", white}, {"Corvane", white.withAlpha(0.3f)}}},
      {"server only", std::nullopt, "Corvane", false, {{"Corvane", primary300Color()}}},
      {"channel only", "general", std::nullopt, true, {{"general", white}}},
      {"neither", std::nullopt, std::nullopt, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = CVNMessageJumpInfoView::initWithChannelName(c.channel, c.guild, c.dark);
    ASSERT_EQ(view->subviews().size(), c.labels.size());
    for (size_t i = 0; i < c.labels.size(); ++i) {
      auto label = std::dynamic_pointer_cast<CVNLabel>(view->subviews()[i]);
      ASSERT_TRUE(label);
      EXPECT_EQ(label->text(), c.labels[i].first);
      EXPECT_EQ(label->textColor(), c.labels[i].second);
      // Only the channel is named "general" in these cases, so the text tells which font to
      // expect.
      const bool isChannel = c.labels[i].first == "general";
      EXPECT_EQ(label->font(), isChannel ? primaryFontOfSize(15) : primaryBoldFontOfSize(11));
    }
  }
}

// After layout the server name starts 4 points after the channel's right edge, and its bottom sits
// 1 point above the channel's bottom. The smaller bold server name is also shorter.
TEST_F(JumpInfoTest, TheNamesShareABottomLine) {
  auto view = CVNMessageJumpInfoView::initWithChannelName("general", "Corvane", false);
  view->flexLayout().applyLayout(true, ui::LayoutFlexibility::kBoth);
  ASSERT_EQ(view->subviews().size(), 2u);
  const graphics::Rect channel = view->subviews()[0]->frame();
  const graphics::Rect guild = view->subviews()[1]->frame();
  EXPECT_NEAR(guild.origin.x, channel.origin.x + channel.size.width + 4, 1e-9);
  EXPECT_NEAR(guild.origin.y + guild.size.height + 1, channel.origin.y + channel.size.height, 1e-9);
  EXPECT_LT(guild.size.height, channel.size.height);
}

}  // namespace
}  // namespace cvn
