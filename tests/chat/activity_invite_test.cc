// Activity invites (kinds, avatars and the count bubble, cover shapes, the
// faded cover) and the listening status (artists line, taps).
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/theme/colors.h"
#include "chat/invites/activity_invite_view.h"
#include "chat/invites/listening_status_view.h"
#include "chat/views/avatar_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/rich_label.h"
#include "tests/chat/invite_test_support.h"

namespace cvn {
namespace {

using foundation::Value;
using Kind = CVNActivityInviteView::Kind;

// Cover URL shared by the party and live-listening cases; the pending request for it is looked up
// by this same string.
constexpr char kCover[] = "https://cdn.example/cover.png";

// Builds cards from JSON text and reaches into their fixed subview order, where index 3 is the
// bottom row.
class ActivityInviteTest : public InviteFixture {
 protected:
  // Defaults to the dark theme and message id "m1", so most cases pass only the JSON.
  static std::shared_ptr<CVNActivityInviteView> Card(const std::string& json, bool dark = true,
                                                     std::optional<std::string> messageId = "m1") {
    return CVNActivityInviteView::initWithActivityInvite(Json(json), std::move(messageId), dark);
  }
  // Card subviews: background, header, body, bottom row.
  static std::shared_ptr<ui::View> Bottom(const ui::View& card) { return card.subviews().at(3); }
};

// Decision table for kindOfInvite. Only a boolean true isListening with expired false gives the
// live kind, and true with true gives the ended kind. Everything else gives a party, including 0
// and the string "yes", so a non-boolean value is not read as true.
TEST_F(ActivityInviteTest, KindsChooseBackgroundBodyAndName) {
  struct Case {
    const char* flags;
    Kind kind;
    // An empty string means the background has no picture view at all.
    const char* background;  // the background's picture view, if any
    // Class name expected for the third subview.
    const char* body;
    // Expected text of the bottom row's last child.
    const char* name;
  };
  // The last two rows pair a non-boolean isListening with each expired value, and both still give
  // a party.
  const Case cases[] = {
      {R"("isListening":true,"expired":false)", Kind::kLiveListening, "", "CVNListeningStatusView", "Status"},
      {R"("isListening":true,"expired":true)", Kind::kEndedListening, "ended", "CVNLabel", "Track"},
      {R"("isListening":false,"expired":true)", Kind::kParty, "party", "CVNLabel", "Track"},
      {R"("isListening":0)", Kind::kParty, "party", "CVNLabel", "Track"},
      {R"("isListening":"yes","expired":true)", Kind::kParty, "party", "CVNLabel", "Track"},
  };
  for (const Case& c : cases) {
    // Only the flags vary between cases, e.g.
    // {"headerText":"H","partyStatus":"Status","name":"Track","isListening":true,"expired":false}
    // for the first row.
    const std::string json = std::string(R"({"headerText":"H","partyStatus":"Status","name":"Track",)") + c.flags + "}";
    EXPECT_EQ(CVNActivityInviteView::kindOfInvite(Json(json)), c.kind) << json;
    auto card = Card(json);
    // ASSERT here ends the whole test on a short card, so the fixed indexes below stay in range.
    ASSERT_EQ(card->subviews().size(), 4u) << json;
    const auto& background = card->subviews()[0];
    const std::string picture = std::string(c.background);
    // "ended" and "party" each put exactly one picture view inside the background.
    EXPECT_EQ(background->subviews().size(), picture.empty() ? 0u : 1u) << json;
    // Only the party exposes its picture through backgroundImageView; the ended card's picture
    // view is not returned by it.
    EXPECT_EQ(card->backgroundImageView() != nullptr, picture == "party") << json;
    EXPECT_EQ(TextOf(*card->subviews()[1]), "H") << json;
    EXPECT_EQ(card->subviews()[2]->className(), c.body) << json;
    // Label bodies show partyStatus; the live kind swaps in a CVNListeningStatusView and instead
    // shows "Status" at the end of the bottom row.
    if (std::string(c.body) == "CVNLabel") {
      EXPECT_EQ(TextOf(*card->subviews()[2]), "Status") << json;
    }
    EXPECT_EQ(TextOf(*Bottom(*card)->subviews().back()), c.name) << json;
  }
}

// Each avatar-row child is classified by what it holds. For example, url, null, url with
// maxPartySize 4 gives avatar, empty, avatar and a bubble reading 4 − 3 = "+1". A non-string entry
// such as 7 also becomes an empty slot. With 200 places the bubble caps at "+99" rather than
// "+197". With no free place, or more entries than places, there is no bubble. A null list removes
// the row, while a missing key or a non-array keeps one with only the bubble.
TEST_F(ActivityInviteTest, AvatarsAndTheCountBubble) {
  struct Case {
    // Text spliced into the JSON, after "name".
    const char* members;  // "avatarsToRender" and "maxPartySize"
    // One entry per avatar-row child: "avatar", "empty", or the bubble's text;
    // "no row" when there is none.
    std::vector<std::string> row;
  };
  const Case cases[] = {
      {R"("avatarsToRender":["https://a.example/1.png",null,"https://a.example/2.png"],"maxPartySize":4)",
       {"avatar", "empty", "avatar", "+1"}},
      {R"("avatarsToRender":["https://a.example/1.png",7],"maxPartySize":5)", {"avatar", "empty", "+3"}},
      {R"("avatarsToRender":null,"maxPartySize":4)", {"no row"}},
      {R"("maxPartySize":3)", {"+3"}},
      {R"("avatarsToRender":[null,null,null],"maxPartySize":200)", {"empty", "empty", "empty", "+99"}},
      {R"("avatarsToRender":[null,null],"maxPartySize":2)", {"empty", "empty"}},
      {R"("avatarsToRender":[null,null,null],"maxPartySize":2)", {"empty", "empty", "empty"}},
      // 2^32 − 1 is −1 as a signed 32-bit number: no free place.
      {R"("avatarsToRender":[],"maxPartySize":4294967295)", {}},
      {R"("avatarsToRender":[],"maxPartySize":4294967301)", {"+5"}},
      {R"("avatarsToRender":"many","maxPartySize":2)", {"+2"}},
  };
  // Each case gets a fresh card with the default dark theme and message id.
  for (const Case& c : cases) {
    const std::string json = std::string(R"({"name":"N",)") + c.members + "}";
    auto card = Card(json);
    auto bottom = Bottom(*card);
    std::vector<std::string> row;
    // A bottom row of two children has no avatar row; with one, the row is the first of three.
    if (bottom->subviews().size() == 2) {
      row.push_back("no row");
    } else {
      ASSERT_EQ(bottom->subviews().size(), 3u) << json;
      for (const auto& child : bottom->subviews()[0]->subviews()) {
        // A slot with nothing inside is a placeholder circle; otherwise its first child decides
        // whether it is an avatar or the bubble.
        if (child->subviews().empty()) {
          row.push_back("empty");
        } else if (std::dynamic_pointer_cast<CVNAvatarView>(child->subviews()[0])) {
          row.push_back("avatar");
        } else {
          row.push_back(TextOf(*child->subviews()[0]));
        }
      }
    }
    EXPECT_EQ(row, c.row) << json;
  }
  // The avatar after the null entry in the first case was still requested and is left pending.
  EXPECT_TRUE(loader_->pendingFor("https://a.example/2.png"));
}

// Light card at width 300. Circles are 28 wide and overlap by 9, so the first sits at x −9 and the
// second at −9 + 28 − 9 = 10. The avatar inside is inset 3, the ring width, giving 28 − 2·3 = 22,
// and the corner radius 14 is half of 28.
TEST_F(ActivityInviteTest, CirclesOverlapInRingsOfTheCardColour) {
  auto card = Card(R"({"name":"N","avatarsToRender":["https://a.example/1.png",null],"maxPartySize":3})", false);
  Place(card, 300);
  auto row = Bottom(*card)->subviews()[0];
  const auto& first = row->subviews()[0];
  const auto& second = row->subviews()[1];
  const auto& bubble = row->subviews()[2];
  EXPECT_EQ(first->frame(), (graphics::Rect{-9, 0, 28, 28}));
  EXPECT_EQ(second->frame().origin.x, first->frame().origin.x + 28 - 9);
  EXPECT_EQ(first->subviews()[0]->frame(), (graphics::Rect{3, 3, 22, 22}));
  // The null slot in the middle is skipped; the filled avatar and the bubble carry the ring.
  for (const auto& ring : {first, bubble}) {
    EXPECT_EQ(ring->backgroundColor(), primary200Color());
    EXPECT_EQ(ring->layer().borderWidth(), 3);
    EXPECT_EQ(ring->layer().borderColor(), argbColor(0xfffafafa));
    EXPECT_EQ(ring->layer().cornerRadius(), 14);
  }
  EXPECT_EQ(row->frame().origin.x, 6);
}

// Each kind reads coverImage in its own shape: the ended card wants a {"uri"} dictionary, while a
// party and a live card want a plain string. Anything else makes no request.
TEST_F(ActivityInviteTest, CoverOfTheWrongShapeIsAbsent) {
  // An ended listen-along wants {"uri"}; a party a URL string.
  Card(R"({"isListening":true,"expired":true,"coverImage":"https://cdn.example/x.png"})");
  Card(R"({"isListening":false,"coverImage":{"uri":"https://cdn.example/y.png"}})");
  EXPECT_TRUE(loader_->requests().empty());
  // A live card given a dictionary builds no cover view.
  auto live = Card(R"({"isListening":true,"coverImage":{"uri":"https://cdn.example/z.png"}})");
  // The listening body starts with its text column: no cover.
  EXPECT_EQ(live->subviews()[2]->subviews().size(), 1u);
  EXPECT_TRUE(loader_->requests().empty());

  Card(R"({"isListening":true,"expired":true,"coverImage":{"uri":"https://cdn.example/x.png"}})");
  Card(R"({"isListening":false,"coverImage":"https://cdn.example/y.png"})");
  Card(R"({"isListening":true,"coverImage":"https://cdn.example/z.png"})");
  // One request each for the three correctly shaped covers.
  EXPECT_EQ(loader_->requests().size(), 3u);
}

// Whether a pixel is grey up to the card colour's own tint (0x313339 at
// most 40 % at the right edge).
bool NearlyGrey(graphics::Rgba8 p) { return std::abs(int(p.r) - int(p.b)) <= 4 && std::abs(int(p.g) - int(p.b)) <= 4; }

// processImage takes the picture, the theme and whether to turn the cover grey. Both modes start
// in the card colour and end opaque, and only the grey mode removes the orange at the right edge.
// Both themes are run.
TEST_F(ActivityInviteTest, FadedCoverStartsInTheCardColourAndIsGreyOnlyWhenExpired) {
  // Ten pixels of orange: the card colour over the first (centre 0.5 before
  // the fade's start at 1.0), the picture showing through at the right.
  auto card = Card(R"({"name":"N"})");
  // Orange with red 1, green 0.5 and blue 0, so red minus blue measures how much of the picture
  // shows.
  graphics::ImagePtr picture = OpaqueSquare(10, graphics::Color{1, 0.5f, 0, 1});
  for (bool dark : {true, false}) {
    // Premultiplied so it compares byte for byte with the output pixels.
    const graphics::Rgba8 cardColour = graphics::PremultipliedPixel(CVNActivityInviteView::backgroundColor(dark));
    graphics::ImagePtr colour = card->processImage(*picture, dark, false);
    graphics::ImagePtr grey = card->processImage(*picture, dark, true);
    for (const auto& out : {colour, grey}) {
      EXPECT_EQ(out->pixel(0, 5), cardColour) << dark;
      EXPECT_EQ(out->pixel(9, 5).a, 255) << dark;
    }
    EXPECT_FALSE(NearlyGrey(colour->pixel(9, 5))) << dark;
    EXPECT_TRUE(NearlyGrey(grey->pixel(9, 5))) << dark;
    // Towards the right more of the picture shows.
    EXPECT_GT(colour->pixel(9, 5).r - colour->pixel(9, 5).b, colour->pixel(5, 5).r - colour->pixel(5, 5).b);
  }
}

// A loaded party cover is processed off the main thread and then set on the card's image view. If
// the card is released first, the finished picture is dropped without being shown.
TEST_F(ActivityInviteTest, PartyCoverIsProcessedWhileTheCardLives) {
  auto card = Card(std::string(R"({"isListening":false,"expired":true,"coverImage":")") + kCover + R"("})");
  const auto& imageView = card->backgroundImageView();
  ASSERT_TRUE(loader_->complete(PendingId(kCover), OpaqueSquare(10, graphics::Color{1, 0.5f, 0, 1})));
  // The processed image arrives later on the run loop, so this polls instead of checking at once.
  ASSERT_TRUE(RunUntil([&] { return imageView->image() != nullptr; }));
  // The party is expired, so the shown cover is the grey variant.
  EXPECT_TRUE(NearlyGrey(imageView->image()->pixel(9, 5)));

  // Gone before the picture: nothing holds the picture afterwards and
  // nothing was shown anywhere.
  auto gone = Card(std::string(R"({"isListening":false,"coverImage":")") + kCover + R"("})");
  // The request id is read while the card is alive; it stays valid for completing after the card
  // is gone.
  const uint64_t id = PendingId(kCover);
  std::weak_ptr<CVNActivityInviteView> weak = gone;
  gone.reset();
  // Confirms nothing else keeps the card alive, so the completion finds no owner.
  ASSERT_TRUE(weak.expired());
  graphics::ImagePtr picture = OpaqueSquare(10);
  std::weak_ptr<const graphics::Image> released = picture;
  // The picture is moved into the loader, leaving the test only the weak reference to watch.
  ASSERT_TRUE(loader_->complete(id, std::move(picture)));
  EXPECT_TRUE(RunUntilReleased(released));
}

class ListeningStatusTest : public InviteFixture {
 protected:
  // The highlight under the `n`th UTF-16 unit of the artists line.
  static const text::Highlight* HighlightAt(const ui::RichLabel& label, size_t n) {
    // Returns the raw highlight pointer, so equal pointers mean two positions share one highlight.
    return label.attributedText().attributesAt(n).highlight.get();
  }
  static std::shared_ptr<ui::RichLabel> Artists(const CVNListeningStatusView& view) {
    // The artists line is the last child of the view's last subview, the text column.
    return std::dynamic_pointer_cast<ui::RichLabel>(view.subviews().back()->subviews().back());
  }
};

// "A;B;C" is split at ';' and joined with ',', so units 0, 1 and 2 are 'A', ',' and 'B'. Tapping
// B, the second artist, posts index 1, counted from zero. B's highlight has no touch background
// and its text takes the colour passed in.
TEST_F(ListeningStatusTest, ArtistsAreJoinedByCommasAndTapByPosition) {
  auto view = CVNListeningStatusView::initWithActivityInvite(Json(R"({"name":"Song","subtext":"A;B;C"})"),
                                                             std::string("m9"), graphics::Color::White());
  auto artists = Artists(*view);
  ASSERT_TRUE(artists);
  EXPECT_EQ(artists->attributedText().utf8(), "A,B,C");
  EXPECT_EQ(artists->numberOfLines(), 1);
  // The comma after a name belongs to it.
  EXPECT_EQ(HighlightAt(*artists, 0), HighlightAt(*artists, 1));
  EXPECT_NE(HighlightAt(*artists, 1), HighlightAt(*artists, 2));
  const text::Highlight* b = HighlightAt(*artists, 2);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->touchBackground);
  // The range {2, 1} covers just 'B'; the posted index comes from the highlight, not from this
  // range.
  b->tapAction(*artists, artists->attributedText(), {2, 1}, {});
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapSpotifyResource");
  EXPECT_EQ(taps[0].object, Json(R"({"resourceType":"artist","messageId":"m9","index":1})"));
  const text::Attributes& style = artists->attributedText().attributesAt(2);
  EXPECT_EQ(style.foregroundColor, graphics::Color::White());

  struct Case {
    const char* json;
    const char* line;
  };
  // Spaces after ';' are kept ("A; B" gives "A, B"), a single name gets no separator, and a
  // missing or non-string subtext gives an empty line.
  const Case cases[] = {{R"({"subtext":"A;A"})", "A,A"},
                        {R"({"subtext":"A; B"})", "A, B"},
                        {R"({"subtext":"Solo"})", "Solo"},
                        {R"({})", ""},
                        {R"({"subtext":5})", ""}};
  for (const Case& c : cases) {
    auto other = CVNListeningStatusView::initWithActivityInvite(Json(c.json), std::string("m"), graphics::Color::White());
    EXPECT_EQ(Artists(*other)->attributedText().utf8(), c.line) << c.json;
  }
  auto twice = Artists(*CVNListeningStatusView::initWithActivityInvite(Json(R"({"subtext":"A;A"})"), std::string("m"),
                                                                       graphics::Color::White()));
  // Repeated names still get separate highlights at 0 and 2, so a tap is told apart by position.
  EXPECT_NE(HighlightAt(*twice, 0), HighlightAt(*twice, 2));
}

// On a placed live card the body is 42 points tall and starts with a square cover. Tapping the
// track name posts the "track" resource, and tapping the cover posts "album", both carrying the
// card's message id.
TEST_F(ListeningStatusTest, TrackAndCoverTapsPostTheirResource) {
  auto card = CVNActivityInviteView::initWithActivityInvite(
      Json(std::string(R"({"isListening":true,"name":"Song","subtext":"A","coverImage":")") + kCover + R"("})"),
      std::string("m3"), true);
  Place(card, 300);
  auto view = std::dynamic_pointer_cast<CVNListeningStatusView>(card->subviews()[2]);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->frame().size.height, 42);
  const auto& cover = view->subviews()[0];
  // Square (Yoga sizes it from the row's height and its margin).
  EXPECT_EQ(cover->frame().size.width, cover->frame().size.height);
  EXPECT_GT(cover->frame().size.width, 0);
  // The track name is the first child of the text column, the second subview when a cover is
  // present.
  const auto& track = view->subviews()[1]->subviews()[0];
  TapCentreOf(*track);
  TapCentreOf(*cover);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[0].object, Json(R"({"resourceType":"track","messageId":"m3"})"));
  EXPECT_EQ(taps[1].object, Json(R"({"resourceType":"album","messageId":"m3"})"));

  // No message id: null, still posted.
  auto orphan = CVNListeningStatusView::initWithActivityInvite(Json(R"({"name":"Song"})"), std::nullopt,
                                                               graphics::Color::White());
  // The orphan has no cover, so its text column is subviews()[0]. The handler is called directly
  // with the track label's first recognizer rather than through a touch.
  orphan->handleTapTrack(*orphan->subviews()[0]->subviews()[0]->gestureRecognizers()[0]);
  taps = Taps();
  ASSERT_EQ(taps.size(), 3u);
  EXPECT_EQ(taps[2].object, Json(R"({"resourceType":"track","messageId":null})"));
}

}  // namespace
}  // namespace cvn
