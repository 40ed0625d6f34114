// The activity-feed card: its model, the three builds, header, body,
// separator and footer, the error panel's refresh and the card's taps.
#include <gtest/gtest.h>

#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/embeds/activity_embed_model.h"
#include "chat/embeds/activity_embed_view.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "platform/ui/screen.h"
#include "tests/chat/embed_test_support.h"

namespace cvn {
namespace {

using foundation::Value;

// Every content key with a value; tests remove or change what they need.
constexpr char kPost[] = R"({
  "type":"application_news","applicationNewsId":"n1","url":"https://news.example/p",
  "title":"Patch notes","bodyText":"Short body","footerText":"Studio","authorThumbnailUrl":"https://e.example/a.png",
  "titleColor":4294967295,"bodyColor":4290822336,"footerColor":4287137928,"backgroundColor":4281545523,
  "borderColor":4280295456,"constrainedWidth":372})";

// Four keys count toward the error state: errorImageUrl, errorTitle, errorSubHeaderText and
// errorButtonText. The two button colours always come along with them.
constexpr char kErrorKeys[] = R"({"errorImageUrl":"https://e.example/err.png","errorTitle":"Oops",
  "errorSubHeaderText":"Try again","errorButtonText":"Refresh","errorButtonColor":4283983346,
  "errorButtonTextColor":4294967295})";

// Builds on RowFixture, whose Json, Place, TapIn, Taps and loader_ are used throughout.
class ActivityEmbedTest : public RowFixture {
 protected:
  // kPost with `changes` applied (a null value removes the key).
  static Value Post(const std::string& changes = "{}") {
    Value post = Json(kPost);
    const Value edits = Json(changes);
    // A null edit deletes the key so tests can model an absent field; any other value adds or
    // overwrites it.
    for (const auto& [key, value] : *edits.dictionary()) {
      if (value.isNull()) {
        post.dictionary()->remove(key);
      } else {
        post.dictionary()->set(key, value);
      }
    }
    return post;
  }
  // Adds the first `count` counted error keys, in the dictionary's iteration order, so a count
  // below 4 leaves the card short of a full error state.
  static Value WithErrorKeys(Value post, int count = 4) {
    int n = 0;
    const Value keys = Json(kErrorKeys);
    for (const auto& [key, value] : *keys.dictionary()) {
      // Button colour keys are always set and never counted, e.g. count 3 sets both colours plus
      // three of the four counted keys.
      if (key.rfind("errorButton", 0) == 0 && key != "errorButtonText") {
        post.dictionary()->set(key, value);
      } else if (n++ < count) {
        post.dictionary()->set(key, value);
      }
    }
    return post;
  }
};

TEST_F(ActivityEmbedTest, ModelReadsTypedKeys) {
  // Mixes well-typed values (seperatorColor, coverImageContext) with wrongly typed ones (a string
  // colour, a numeric footerText, a string width).
  auto model = CVNActivityEmbedModel::initWithModel(Post(R"({"seperatorColor":4278190335,"coverImageContext":{"url":"u"},
    "embedHeaderColor":"red","footerText":12,"constrainedWidth":"wide"})"));
  EXPECT_EQ(model->applicationNewsId, "n1");
  EXPECT_EQ(model->title, "Patch notes");
  EXPECT_EQ(model->url, "https://news.example/p");
  EXPECT_EQ(model->titleColor, argbColor(0xffffffff));
  EXPECT_EQ(model->seperatorColor, argbColor(0xff0000ff));
  EXPECT_EQ(model->coverImageContext, Json(R"({"url":"u"})"));
  // Wrong kinds read as absent.
  EXPECT_FALSE(model->embedHeaderColor);
  EXPECT_FALSE(model->footerText);
  // A width of the wrong kind reads as 0 rather than as an absent optional.
  EXPECT_EQ(model->constrainedWidth, 0);
  EXPECT_FALSE(model->resolvingColor);
  EXPECT_FALSE(CVNActivityEmbedModel::initWithModel(Post(R"({"coverImageContext":"u"})"))->coverImageContext.isDictionary());
  EXPECT_EQ(CVNActivityEmbedModel::initWithModel(Post())->constrainedWidth, 372);
  // A model that is not a dictionary still builds, with every field empty.
  EXPECT_EQ(CVNActivityEmbedModel::initWithModel(Value("not a dictionary"))->title, std::nullopt);

  for (int count = 0; count <= 4; ++count) {
    // Only all four counted keys together put the model in its error state.
    EXPECT_EQ(CVNActivityEmbedModel::initWithModel(WithErrorKeys(Post(), count))->inErrorState(), count == 4) << count;
  }
}

