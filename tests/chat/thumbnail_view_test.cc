// Thumbnails (fitting, placeholder, loading, video, gif mark, taps),
// attachments (thumbnail or file row, spoiler cover) and the spoiler cover.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/chat_assets.h"
#include "chat/views/attachment_view.h"
#include "chat/views/label.h"
#include "chat/views/spoiler_overlay.h"
#include "chat/views/thumbnail_view.h"
#include "chat/views/video.h"
#include "chat/views/view.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/label.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/visual_effect_view.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using foundation::Value;
using graphics::ImagePtr;
using graphics::Size;

// Matches the "url" written into most thumbnail JSON below, so loader_->pendingFor(kImageUrl)
// finds the request that construction started.
constexpr char kImageUrl[] = "https://media.example/a.png";
// NaN and infinity are fed in as box sides to check that the fitting still returns finite sizes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Base for the media tests: the chat assets are registered before any view asks for "placeholder",
// "gif" or "icon-file", and notifications are recorded for the tap checks.
class MediaFixture : public ChatFixture {
 protected:
  MediaFixture() { RegisterChatAssets(); }
  // Clears the shared looping-video factory so that a fake installed by one test does not reach
  // the next.
  ~MediaFixture() override { media::SetSharedLoopingVideoPlayerFactory(nullptr); }

  // A media context as the message cell builds it.
  static Value Context(bool dark, double constrainedWidth = 372) {
    // Built by concatenation: std::to_string(372) gives "372.000000", which is still a valid JSON
    // number. For example, Context(true, 50) gives
    // {"id":"m1","type":"attachment","index":0,"dark":true,"constrainedWidth":50.000000}.
    return Json(std::string(R"({"id":"m1","type":"attachment","index":0,"dark":)") + (dark ? "true" : "false") +
                ",\"constrainedWidth\":" + std::to_string(constrainedWidth) + "}");
  }
  // The "didTap..." notifications posted so far.
  std::vector<foundation::Notification> Taps() const {
    std::vector<foundation::Notification> taps;
    for (const auto& n : spy_.posted()) {
      // A prefix test: rfind from position 0 can only match at the start, so "didTapLink" and
      // "didTapImage" are kept and any other name is dropped.
      if (n.name.rfind("didTap", 0) == 0) taps.push_back(n);
    }
    return taps;
  }
  // Lays `view` out at its content size in the window and taps its centre.
  void Place(const std::shared_ptr<ui::View>& view) {
    // The view must be in the window before layout, so that the converted frame and the tap refer
    // to where it is shown.
    window_->addSubview(view);
    view->flexLayout().applyLayout(true, ui::LayoutFlexibility::kBoth);
  }
  void TapCentreOf(const ui::View& view) {
    // With nullptr as the target, the bounds are converted to the top-level space, which is the
    // space the tap point is given in.
    const graphics::Rect frame = view.convertRectTo(view.bounds(), nullptr);
    touches_.tap({frame.origin.x + frame.size.width / 2, frame.origin.y + frame.size.height / 2});
  }

  NotificationSpy spy_;
};

class ThumbnailViewTest : public MediaFixture {};

