// The common invitation card: resolving placeholder, rows, icon, subtitle,
// accept button and its pulse, and the splash background.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "app/theme/colors.h"
#include "chat/invites/base_invite_embed_view.h"
#include "platform/ui/layer.h"
#include "platform/ui/view_animation.h"
#include "tests/chat/invite_test_support.h"

namespace cvn {
namespace {

using foundation::Value;
using graphics::Color;

// Builds CVNBaseInviteEmbedView cards from JSON models and checks the view tree they produce: a
// background view, then either the resolving placeholder or the header, main row and optional
// accept button. Tests reach views by position, with subviews()[2] being the main row, and call
// Place before checking frames. The splash background goes through the fake loader, is processed
// off the main queue by processBackgroundImage and is shown on main. The later tests therefore
// count processing with a thread-safe probe and block without pumping the main loop, so they can
// act between those two steps.
constexpr char kSplashUrl[] = "https://cdn.example/splash.png";
// Ends of the resolving gradient, written into JSON through Argb and compared through argbColor.
constexpr uint32_t kStart = 0xFF102030;
constexpr uint32_t kEnd = 0xFF405060;

class InviteEmbedTest : public InviteFixture {
 protected:
  // dark defaults to true, and every test here uses the default.
  static std::shared_ptr<CVNBaseInviteEmbedView> Card(const std::string& json, bool dark = true) {
    return CVNBaseInviteEmbedView::initWithModel(Json(json), dark);
  }
  // more is spliced in before the closing brace, so it must be empty or start with a comma.
  static std::string Resolving(const std::string& more = "") {
    return R"({"resolvingGradientStart":)" + Argb(kStart) + R"(,"resolvingGradientEnd":)" + Argb(kEnd) + more + "}";
  }
  // The meta column: the main row's last subview.
  static std::shared_ptr<ui::View> Meta(const ui::View& card) { return card.subviews()[2]->subviews().back(); }
};

// With both gradient colours the card ignores its content: there is no tap gesture and no accept
// button, only the background and the placeholder, even though the model asks for all of them.
TEST_F(InviteEmbedTest, ResolvingCardShowsOnlyThePlaceholder) {
  auto card = Card(Resolving(R"(,"embedCanBeTapped":true,"acceptLabelText":"Join","canBeAccepted":true,)"
                             R"("titleText":"T","headerText":"H","bodyText":"B")"));
  ASSERT_EQ(card->subviews().size(), 2u);
  EXPECT_TRUE(card->gestureRecognizers().empty());
  EXPECT_FALSE(card->acceptButton());
  const auto& placeholder = card->subviews()[1];
  // The placeholder holds a title bar, a row made of an icon bar and a column of two bars, and a
  // button bar in the end colour.
  EXPECT_FLOAT_EQ(placeholder->alpha(), 0.8f);
  ASSERT_EQ(placeholder->subviews().size(), 3u);
  const auto& row = placeholder->subviews()[1];
  ASSERT_EQ(row->subviews().size(), 2u);
  const auto& column = row->subviews()[1];
  ASSERT_EQ(column->subviews().size(), 2u);
  const auto& button = placeholder->subviews()[2];
  EXPECT_EQ(button->backgroundColor(), argbColor(kEnd));

  struct Bar {
    std::shared_ptr<ui::View> view;
    graphics::Size size;
  };
  const Bar bars[] = {{placeholder->subviews()[0], {132, 16}}, {row->subviews()[0], {50, 50}},
                      {column->subviews()[0], {120, 18}},      {column->subviews()[1], {164, 18}},
                      {button, {170, 32}}};
  // Each bar draws its gradient in its first sublayer, sized to the bar, running left to right
  // from the start colour to the end colour with 3-point masked corners.
  for (const Bar& bar : bars) {
    ASSERT_FALSE(bar.view->layer().sublayers().empty());
    auto gradient = std::dynamic_pointer_cast<ui::GradientLayer>(bar.view->layer().sublayers()[0]);
    ASSERT_TRUE(gradient);
    EXPECT_EQ(gradient->frame(), (graphics::Rect{0, 0, bar.size.width, bar.size.height}));
    EXPECT_EQ(gradient->colors(), (std::vector<Color>{argbColor(kStart), argbColor(kEnd)}));
    EXPECT_EQ(gradient->startPoint(), (graphics::Point{0, 0.5}));
    EXPECT_EQ(gradient->endPoint(), (graphics::Point{1, 0.5}));
    EXPECT_EQ(bar.view->layer().cornerRadius(), 3);
    EXPECT_TRUE(bar.view->layer().masksToBounds());
  }

  // On a wide card the button bar stretches; its gradient keeps 170 points
  // and the bar's own colour (the end colour) carries on beyond.
  Place(card, 300);
  EXPECT_EQ(button->frame().size.width, 280);
  EXPECT_EQ(button->layer().sublayers()[0]->frame().size.width, 170);
}

// A single gradient colour does not make the card resolving, so the content and its tap gesture
// appear.
TEST_F(InviteEmbedTest, OneResolvingColourShowsTheContent) {
  auto card = Card(R"({"resolvingGradientStart":1,"headerText":"H","titleText":"T","embedCanBeTapped":true})");
  // Background, header, row.
  ASSERT_EQ(card->subviews().size(), 3u);
  EXPECT_EQ(TextOf(*card->subviews()[1]), "H");
  EXPECT_EQ(card->gestureRecognizers().size(), 1u);
  EXPECT_TRUE(card->isUserInteractionEnabled());
}

// Each icon source is applied in turn: the picture is requested, the acronym adds two subviews and
// the background colour is set, and none of them replaces another.
TEST_F(InviteEmbedTest, IconTakesPictureThenAcronymThenColour) {
  auto card = Card(R"({"thumbnailUrl":"https://cdn.example/i.png","thumbnailText":"AB",)"
                   R"("thumbnailBackgroundColor":4294901760,"titleText":"T"})");
  auto row = card->subviews()[2];
  ASSERT_EQ(row->subviews().size(), 2u);
  auto icon = std::dynamic_pointer_cast<CVNAvatarView>(row->subviews()[0]);
  ASSERT_TRUE(icon);
  EXPECT_TRUE(loader_->pendingFor("https://cdn.example/i.png"));
  // The picture's corner radius defaults to 15; the acronym added its plate
  // and label; the colour came last.
  EXPECT_EQ(icon->layer().cornerRadius(), 15);
  EXPECT_EQ(icon->subviews().size(), 2u);
  // The icon's background is the colour given by thumbnailBackgroundColor.
  EXPECT_EQ(icon->backgroundColor(), (Color{1, 0, 0, 1}));

  // No icon: the row starts with the meta column, its margin kept.
  auto bare = Card(R"({"titleText":"T"})");
  Place(bare);
  auto bareRow = bare->subviews()[2];
  ASSERT_EQ(bareRow->subviews().size(), 1u);
  EXPECT_EQ(bareRow->subviews()[0]->frame().origin.x, 10);
}

// The subtitle label appears for any string subtitle, even an empty one, and only then; a missing
// title gives an empty title label.
TEST_F(InviteEmbedTest, SubtitleOnlyWhenPresent) {
  auto without = Card(R"({"titleText":"Title","onlineText":"5 Online"})");
  auto meta = Meta(*without);
  ASSERT_EQ(meta->subviews().size(), 1u);
  EXPECT_EQ(TextOf(*meta->subviews()[0]), "Title");

  auto with = Card(R"({"subtitle":"Sub","subtitleColor":4278255360})");
  meta = Meta(*with);
  ASSERT_EQ(meta->subviews().size(), 2u);
  // No title text: an empty title.
  EXPECT_EQ(TextOf(*meta->subviews()[0]), "");
  auto subtitle = std::dynamic_pointer_cast<CVNLabel>(meta->subviews()[1]);
  ASSERT_TRUE(subtitle);
  EXPECT_EQ(TextOf(*subtitle), "Sub");
  EXPECT_EQ(subtitle->textColor(), (Color{0, 1, 0, 1}));

  // The base card shows an empty subtitle as an empty label.
  meta = Meta(*Card(R"({"subtitle":""})"));
  ASSERT_EQ(meta->subviews().size(), 2u);
  EXPECT_EQ(TextOf(*meta->subviews()[1]), "");
}

TEST_F(InviteEmbedTest, AcceptButtonFollowsTextAndFlag) {
  struct Case {
    const char* json;
    bool button;
    bool tappable;
  };
  // A button needs a string acceptLabelText; canBeAccepted then decides whether it gets a tap
  // gesture and takes touches, and without it the button is shown but inert.
  const Case cases[] = {
      {R"({"acceptLabelText":"Join"})", true, false},
      {R"({"acceptLabelText":"Join","canBeAccepted":true})", true, true},
      {R"({"canBeAccepted":true})", false, false},
      {R"({"acceptLabelText":5,"canBeAccepted":true})", false, false},
  };
  for (const Case& c : cases) {
    auto card = Card(c.json);
    const auto& button = card->acceptButton();
    ASSERT_EQ(button != nullptr, c.button) << c.json;
    if (!button) continue;
    // The button, when present, is the card's last subview.
    EXPECT_EQ(card->subviews().back(), button) << c.json;
    EXPECT_EQ(!button->gestureRecognizers().empty(), c.tappable) << c.json;
    EXPECT_EQ(button->isUserInteractionEnabled(), c.tappable) << c.json;
    // Without style keys, the text uses primary500Color and there is no border.
    EXPECT_EQ(button->textColor(), primary500Color()) << c.json;
    EXPECT_EQ(button->layer().borderWidth(), 0) << c.json;
  }

  auto styled = Card(R"({"acceptLabelText":"Join","acceptLabelColor":4294967295,)"
                     R"("acceptLabelBorderColor":4278190335,"acceptLabelBackgroundColor":4278255360})");
  const auto& button = styled->acceptButton();
  EXPECT_EQ(button->textColor(), Color::White());
  // A border colour also brings a 1-point border.
  EXPECT_EQ(button->layer().borderColor(), (Color{0, 0, 1, 1}));
  EXPECT_EQ(button->layer().borderWidth(), 1);
  EXPECT_EQ(button->backgroundColor(), (Color{0, 1, 0, 1}));
  EXPECT_EQ(button->layer().cornerRadius(), 4);
  Place(styled);
  EXPECT_GE(button->frame().size.height, 32);
  // This is the same 280-point width as the stretched resolving button bar.
  EXPECT_EQ(button->frame().size.width, 280);
}

// A second tap inside the 0.4-second pulse replaces the running animation with a fresh one under
// the same key, rather than adding a second one.
TEST_F(InviteEmbedTest, EveryAcceptTapRestartsThePulse) {
  auto card = Card(R"({"titleText":"T","acceptLabelText":"Join","canBeAccepted":true})");
  Place(card);
  const auto& button = card->acceptButton();
  TapCentreOf(*button);
  auto* first = dynamic_cast<const ui::BasicAnimation*>(button->layer().animationForKey("opacity"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->keyPath, "opacity");
  EXPECT_EQ(first->fromValue, 1.0);
  EXPECT_EQ(first->toValue, 0.2);
  EXPECT_EQ(first->duration, 0.2);
  EXPECT_TRUE(first->autoreverses);
  // Kept to compare with the start time of the replacement.
  const foundation::TimePoint firstBegin = first->beginTime;

  TapCentreOf(*button);  // within the 0.4 s pulse
  auto* second = dynamic_cast<const ui::BasicAnimation*>(button->layer().animationForKey("opacity"));
  ASSERT_TRUE(second);
  EXPECT_GT(second->beginTime, firstBegin);
  EXPECT_EQ(button->layer().animationKeys().size(), 1u);
}

// Counts splash processing, from whichever thread it runs on.
struct ProcessProbe {
  // Guards processed, since processing can run on a background queue while the test thread reads
  // the count.
  std::mutex mutex;
  std::condition_variable changed;
  int processed = 0;

  // Wakes the waiters on every increment.
  void note() {
    std::lock_guard lock(mutex);
    ++processed;
    changed.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex);
    return processed;
  }
  // Waits (bounded) without running the main loop.
  bool waitFor(int n) {
    // The wait returns false on timeout, so the caller's ASSERT fails instead of hanging. The main
    // loop is left alone, so main-queue hops stay queued.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return processed >= n; });
  }
};

// Counts each call to processBackgroundImage before handing the image to the base implementation,
// and exposes loadSplash so a test can start a new load.
class CountingCard : public CVNBaseInviteEmbedView {
 public:
  static std::shared_ptr<CountingCard> Make(const Value& model, std::shared_ptr<ProcessProbe> probe) {
    auto card = ui::Make<CountingCard>();
    // probe_ is set before setUp, because setUp can start the splash load, whose processing calls
    // note on probe_.
    card->probe_ = std::move(probe);
    card->setUp(model, true);
    return card;
  }
  graphics::ImagePtr processBackgroundImage(const graphics::Image& image) const override {
    probe_->note();
    return CVNBaseInviteEmbedView::processBackgroundImage(image);
  }
  using CVNBaseInviteEmbedView::loadSplash;