TEST_F(ActivityEmbedTest, ResolvingBeatsErrorBeatsContent) {
  struct Case {
    Value post;
    const char* build;
  };
  const Case cases[] = {
      {Post(R"({"resolvingColor":4282664004})"), "resolving"},
      {WithErrorKeys(Post(R"({"resolvingColor":4282664004})")), "resolving"},
      {WithErrorKeys(Post()), "error"},
      {WithErrorKeys(Post(), 3), "content"},
      {Post(), "content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build);
    auto view = CVNActivityEmbedView::initWithModel(c.post);
    const auto& children = view->subviews();
    ASSERT_GE(children.size(), 2u);
    // The background fills the card behind everything.
    EXPECT_EQ(children[0]->backgroundColor(), argbColor(4281545523u));
    EXPECT_EQ(children[0]->layer().borderColor(), argbColor(4280295456u));
    // The build is inferred from the children: an error button means error, exactly background
    // plus one container means resolving, and anything else means content.
    const std::string build = view->errorButton() ? "error" : children.size() == 2 ? "resolving" : "content";
    EXPECT_EQ(build, c.build);
    if (build == "resolving") {
      // The resolving container holds the five placeholder bars.
      EXPECT_EQ(children[1]->subviews().size(), 5u);
    }
  }
}

TEST_F(ActivityEmbedTest, HeaderSeparatorAndFooter) {
  struct Case {
    const char* changes;
    double headerHeight;  // 0: no header space
    bool cover;
    bool separator;
  };
  // A 600x200 cover at constrainedWidth 372 is 372-72=300 wide and 300*200/600=100 tall, hence
  // header 100. The embed header colour alone gives a 4-point strip, and neither gives no header
  // space.
  const Case cases[] = {
      {R"({"coverImageContext":{"url":"https://e.example/c.png","width":600,"height":200}})", 100, true, false},
      {R"({"embedHeaderColor":4283983346,"seperatorColor":4282664004})", 4, false, true},
      {R"({})", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    auto view = CVNActivityEmbedView::initWithModel(Post(c.changes));
    Place(view);
    const auto& children = view->subviews();
    ASSERT_EQ(children.size(), c.separator ? 5u : 4u);  // background, header, body, [separator], footer
    EXPECT_EQ(static_cast<bool>(view->coverImageView()), c.cover);
    EXPECT_EQ(children[1]->frame().size.height, c.headerHeight);
    // The body starts right at the header's bottom edge.
    EXPECT_EQ(children[2]->frame().origin.y, c.headerHeight);
    if (c.cover) {
      EXPECT_EQ(view->coverImageView()->frame().size, (graphics::Size{300, 100}));
    }
    if (c.separator) {
      // The separator is a one-point row in the seperatorColor.
      EXPECT_EQ(children[3]->frame().size.height, 1);
      EXPECT_EQ(children[3]->backgroundColor(), argbColor(4282664004u));
    }
    // Body: the title and the text, each 8 above the body's padding.
    const auto& body = children[2]->subviews();
    ASSERT_EQ(body.size(), 2u);
    EXPECT_NEAR(body[0]->frame().origin.x, 16, 0.01);
    EXPECT_NEAR(body[0]->frame().origin.y, 16, 0.01);
    auto footer = children.back();
    ASSERT_EQ(footer->subviews().size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<CVNLabel>(footer->subviews()[0])->text(), "Studio");
    auto avatar = std::dynamic_pointer_cast<CVNAvatarView>(footer->subviews()[1]);
    ASSERT_TRUE(avatar);
    // Avatar sits 16 in from the card's right edge: x 300-16-24=260, y 12, 24 square.
    EXPECT_EQ(avatar->frame(), (graphics::Rect{300 - 16 - 24, 12, 24, 24}));
    EXPECT_EQ(avatar->layer().cornerRadius(), 4);
  }

  // Neither footer text nor thumbnail: a row of its paddings alone.
  auto empty = CVNActivityEmbedView::initWithModel(Post(R"({"footerText":null,"authorThumbnailUrl":null})"));
  Place(empty);
  EXPECT_TRUE(empty->subviews().back()->subviews().empty());
  EXPECT_EQ(empty->subviews().back()->frame().size, (graphics::Size{300, 24}));
}

TEST_F(ActivityEmbedTest, BodyAndColours) {
  // Twenty words are far more than three lines can hold, forcing truncation.
  auto view = CVNActivityEmbedView::initWithModel(Post(
      R"({"bodyText":"one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen twenty",
          "titleColor":null,"bodyColor":null,"footerColor":null})"));
  Place(view);
  const auto& body = view->subviews()[2]->subviews();
  auto title = std::dynamic_pointer_cast<CVNLabel>(body[0]);
  auto text = std::dynamic_pointer_cast<CVNLabel>(body[1]);
  ASSERT_TRUE(title && text);
  // Without their colours the title is invisible (the factory's clear) and
  // the body white.
  EXPECT_EQ(title->textColor(), graphics::Color::Clear());
  // Title font is checked even with its colour removed.
  EXPECT_EQ(title->font(), primarySemiboldFontOfSize(16));
  EXPECT_EQ(text->textColor(), graphics::Color::White());
  // The footer label also falls back to clear without footerColor.
  EXPECT_EQ(std::dynamic_pointer_cast<CVNLabel>(view->subviews().back()->subviews()[0])->textColor(),
            graphics::Color::Clear());
  auto layout = text->currentLayout();
  // Body text is capped at three lines, the last one truncated.
  ASSERT_EQ(layout->lines().size(), 3u);
  EXPECT_TRUE(layout->lines().back().truncated);

  auto coloured = CVNActivityEmbedView::initWithModel(Post());
  EXPECT_EQ(std::dynamic_pointer_cast<CVNLabel>(coloured->subviews()[2]->subviews()[1])->textColor(),
            argbColor(4290822336u));
  EXPECT_EQ(coloured->subviews()[2]->subviews().size(), 2u);
  // Without title and bodyText the body gets no labels at all.
  EXPECT_EQ(CVNActivityEmbedView::initWithModel(Post(R"({"title":null,"bodyText":null})"))->subviews()[2]->subviews().size(),
            0u);
}

TEST_F(ActivityEmbedTest, ResolvingBars) {
  auto view = CVNActivityEmbedView::initWithModel(Post(R"({"resolvingColor":4282664004})"));
  Place(view);
  const auto& bars = view->subviews()[1]->subviews();
  ASSERT_EQ(bars.size(), 5u);
  const double inner = kColumnWidth - 32;
  // Bars are inset 16 on each side. The 200-point image bar is followed by a 16 gap (232), then
  // 8-point rows spaced 16 apart (248, 264), then a wider 24 step to 288.
  const graphics::Rect expected[] = {
      {16, 16, inner, 200}, {16, 232, 120, 8}, {16, 248, inner, 8}, {16, 264, 160, 8}, {16, 288, 120, 8},
  };
  for (size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bars[i]->frame(), expected[i]);
    EXPECT_EQ(bars[i]->backgroundColor(), argbColor(4282664004u));
    // The image bar is rounded 4, the text bars 2.
    EXPECT_EQ(bars[i]->layer().cornerRadius(), i == 0 ? 4 : 2);
  }
  // Card height is the last bar's bottom plus 16 padding: 288+8+16=312.
  EXPECT_EQ(view->frame().size.height, 288 + 8 + 16);
}

TEST_F(ActivityEmbedTest, RefreshPulsesAndPostsOncePerTap) {
  auto view = CVNActivityEmbedView::initWithModel(WithErrorKeys(Post()));
  Place(view);
  auto button = view->errorButton();
  ASSERT_TRUE(button);
  EXPECT_EQ(button->text(), "Refresh");
  EXPECT_EQ(button->backgroundColor(), argbColor(4283983346u));
  EXPECT_GE(button->frame().size.height, 32);
  // The button spans the column less 24 on each side.
  EXPECT_EQ(button->frame().size.width, kColumnWidth - 48);
  ASSERT_TRUE(view->errorImageView());
  EXPECT_EQ(view->errorImageView()->frame().size, (graphics::Size{120, 62}));
  // The error image is requested through the loader as soon as the view is built.
  EXPECT_TRUE(loader_->pendingFor("https://e.example/err.png"));

  for (int tap = 1; tap <= 2; ++tap) {
    SCOPED_TRACE(tap);
    TapIn(*button);
    // Each tap re-adds an autoreversing opacity pulse from 1 down to 0.2 over 0.2 seconds.
    const auto* pulse = dynamic_cast<const ui::BasicAnimation*>(button->layer().animationForKey("opacity"));
    ASSERT_TRUE(pulse);
    EXPECT_EQ(pulse->keyPath, "opacity");
    EXPECT_EQ(pulse->fromValue, 1.0);
    EXPECT_EQ(pulse->toValue, 0.2);
    EXPECT_DOUBLE_EQ(pulse->duration, 0.2);
    EXPECT_TRUE(pulse->autoreverses);
    // The button's own recognizer, deeper, wins over the card's.
    auto taps = Taps();
    // One post per tap and none from the card's own recognizer, so the count equals the tap
    // number.
    ASSERT_EQ(taps.size(), static_cast<size_t>(tap));
    EXPECT_EQ(taps.back().name, "didTapActivityFeedEmbedRefresh");
    EXPECT_EQ(taps.back().object, Json(R"({"applicationNewsId":"n1"})"));
  }

  // Nothing to refresh without an id: the pulse alone.
  auto noId = CVNActivityEmbedView::initWithModel(WithErrorKeys(Post(R"({"applicationNewsId":null})")));
  Place(noId);
  TapIn(*noId->errorButton());
  EXPECT_TRUE(noId->errorButton()->layer().animationForKey("opacity"));
  // The count stays at the two posts from the earlier button's taps.
  EXPECT_EQ(Taps().size(), 2u);
}

TEST_F(ActivityEmbedTest, CardAndCoverTaps) {
  auto view = CVNActivityEmbedView::initWithModel(Post());
  Place(view);
  TapIn(*view);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapLink");
  EXPECT_EQ(taps[0].object, Json(R"({"url":"https://news.example/p"})"));

  // Without a "url" a tap on the card posts nothing (no {"url": null}).
  auto noUrl = CVNActivityEmbedView::initWithModel(Post(R"({"url":null})"));
  Place(noUrl);
  TapIn(*noUrl);
  // Still only the first card's post.
  EXPECT_EQ(Taps().size(), 1u);

  auto linked = CVNActivityEmbedView::initWithModel(
      Post(R"({"coverImageContext":{"url":"https://e.example/c.png","width":600,"height":200,"link":"https://e.example/l"}})"));
  Place(linked);
  // A cover with "link" posts that link as the url, not the card's url.
  TapIn(*linked->coverImageView());
  taps = Taps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[1].object, Json(R"({"url":"https://e.example/l"})"));

  // A cover without "link" posts its thumbnail dictionary, which has no
  // "id", "index" or "type": still posted.
  const Value cover = Json(R"({"url":"https://e.example/c.png","width":600,"height":200})");
  Value post = Post();
  // The cover is set as this exact Value so the posted object can be checked with identical
  // against it.
  post.dictionary()->set("coverImageContext", cover);
  auto plain = CVNActivityEmbedView::initWithModel(post);
  Place(plain);
  TapIn(*plain->coverImageView());
  taps = Taps();
  ASSERT_EQ(taps.size(), 3u);
  EXPECT_EQ(taps[2].name, "didTapImage");
  EXPECT_TRUE(taps[2].object.identical(cover));
}

TEST_F(ActivityEmbedTest, CoverBoxIsClampedAtZero) {
  // A cover's height is capped at half the main screen's height.
  const double halfScreen = ui::Screen::Main().bounds().size.height * 0.5;
  struct Case {
    const char* width;
    graphics::Size size;
  };
  // Cover width is constrainedWidth-72 clamped at zero: 372 gives 300x100, 72 gives 0, 50 would
  // give -22 and clamps to 0, and a null width reads as 0.
  const Case cases[] = {
      {"372", {300, 100}},
      {"72", {0, 0}},
      {"50", {0, 0}},  // below the insets: empty, never negative
      {"null", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    auto view = CVNActivityEmbedView::initWithModel(Post(
        std::string(R"({"coverImageContext":{"url":"https://e.example/c.png","width":600,"height":200},"constrainedWidth":)") +
        c.width + "}"));
    Place(view);
    EXPECT_EQ(view->coverImageView()->frame().size, c.size);
  }
  auto tall = CVNActivityEmbedView::initWithModel(
      Post(R"({"coverImageContext":{"url":"https://e.example/c.png","width":100,"height":5000},"constrainedWidth":1000})"));
  Place(tall);
  EXPECT_EQ(tall->coverImageView()->frame().size.height, halfScreen);
}

}  // namespace
}  // namespace cvn