// Each case is a thumbnail's JSON, the box it must fit, and the size expected after the width and
// height steps, with fractions dropped.
TEST_F(ThumbnailViewTest, FittingTable) {
  struct Case {
    const char* thumbnail;
    Size box;
    Size expected;
  };
  // Traced: 1000x500 in 300x400 scales to width 300, giving 300x150, which fits. 200x1000 fits the
  // width but is cut to height 400, giving width 200*400/1000 = 80. 120.7x80.2 floors to 120x80.
  // 1e300 on both sides scales to 300x300 without overflowing. In an infinite-width box 25 high,
  // 100x50 becomes 50x25. A NaN box gives 0x0.
  const Case cases[] = {
      {R"({"width":1000,"height":500})", {300, 400}, {300, 150}},
      {R"({"width":200,"height":1000})", {300, 400}, {80, 400}},
      {R"({"width":120,"height":90})", {300, 400}, {120, 90}},
      {R"({"width":120.7,"height":80.2})", {300, 400}, {120, 80}},
      {R"({"width":600,"height":800})", {300, 400}, {300, 400}},  // exactly maxH after the width step
      {R"({"width":300,"height":400})", {300, 400}, {300, 400}},
      {R"({"width":100})", {300, 400}, {100, 0}},  // a missing side is 0 alone
      {R"({"height":100})", {300, 400}, {0, 100}},
      {R"({"width":"100","height":50})", {300, 400}, {0, 50}},  // wrong kind: absent
      {R"({"width":-100,"height":50})", {300, 400}, {0, 50}},
      {R"({})", {300, 400}, {0, 0}},
      {R"({"width":1000,"height":500})", {0, 0}, {0, 0}},
      {R"({"width":1000,"height":500})", {-72, 422}, {0, 0}},  // a box below zero is empty
      {R"({"width":1000,"height":500})", {300, -5}, {0, 0}},
      {R"({"width":100,"height":50})", {kNaN, kNaN}, {0, 0}},
      {R"({"width":100,"height":50})", {kInf, kInf}, {100, 50}},
      {R"({"width":100,"height":50})", {kInf, 25}, {50, 25}},
      {R"({"height":50})", {kInf, 25}, {0, 25}},
      {R"({"width":1e300,"height":1e300})", {300, 400}, {300, 300}},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE names the case in a failure, since the loop shares one test body.
    SCOPED_TRACE(std::string(c.thumbnail) + " in " + std::to_string(c.box.width) + " x " + std::to_string(c.box.height));
    const Size size = CVNThumbnailView::sizeForThumbnail(Json(c.thumbnail), c.box);
    EXPECT_EQ(size, c.expected);
    // Guards the NaN, infinity and 1e300 rows: an equal-looking size must not hide a non-finite
    // side.
    EXPECT_TRUE(std::isfinite(size.width) && std::isfinite(size.height));
  }
  // Not a dictionary at all.
  EXPECT_EQ(CVNThumbnailView::sizeForThumbnail(Value("x"), {300, 400}), (Size{0, 0}));
}

// The placeholder switches from centred to aspect-fit when the thumbnail is narrower than 83 or
// lower than 59. The 83x59 row shows that both limits are strict.
TEST_F(ThumbnailViewTest, PlaceholderModesAndThemes) {
  struct Case {
    double width;
    double height;
    bool dark;
    ui::ContentMode mode;
  };
  const Case cases[] = {
      {90, 50, false, ui::ContentMode::kScaleAspectFit},  // lower than 59
      {82, 200, true, ui::ContentMode::kScaleAspectFit},  // narrower than 83
      {83, 59, false, ui::ContentMode::kCenter},
      {200, 100, true, ui::ContentMode::kCenter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // The same address as kImageUrl, so pendingFor below finds this view's request.
    Value thumbnail = Json(R"({"url":"https://media.example/a.png"})");
    // Width and height are set as numbers after parsing, so each case's doubles go in unchanged.
    thumbnail.dictionary()->set("width", c.width);
    thumbnail.dictionary()->set("height", c.height);
    auto view = CVNThumbnailView::initWithThumbnail(thumbnail, {300, 400}, Context(c.dark));
    const auto& imageView = view->imageView();
    ASSERT_TRUE(imageView);
    // None of these sizes exceed the 300x400 box, so the image view keeps the thumbnail's own
    // size.
    EXPECT_EQ(imageView->frame(), (graphics::Rect{0, 0, c.width, c.height}));
    EXPECT_EQ(imageView->contentMode(), c.mode);
    EXPECT_EQ(imageView->image(), image::ImageNamed(c.dark ? "placeholder-dark" : "placeholder"));
    EXPECT_EQ(view->backgroundColor(), c.dark ? primary630Color() : primary300Color());
    // Not animated (the default argument), so there is no gif mark and the image view is the only
    // subview.
    ASSERT_EQ(view->subviews().size(), 1u);
    EXPECT_EQ(view->subviews()[0], imageView);
    auto request = loader_->pendingFor(kImageUrl);
    ASSERT_TRUE(request);
    // The picture is requested at the fitted size, not the source size.
    EXPECT_EQ(request->size, (Size{c.width, c.height}));
  }
}

TEST_F(ThumbnailViewTest, TheLoadedPictureFillsOnAClearBackground) {
  auto view = CVNThumbnailView::initWithThumbnail(Json(R"({"url":"https://media.example/a.png","width":90,"height":50})"),
                                                  {300, 400}, Context(false));
  ImagePtr picture = OpaqueSquare(4);
  // The completion is delivered through the main loop, so the check waits up to 10 seconds for the
  // image to land.
  ASSERT_TRUE(loader_->complete(loader_->pendingFor(kImageUrl)->id, picture));
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return view->imageView()->image() == picture; }, 10s));
  // Once a picture has loaded, the placeholder's mode and theme background give way to
  // scale-to-fill on clear.
  EXPECT_EQ(view->imageView()->contentMode(), ui::ContentMode::kScaleToFill);
  EXPECT_EQ(view->backgroundColor(), graphics::Color::Clear());
}