 private:
  std::shared_ptr<ProcessProbe> probe_;
};

// A splash also needs backgroundColor; more goes in before the closing brace.
std::string SplashCard(const std::string& more = "") {
  return std::string(R"({"splashUrl":")") + kSplashUrl + R"(","backgroundColor":4278190335)" + more + "}";
}

// A 4 × 4 picture of one vivid colour.
graphics::ImagePtr Vivid() { return OpaqueSquare(4, Color{1, 0.5f, 0, 1}); }

// Processing turns the picture grey and lays the card colour over it. The overlay's alpha grows
// from splashOpacity at the top to fully opaque from mid-height down, and the radial option also
// covers the top middle.
TEST_F(InviteEmbedTest, SplashIsGreyTintedFromTheTopAndOpaqueBelowTheMiddle) {
  auto card = Card(SplashCard(R"(,"splashOpacity":0.5)"));
  graphics::ImagePtr out = card->processBackgroundImage(*Vivid());
  ASSERT_EQ(out->pixelWidth(), 4);
  EXPECT_EQ(out->scale(), 1);
  // Rows 2 and 3 lie past mid-height: the card colour alone.
  for (int y : {2, 3}) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out->pixel(x, y), (graphics::Rgba8{0, 0, 255, 255})) << x << "," << y;
  }
  // The top row: the grey picture under blue at 0.5 + (1 - 0.5) × smooth(0.25).
  const double grey = std::round(0.2126 * 255 + 0.7152 * 128);
  // 0.15625 is 3t² − 2t³ at t = 0.25, so alpha is 0.578125 and the expected pixel is about 62, 62,
  // 209.
  const double alpha = 0.5 + 0.5 * 0.15625;
  const graphics::Rgba8 top = out->pixel(1, 0);
  EXPECT_NEAR(top.r, grey * (1 - alpha), 1.5);
  EXPECT_NEAR(top.g, grey * (1 - alpha), 1.5);
  EXPECT_NEAR(top.b, 255 * alpha + grey * (1 - alpha), 1.5);
  // Equal red and green confirm the picture was made grey before tinting.
  EXPECT_EQ(top.r, top.g);