TEST_F(ThumbnailViewTest, AFailedOrLatePictureLeavesThePlaceholder) {
  auto view = CVNThumbnailView::initWithThumbnail(Json(R"({"url":"https://media.example/a.png","width":200,"height":100})"),
                                                  {300, 400}, Context(true));
  const ImagePtr placeholder = image::ImageNamed("placeholder-dark");
  // A's picture arrives after the image view was given another URL.
  ImagePtr late = OpaqueSquare(4);
  // A weak pointer lets the test see that the late picture is released rather than held by the
  // view.
  std::weak_ptr<const graphics::Image> released = late;
  ASSERT_TRUE(loader_->complete(loader_->pendingFor(kImageUrl)->id, std::move(late)));
  // The image view is given B's address before the loop runs, so A's completed load arrives after
  // the switch and must be dropped.
  view->setupImageView(*view->imageView(), std::string("https://media.example/b.png"));
  EXPECT_TRUE(RunUntilReleased(released));
  EXPECT_EQ(view->imageView()->image(), placeholder);
  EXPECT_EQ(view->backgroundColor(), primary630Color());
  // B fails: still the placeholder.
  ASSERT_TRUE(loader_->fail(loader_->pendingFor("https://media.example/b.png")->id, {}));
  RunPending();
  EXPECT_EQ(view->imageView()->image(), placeholder);
  // 200x100 is at least 83 wide and 59 high, so the placeholder stays centred after the failure.
  EXPECT_EQ(view->imageView()->contentMode(), ui::ContentMode::kCenter);
  // No URL at all: the placeholder, nothing asked.
  auto noUrl = CVNThumbnailView::initWithThumbnail(Json(R"({"url":7,"width":200,"height":100})"), {300, 400},
                                                   Context(false));
  EXPECT_EQ(noUrl->imageView()->image(), image::ImageNamed("placeholder"));
  // Only the requests for A and B exist: a "url" that is a number, not a string, starts no load.
  EXPECT_EQ(loader_->requests().size(), 2u);
}

TEST_F(ThumbnailViewTest, AVideoLoopsOverThePicture) {
  auto factory = std::make_shared<media::FakeLoopingVideoPlayerFactory>();
  media::SetSharedLoopingVideoPlayerFactory(factory);
  auto view = CVNThumbnailView::initWithThumbnail(
      Json(R"({"url":"https://media.example/a.png","videoUrl":"https://media.example/a.mp4","width":200,"height":100})"),
      {300, 400}, Context(false), true);
  auto video = getSubviewWithClass<CVNVideo>(*view);
  ASSERT_TRUE(video);
  // The video sits inside the image view at the thumbnail's size, so the picture shows until the
  // video draws.
  EXPECT_EQ(video->superview(), view->imageView());
  EXPECT_EQ(video->frame(), (graphics::Rect{0, 0, 200, 100}));
  // Exactly one player, created for "videoUrl".
  ASSERT_EQ(factory->players().size(), 1u);
  EXPECT_EQ(factory->players()[0]->url(), "https://media.example/a.mp4");
  EXPECT_EQ(view->subviews().size(), 1u);  // no gif mark over a video

  // A video address that does not parse: no player, the picture stays.
  auto broken = CVNThumbnailView::initWithThumbnail(
      Json(R"({"url":"https://media.example/a.png","videoUrl":"not a url","width":200,"height":100})"), {300, 400},
      Context(false));
  auto brokenVideo = getSubviewWithClass<CVNVideo>(*broken);
  // A CVNVideo is still added for an unparsable address; only its player is missing.
  ASSERT_TRUE(brokenVideo);
  brokenVideo->onScreenPlay();
  EXPECT_FALSE(brokenVideo->isPlaying());
  // Still one player in total: playing the broken video creates none, and the placeholder picture
  // remains.
  EXPECT_EQ(factory->players().size(), 1u);
  EXPECT_EQ(broken->imageView()->image(), image::ImageNamed("placeholder"));
}

TEST_F(ThumbnailViewTest, GifMarkTable) {
  // The mark's size is read from the asset, so the table follows the asset if it changes.
  const Size mark = image::ImageNamed("gif")->size();
  struct Case {
    const char* name;
    double width;
    double height;
    bool animated;
    bool shown;
  };
  // Exactly the mark's size shows it, while one point less in either direction hides it, so both
  // sides are compared with at least.
  const Case cases[] = {
      {"room for it", 200, 100, true, true},
      {"exactly its size", mark.width, mark.height, true, true},
      {"narrower", mark.width - 1, 100, true, false},
      {"lower", 200, mark.height - 1, true, false},
      {"not animated", 200, 100, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value thumbnail = Json(R"({"url":"https://media.example/a.gif"})");
    thumbnail.dictionary()->set("width", c.width);
    thumbnail.dictionary()->set("height", c.height);
    auto view = CVNThumbnailView::initWithThumbnail(thumbnail, {300, 400}, Context(false), c.animated);
    // When the mark is shown, it is the second subview, after the image view.
    ASSERT_EQ(view->subviews().size(), c.shown ? 2u : 1u);
    if (!c.shown) continue;
    // Layout has to run before the mark's frame can be read.
    view->flexLayout().applyLayout(true);
    // The mark is pinned to the top-right corner: x = width - kGifMarkRight - mark width, y = 0.
    EXPECT_EQ(view->subviews()[1]->frame(),
              (graphics::Rect{c.width - CVNThumbnailView::kGifMarkRight - mark.width, 0, mark.width, mark.height}));
  }
}

TEST_F(ThumbnailViewTest, TapsPostTheLinkOrTheImage) {
  Value withLink = Context(false);
  // With a "link" in the context, a tap posts didTapLink carrying only that URL, not the context.
  withLink.dictionary()->set("link", "https://example.com/page");
  auto linked = CVNThumbnailView::initWithThumbnail(Json(R"({"url":"https://media.example/a.png","width":100,"height":80})"),
                                                    {300, 400}, withLink);
  Place(linked);
  TapCentreOf(*linked);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapLink");
  EXPECT_EQ(taps[0].object, Json(R"({"url":"https://example.com/page"})"));

  Value context = Context(true);
  auto plain = CVNThumbnailView::initWithThumbnail(Json(R"({"url":"https://media.example/a.png","width":100,"height":80})"),
                                                   {300, 400}, context);
  // Removed so that the second tap cannot land on the first view.
  linked->removeFromSuperview();
  Place(plain);
  TapCentreOf(*plain);
  taps = Taps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[1].name, "didTapImage");
  // identical rather than ==, so the posted object is the very context given at construction.
  EXPECT_TRUE(taps[1].object.identical(context));
}

class AttachmentViewTest : public MediaFixture {};

TEST_F(AttachmentViewTest, ThumbnailOrFileRow) {
  struct Case {
    const char* attachment;
    double constrainedWidth;
    bool thumbnail;
    Size size;  // of the thumbnail
  };
  // The thumbnail's height is capped at half the screen's height. The 200x1000 case reaches that
  // cap, and its width scales by the same factor and is floored.
  const double halfScreen = ui::Screen::Main().bounds().size.height * 0.5;
  // 372 gives the 300-wide box that the first case fills. 50 leaves a box clamped to 0, so that
  // thumbnail is 0x0. A zero, negative, missing or non-number side yields a file row instead of a
  // thumbnail.
  const Case cases[] = {
      {R"({"width":1000,"height":500})", 372, true, {300, 150}},
      {R"({"width":200,"height":1000})", 372, true, {std::floor(200 * halfScreen / 1000), halfScreen}},
      {R"({"width":1000,"height":500})", 50, true, {0, 0}},  // the box is clamped to 0
      {R"({"width":0,"height":500})", 372, false, {}},
      {R"({"width":-4,"height":500})", 372, false, {}},
      {R"({"width":100})", 372, false, {}},
      {R"({"width":100,"height":"50"})", 372, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attachment);
    Value attachment = Json(c.attachment);
    // Every case carries url, filename and size, so either branch has what it shows.
    attachment.dictionary()->set("url", "https://media.example/f.png");
    attachment.dictionary()->set("filename", "f.png");
    attachment.dictionary()->set("size", "1.2 MB");
    auto view = CVNAttachmentView::initWithAttachment(attachment, Context(false, c.constrainedWidth));
    EXPECT_EQ(view->URL(), "https://media.example/f.png");
    auto thumbnail = getSubviewWithClass<CVNThumbnailView>(*view);
    // The cast lets the shared pointer's presence be compared with the expected bool.
    ASSERT_EQ(static_cast<bool>(thumbnail), c.thumbnail);
    if (thumbnail) {
      EXPECT_EQ(view->subviews().size(), 1u);
      thumbnail->flexLayout().applyLayout(true);
      EXPECT_EQ(thumbnail->frame().size, c.size);
      continue;
    }
    // The file row is the icon followed by a column holding the name and size labels.
    ASSERT_EQ(view->subviews().size(), 2u);
    auto icon = std::dynamic_pointer_cast<ui::ImageView>(view->subviews()[0]);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->image(), image::ImageNamed("icon-file"));
    const auto& column = view->subviews()[1]->subviews();
    ASSERT_EQ(column.size(), 2u);
    auto name = std::dynamic_pointer_cast<CVNLabel>(column[0]);
    auto size = std::dynamic_pointer_cast<CVNLabel>(column[1]);
    ASSERT_TRUE(name && size);
    EXPECT_EQ(name->text(), "f.png");
    EXPECT_EQ(name->font(), primaryFontOfSize(12));
    EXPECT_EQ(name->textColor(), linkColor());
    EXPECT_EQ(name->numberOfLines(), 2);
    EXPECT_EQ(size->text(), "1.2 MB");
    EXPECT_EQ(size->font(), primaryFontOfSize(9));
    EXPECT_EQ(size->numberOfLines(), 1);
    // The row: icon, then the text column beside it.
    Place(view);
    EXPECT_EQ(icon->frame().size, image::ImageNamed("icon-file")->size());
    // The text column starts 5 points after the icon's width.
    EXPECT_EQ(view->subviews()[1]->frame().origin.x, icon->frame().size.width + 5);
    // Removed so that the next case's view is alone in the window.
    view->removeFromSuperview();
  }
  // The constrained width absent: an empty box.
  auto noWidth = CVNAttachmentView::initWithAttachment(Json(R"({"width":10,"height":10})"), Json("{}"));
  // A context without "constrainedWidth" still builds a thumbnail, but its box is empty.
  auto thumbnail = getSubviewWithClass<CVNThumbnailView>(*noWidth);
  ASSERT_TRUE(thumbnail);
  thumbnail->flexLayout().applyLayout(true);
  EXPECT_EQ(thumbnail->frame().size, (Size{0, 0}));
}

TEST_F(AttachmentViewTest, AnimatedExtensions) {
  struct Case {
    const char* filename;
    bool animated;
  };
  // Only a final ".gif" or ".gifv" counts, in any letter case. A bare "gif", an inner ".gif", a
  // ".gif" directory and the empty name do not.
  const Case cases[] = {{"a.gif", true},      {"b.GIFV", true},       {"c.Gif", true},  {"d.png", false},
                        {"gif", false},       {"e.gif.png", false},   {"dir.gif/f", false}, {"", false},
                        {"path/to/g.gIfV", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(CVNAttachmentView::isAnimatedFilename(c.filename), c.animated) << c.filename;
  }
  // The thumbnail gets the mark; a file row never.
  auto gif = CVNAttachmentView::initWithAttachment(
      Json(R"({"url":"https://media.example/a.gif","filename":"A.GIF","width":200,"height":100})"), Context(false));
  // The filename, not the URL, decides: "A.GIF" adds the mark as a second subview, while "a.png"
  // leaves one subview.
  EXPECT_EQ(getSubviewWithClass<CVNThumbnailView>(*gif)->subviews().size(), 2u);
  auto png = CVNAttachmentView::initWithAttachment(
      Json(R"({"url":"https://media.example/a.png","filename":"a.png","width":200,"height":100})"), Context(false));
  EXPECT_EQ(getSubviewWithClass<CVNThumbnailView>(*png)->subviews().size(), 1u);
}

TEST_F(AttachmentViewTest, ASpoilerFadesOnTheFirstTapThenTheLinkIsPosted) {
  auto view = CVNAttachmentView::initWithAttachment(
      Json(R"({"url":"https://media.example/f.zip","filename":"f.zip","size":"3 KB","spoiler":"SPOILER"})"),
      Context(false));
  ASSERT_TRUE(view->spoilerOverlay());
  // The cover is the last, topmost subview, so the first tap reaches it.
  EXPECT_EQ(view->subviews().back(), view->spoilerOverlay());
  Place(view);
  auto overlay = view->spoilerOverlay();
  EXPECT_EQ(overlay->frame(), view->bounds());

  // The first tap only starts the fade: nothing is posted, the alpha goes to 0 at once, and the
  // overlay stays attached.
  TapCentreOf(*view);
  EXPECT_TRUE(Taps().empty());
  EXPECT_EQ(overlay->alpha(), 0);
  EXPECT_EQ(overlay->superview(), view);  // until the fade ends
  auto animations = ui::RecordedViewAnimations();
  ASSERT_FALSE(animations.empty());
  // The last recorded animation is the fade, with the class's duration and a change to alpha.
  EXPECT_DOUBLE_EQ(animations.back().duration, CVNAttachmentView::kSpoilerFadeSeconds);
  EXPECT_TRUE(animations.back().changed(*overlay, "alpha"));
  // The wait must outlast kSpoilerFadeSeconds for the overlay to have been detached and the
  // pointer cleared.
  touches_.wait(250ms);
  EXPECT_EQ(overlay->superview(), nullptr);
  EXPECT_EQ(view->spoilerOverlay(), nullptr);

  // With the cover gone, the tap reaches the attachment, which posts its URL as a link.
  TapCentreOf(*view);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapLink");
  EXPECT_EQ(taps[0].object, Json(R"({"url":"https://media.example/f.zip"})"));
}

TEST_F(AttachmentViewTest, NoCoverForAnEmptyOrWrongKindOfSpoiler) {
  // An empty string, a bool, null and a number all leave no cover, in both the accessor and the
  // subview tree.
  for (const char* spoiler : {R"("")", "true", "null", "3"}) {
    SCOPED_TRACE(spoiler);
    auto view = CVNAttachmentView::initWithAttachment(
        Json(std::string(R"({"url":"https://media.example/f.zip","spoiler":)") + spoiler + "}"), Context(false));
    EXPECT_EQ(view->spoilerOverlay(), nullptr);
    EXPECT_EQ(getSubviewWithClass<CVNSpoilerOverlay>(*view), nullptr);
  }
  // No URL: a tap posts nothing.
  auto noUrl = CVNAttachmentView::initWithAttachment(Json(R"({"filename":"f.zip"})"), Context(false));
  // An attachment without a URL posts nothing when tapped.
  Place(noUrl);
  TapCentreOf(*noUrl);
  EXPECT_TRUE(Taps().empty());
}

TEST_F(AttachmentViewTest, ATapOnItsThumbnailPostsOnlyTheImage) {
  Value context = Context(false);
  auto view = CVNAttachmentView::initWithAttachment(
      Json(R"({"url":"https://media.example/a.png","filename":"a.png","width":200,"height":100})"), context);
  Place(view);
  // The thumbnail's didTapImage is the only notification; the attachment adds no link post of its
  // own.
  TapCentreOf(*view);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapImage");
  EXPECT_TRUE(taps[0].object.identical(context));
}

class SpoilerOverlayTest : public MediaFixture {};

TEST_F(SpoilerOverlayTest, FourViewsFillingTheOwner) {
  auto owner = ui::Make<ui::View>();
  owner->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(200);
    layout.setHeight(100);
  });
  auto overlay = CVNSpoilerOverlay::initWithTitle("SPOILER");
  owner->addSubview(overlay);
  owner->flexLayout().applyLayout(true);

  // The cover tints with 30% black, while the blur below it does the hiding.
  EXPECT_EQ(overlay->backgroundColor(), graphics::Color::Black().withAlpha(0.3f));
  // The cover has no recognizer of its own, so taps pass through to the attachment that owns it.
  EXPECT_TRUE(overlay->gestureRecognizers().empty());
  EXPECT_EQ(overlay->frame(), (graphics::Rect{0, 0, 200, 100}));
  ASSERT_EQ(overlay->subviews().size(), 2u);
  auto blur = std::dynamic_pointer_cast<ui::VisualEffectView>(overlay->subviews()[0]);
  ASSERT_TRUE(blur);
  EXPECT_EQ(blur->effect(), ui::VisualEffect::Blur(ui::BlurStyle::kLight));
  // The blur fills the whole cover.
  EXPECT_EQ(blur->frame(), (graphics::Rect{0, 0, 200, 100}));

  const auto& centre = overlay->subviews()[1];
  ASSERT_EQ(centre->subviews().size(), 1u);
  auto label = std::dynamic_pointer_cast<CVNLabel>(centre->subviews()[0]);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "SPOILER");
  EXPECT_EQ(label->font(), primarySemiboldFontOfSize(15));
  EXPECT_EQ(label->textColor(), primary200Color());
  EXPECT_EQ(label->textAlignment(), text::TextAlignment::kCenter);
  // A radius of 15 with clipping makes the label a pill.
  EXPECT_EQ(label->layer().cornerRadius(), 15);
  EXPECT_TRUE(label->clipsToBounds());
  EXPECT_EQ(label->backgroundColor(), graphics::Color::Black().withAlpha(0.6f));
  // The pill: the text padded 12 across and 6 down, centred in the cover.
  const graphics::Rect pill = label->convertRectTo(label->bounds(), overlay.get());
  const graphics::Size text = label->sizeThatFits({1000, 1000});
  // 12 on each side adds 24, and 6 above and below adds 12. The 0.5 tolerance allows for rounding.
  EXPECT_NEAR(pill.size.width, text.width + 24, 0.5);
  EXPECT_NEAR(pill.size.height, text.height + 12, 0.5);
  // Centred horizontally: 100 is half of the 200-wide owner.
  EXPECT_NEAR(pill.origin.x + pill.size.width / 2, 100, 0.5);
}

// Black text under the cover on white: blurred and tinted, the text's
// rectangle is near-even grey, nothing left to read.
TEST_F(SpoilerOverlayTest, HidesTheTextUnderIt) {
  window_->setFrame({0, 0, 400, 120});
  window_->setBackgroundColor(graphics::Color::White());
  auto owner = ui::Make<ui::View>();
  owner->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(400);
    layout.setHeight(120);
  });
  window_->addSubview(owner);
  // Only this rectangle is sampled, so the result measures the text and not the empty white around
  // it.
  const graphics::Rect textRect{12, 12, 110, 40};
  auto text = ui::Make<ui::Label>();
  text->setFrame(textRect);
  text->setNumberOfLines(2);
  text->setFont(primaryFontOfSize(15));
  text->setTextColor(graphics::Color::Black());
  text->setText("Hidden title The ending.");
  owner->addSubview(text);

  auto spread = [&] {
    std::string error;
    // Rendered at scale 2, so the rectangle's points are doubled to pixel indices in the loops
    // below.
    std::optional<graphics::Image> image = ui::RenderView(*window_, 2, &error);
    EXPECT_TRUE(image) << error;
    if (!image) return 0.0;
    double low = 255, high = 0;
    for (int y = int(textRect.minY() * 2); y < int(textRect.maxY() * 2); ++y) {
      for (int x = int(textRect.minX() * 2); x < int(textRect.maxX() * 2); ++x) {
        graphics::Rgba8 p = image->pixel(x, y);
        // Rec. 709 luma weights. Black on white spans close to 255, so the range shows whether the
        // text can still be told apart.
        const double luminance = 0.2126 * p.r + 0.7152 * p.g + 0.0722 * p.b;
        low = std::min(low, luminance);
        high = std::max(high, luminance);
      }
    }
    return high - low;
  };
  // This first check confirms the text really draws, so the low range later comes from the cover.
  ASSERT_GT(spread(), 150) << "the text is drawn";
  auto overlay = CVNSpoilerOverlay::initWithTitle("SPOILER");
  owner->addSubview(overlay);
  owner->flexLayout().applyLayout(true);
  // Under the blur and tint, the sampled pixels differ by less than 20.
  EXPECT_LT(spread(), 20);
}

}  // namespace
}  // namespace cvn