  // The radial fade (outer radius 3.2 pixels here) covers the top middle.
  auto radial = Card(SplashCard(R"(,"splashOpacity":0.5,"splashHasRadialGradient":true)"));
  graphics::ImagePtr faded = radial->processBackgroundImage(*Vivid());
  // With the radial fade, the top middle pixel is the card colour alone.
  EXPECT_EQ(faded->pixel(1, 0), (graphics::Rgba8{0, 0, 255, 255}));
  EXPECT_NE(out->pixel(1, 0), faded->pixel(1, 0));
}

// The processed splash lands in the background's first subview through a 0.2-second cross-dissolve
// and is aspect-filled.
TEST_F(InviteEmbedTest, SplashArrivesThroughACrossDissolve) {
  auto card = Card(SplashCard());
  const auto& imageView = card->backgroundImageView();
  ASSERT_TRUE(imageView);
  EXPECT_EQ(card->subviews()[0]->subviews()[0], imageView);
  ASSERT_TRUE(loader_->complete(PendingId(kSplashUrl), Vivid()));
  ASSERT_TRUE(RunUntil([&] { return imageView->image() != nullptr; }));
  EXPECT_EQ(imageView->contentMode(), ui::ContentMode::kScaleAspectFill);
  // A pure card colour at the bottom-left shows the view holds the processed image, not the raw
  // one.
  EXPECT_EQ(imageView->image()->pixel(0, 3), (graphics::Rgba8{0, 0, 255, 255}));
  bool dissolved = false;
  for (const auto& record : ui::RecordedViewAnimations()) {
    dissolved = dissolved || (record.kind == ui::ViewAnimationRecord::Kind::kTransition &&
                              record.transitionView.lock() == imageView && record.duration == 0.2 &&
                              (record.options & ui::animation_options::kTransitionMask) ==
                                  ui::animation_options::kTransitionCrossDissolve);
  }
  EXPECT_TRUE(dissolved);
}

// Without backgroundColor, no image view is made and nothing is requested.
TEST_F(InviteEmbedTest, SplashNeedsTheBackgroundColour) {
  auto card = Card(std::string(R"({"splashUrl":")") + kSplashUrl + R"("})");
  EXPECT_FALSE(card->backgroundImageView());
  EXPECT_TRUE(loader_->requests().empty());
  EXPECT_TRUE(card->subviews()[0]->subviews().empty());
}

// A card released before its splash arrives never processes it, and the picture is let go.
TEST_F(InviteEmbedTest, SplashOfAGoneCardIsNeverProcessed) {
  auto probe = std::make_shared<ProcessProbe>();
  auto card = CountingCard::Make(Json(SplashCard()), probe);
  std::weak_ptr<CountingCard> weak = card;
  const uint64_t id = PendingId(kSplashUrl);
  card.reset();
  ASSERT_TRUE(weak.expired());
  graphics::ImagePtr picture = Vivid();
  std::weak_ptr<const graphics::Image> released = picture;
  ASSERT_TRUE(loader_->complete(id, std::move(picture)));
  // The picture's release shows the completion ran and dropped it, after which the count can be
  // read.
  EXPECT_TRUE(RunUntilReleased(released));
  EXPECT_EQ(probe->count(), 0);
}

// A load started after the first picture was processed, but before main displayed it, makes that
// picture stale: it is released unseen and only the second picture shows.
TEST_F(InviteEmbedTest, SplashOfAnOlderLoadIsNeverShown) {
  auto probe = std::make_shared<ProcessProbe>();
  auto card = CountingCard::Make(Json(SplashCard()), probe);
  const auto& imageView = card->backgroundImageView();
  // The first picture is processed on the background queue; before main
  // shows it, the card starts another load.
  graphics::ImagePtr first = Vivid();
  std::weak_ptr<const graphics::Image> firstReleased = first;
  ASSERT_TRUE(loader_->complete(PendingId(kSplashUrl), std::move(first)));
  // Blocks without running main, so the first result's hop to main stays queued while loadSplash
  // runs.
  ASSERT_TRUE(probe->waitFor(1));
  card->loadSplash();
  EXPECT_TRUE(RunUntilReleased(firstReleased));
  EXPECT_FALSE(imageView->image());

  ASSERT_TRUE(loader_->complete(PendingId(kSplashUrl), Vivid()));
  ASSERT_TRUE(RunUntil([&] { return imageView->image() != nullptr; }));
  // Both pictures were processed, but only the second was displayed.
  EXPECT_EQ(probe->count(), 2);
}

}  // namespace
}  // namespace cvn
