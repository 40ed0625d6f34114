// Embeds: the three forms, the card's sections and spacing, media boxes,
// texts as strings or nodes, and the spoiler cover.
#include <gtest/gtest.h>

#include <cmath>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/content/text_highlight.h"
#include "chat/embeds/activity_embed_view.h"
#include "chat/embeds/embed_view.h"
#include "chat/host/chat.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "chat/views/thumbnail_view.h"
#include "chat/views/video.h"
#include "chat/views/view.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/screen.h"
#include "tests/chat/embed_test_support.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using foundation::Value;

// Gives card-form embed views a laid-out column in the window and reads back the "didTap"
// notifications they post. Its helpers look up sections by their place in the view tree, so they
// hold only while that tree keeps the arrangement described on each helper.
class EmbedViewTest : public RowFixture {
 protected:
  // Builds the message context each embed view receives. The "dark" flag is always set.
  // "constrainedWidth" is set only when a width is given, so passing std::nullopt leaves the key
  // out entirely and lets MediaBoxesAndAnimation cover the case of a missing width.
  static Value Context(bool dark = true, std::optional<double> constrainedWidth = kRowWidth) {
    Value context = Json(R"({"id":"m1","type":"embed","index":2})");
    context.dictionary()->set("dark", dark);
    if (constrainedWidth) context.dictionary()->set("constrainedWidth", *constrainedWidth);
    return context;
  }

  // The card of a card-form embed: its first child, with the colour bar
  // second.
  static std::shared_ptr<ui::View> Card(const CVNEmbedView& view) {
    // A card-form embed has exactly two children, the card and then the colour bar. Any other
    // count yields nullptr, and Form relies on that to tell cards from everything else.
    return view.subviews().size() == 2 ? view.subviews()[0] : nullptr;
  }
  // Expects a card-form view: it indexes straight into the Card result, which is null for the
  // other forms.
  static std::shared_ptr<ui::View> InnerRow(const CVNEmbedView& view) { return Card(view)->subviews()[0]; }
  // The text sections (provider, author, title, description, fields) sit in the first child of the
  // inner row.
  static std::shared_ptr<ui::View> TextColumn(const CVNEmbedView& view) { return InnerRow(view)->subviews()[0]; }
  static std::shared_ptr<CVNThumbnailView> SideThumbnail(const CVNEmbedView& view) {
    const auto& row = InnerRow(view)->subviews();
    // The side thumbnail exists only when the inner row has a second child. With one child, or a
    // second child that is not a thumbnail view, this returns nullptr.
    return row.size() == 2 ? std::dynamic_pointer_cast<CVNThumbnailView>(row[1]) : nullptr;
  }

  // "activity", "bare", "card" or "nothing".
  static std::string Form(const CVNEmbedView& view) {
    // Activity must be tested before bare because both forms have a single child; only the child's
    // type tells them apart. A shape that matches none of the forms reports "other", so an
    // unexpected tree fails the comparison instead of passing as a card.
    const auto& children = view.subviews();
    if (children.empty()) return "nothing";
    if (children.size() == 1 && std::dynamic_pointer_cast<CVNActivityEmbedView>(children[0])) return "activity";
    if (children.size() == 1 && std::dynamic_pointer_cast<CVNThumbnailView>(children[0])) return "bare";
    if (Card(view)) return "card";
    return "other";
  }

  // The rich label of a text section, bare or wrapped.
  static std::shared_ptr<ui::RichLabel> TextLabel(const std::shared_ptr<ui::View>& section) {
    // A title given as a string is the RichLabel itself. Node content arrives wrapped in a view
    // whose one child is the label, and any other shape yields nullptr.
    if (auto label = std::dynamic_pointer_cast<ui::RichLabel>(section)) return label;
    return section->subviews().size() == 1 ? std::dynamic_pointer_cast<ui::RichLabel>(section->subviews()[0]) : nullptr;
  }
};

TEST_F(EmbedViewTest, FormTable) {
  // Each case gives raw embed JSON, the form the view should take, and whether a card should carry
  // a side thumbnail.
  struct Case {
    const char* embed;
    const char* form;
    bool sideThumbnail;
  };
  // The cases show that an application_news embed becomes the activity form only when
  // applicationNewsId is a string; a missing or numeric id falls back to a card. A gifv whose
  // "image" is an empty dictionary renders nothing, while a gifv with no image and no video
  // becomes a card holding only its thumbnail.
  const Case cases[] = {
      {R"({"type":"application_news","applicationNewsId":"n1","title":"Post"})", "activity", false},
      {R"({"type":"application_news","title":"Post"})", "card", false},
      {R"({"type":"application_news","applicationNewsId":7,"title":"Post"})", "card", false},
      {R"({"type":"image","url":"https://e.example/i","image":{"url":"https://e.example/i.png","width":80,"height":60}})",
       "bare", false},
      // A title of the wrong kind is no title.
      {R"({"type":"image","title":5,"author":"x","image":{"url":"https://e.example/i.png","width":80,"height":60}})",
       "bare", false},
      {R"({"type":"gifv","image":{},"thumbnail":{"url":"https://e.example/t.png","width":80,"height":60}})", "nothing",
       false},
      // Neither image nor video: a card (with nothing but the side thumbnail).
      {R"({"type":"gifv","thumbnail":{"url":"https://e.example/t.png","width":80,"height":60}})", "card", true},
      {R"({"type":"gifv","video":{},"thumbnail":{"url":"https://e.example/t.png","width":80,"height":60,"videoUrl":"https://e.example/v.mp4"}})",
       "bare", false},
      {R"({"type":"rich","title":"T","image":{"url":"https://e.example/i.png","width":80,"height":60},"thumbnail":{"url":"https://e.example/t.png","width":80,"height":80}})",
       "card", true},
      {R"({"type":"rich","title":"T","video":{},"image":{"url":"https://e.example/i.png","width":80,"height":60},"thumbnail":{"url":"https://e.example/t.png","width":80,"height":80}})",
       "card", false},
      {R"({"type":"rich","image":{"url":"https://e.example/i.png","width":80,"height":60}})", "card", false},
      {R"({"type":"video","title":"Clip","url":"https://v.example/clip","thumbnail":{"url":"https://e.example/t.png","width":160,"height":90}})",
       "card", true},
      // A "video" with neither image, author nor title: nothing (its media is the image).
      {R"({"type":"video","video":{},"thumbnail":{"url":"https://e.example/t.png","width":160,"height":90}})", "nothing",
       false},
      {R"({"type":"link","title":"T","image":{"url":"https://e.example/i.png","width":80,"height":60},"thumbnail":{"url":"https://e.example/t.png","width":80,"height":80}})",
       "card", false},
  };
  // SCOPED_TRACE labels any failure with the embed JSON, since a single test walks every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.embed);
    auto view = CVNEmbedView::initWithEmbed(Json(c.embed), Context());
    EXPECT_EQ(Form(*view), c.form);
    // The side-thumbnail flag is checked only for cards, because the lookup assumes the card tree.
    if (Form(*view) == "card") {
      EXPECT_EQ(static_cast<bool>(SideThumbnail(*view)), c.sideThumbnail);
    }
  }
}

TEST_F(EmbedViewTest, InlineAndActivityPredicates) {
  struct Case {
    const char* embed;
    bool isInline;
  };
  // Per these cases, a gifv with "video" is inline even when titled, but a "video" embed stays
  // inline only while it has no title. An image with an author dictionary is not inline, though an
  // author of another kind does not block it. An "image" that is not a dictionary is not inline,
  // and neither is an embed with no image.
  const Case cases[] = {
      {R"({"type":"image"})", false},
      {R"({"type":"gifv","video":{}})", true},
      {R"({"type":"gifv","video":{},"title":"T"})", true},
      {R"({"type":"rich","image":{}})", false},
      {R"({"type":"video","video":{}})", true},
      {R"({"type":"video","video":{},"title":"T"})", false},
      {R"({"type":"image","image":{},"author":{"name":"A"}})", false},
      {R"({"type":"image","image":{},"author":"not a dictionary"})", true},
      {R"({"image":{}})", true},
      {R"({"image":"not a dictionary"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CVNEmbedView::isInlineEmbed(Json(c.embed)), c.isInline) << c.embed;
  // isActivityFeedType needs both the application_news type and an applicationNewsId. A
  // non-dictionary value such as a plain string is answered false rather than failing.
  EXPECT_TRUE(CVNEmbedView::isActivityFeedType(Json(R"({"type":"application_news","applicationNewsId":"n"})")));
  EXPECT_FALSE(CVNEmbedView::isActivityFeedType(Json(R"({"type":"application_news"})")));
  EXPECT_FALSE(CVNEmbedView::isActivityFeedType(Json(R"({"type":"rich","applicationNewsId":"n"})")));
  EXPECT_FALSE(CVNEmbedView::isActivityFeedType(Value("application_news")));
}

TEST_F(EmbedViewTest, BareMediaPostsTheMediaContext) {
  // The context is kept so the tap can be compared against the exact value passed to
  // initWithEmbed, using identical rather than equality.
  const Value context = Context();
  auto view = CVNEmbedView::initWithEmbed(
      Json(R"({"type":"image","image":{"url":"https://e.example/i.png","width":120,"height":90}})"), context);
  ASSERT_EQ(Form(*view), "bare");
  Place(view);
  // A 120×90 image fits well within the column, so the bare media view keeps the image's own size.
  EXPECT_EQ(view->subviews()[0]->frame().size, (graphics::Size{120, 90}));
  TapIn(*view->subviews()[0]);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapImage");
  EXPECT_TRUE(taps[0].object.identical(context));
}

TEST_F(EmbedViewTest, SideThumbnailPostsTheLink) {
  struct Case {
    const char* embed;
    const char* link;
  };
  // The posted link is the embed's "url" when present and otherwise the thumbnail's own url.
  const Case cases[] = {
      {R"({"type":"video","title":"Clip","url":"https://v.example/clip","thumbnail":{"url":"https://e.example/t.png","width":160,"height":90}})",
       "https://v.example/clip"},
      {R"({"type":"video","title":"Clip","thumbnail":{"url":"https://e.example/t.png","width":160,"height":90}})",
       "https://e.example/t.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.embed);
    const Value embed = Json(c.embed);
    auto view = CVNEmbedView::initWithEmbed(embed, Context());
    auto thumbnail = SideThumbnail(*view);
    ASSERT_TRUE(thumbnail);
    // The embed is copied, not written into.
    EXPECT_FALSE(embed.dictionary()->contains("link"));
    EXPECT_EQ(thumbnail->context()["link"], Value(c.link));
    Place(view);
    // The thumbnail is 70 wide and 39 high, matching the 160×90 thumbnail scaled to a width of 70
    // with its height rounded down (70 × 90 / 160 = 39.375).
    EXPECT_EQ(thumbnail->frame().size, (graphics::Size{70, 39}));
    // spy_ keeps every notification across loop iterations, so the count taken before the tap is
    // what isolates this tap.
    const size_t before = Taps().size();
    TapIn(*thumbnail);
    auto taps = Taps();
    ASSERT_EQ(taps.size(), before + 1);
    EXPECT_EQ(taps.back().name, "didTapLink");
    EXPECT_EQ(taps.back().object, Json(std::string(R"({"url":")") + c.link + "\"}"));
  }
}

TEST_F(EmbedViewTest, TheAddRuleSpacesOnlySectionsThatAreThere) {
  // One image section is shared by both embeds: 100×50, small enough not to be scaled by the box
  // rules.
  const char* media = R"("image":{"url":"https://e.example/i.png","width":100,"height":50})";
  const std::string mediaAndFooter = std::string(R"({"type":"rich",)") + media + R"(,"footer":{"content":"F"}})";
  const std::string providerAndMedia =
      std::string(R"({"type":"rich","provider":{"name":"P"},"author":{"name":"A"},)") + media + "}";
  auto view = CVNEmbedView::initWithEmbed(Json(mediaAndFooter), Context());
  Place(view);
  auto card = Card(*view);
  ASSERT_TRUE(card);
  // With no text sections the inner row is still present, but its height is zero, and it
  // contributes no spacing.
  ASSERT_EQ(card->subviews().size(), 3u);  // inner row, media, footer
  auto inner = card->subviews()[0];
  auto image = card->subviews()[1];
  auto footer = card->subviews()[2];
  EXPECT_EQ(inner->frame().size.height, 0);
  // When the inner row is empty, the media starts right after the card's 6-point top padding, with
  // no extra 6 of section spacing before it.
  EXPECT_EQ(image->frame().origin.y, 6);  // the card's padding only
  // Each section that is present sits 6 below the previous one. The card ends 6 below the footer's
  // bottom edge.
  EXPECT_NEAR(footer->frame().origin.y, image->frame().origin.y + image->frame().size.height + 6, 0.01);
  EXPECT_NEAR(card->frame().size.height, footer->frame().origin.y + footer->frame().size.height + 6, 0.01);

  view = CVNEmbedView::initWithEmbed(Json(providerAndMedia), Context());
  Place(view);
  auto column = TextColumn(*view);
  ASSERT_EQ(column->subviews().size(), 2u);
  EXPECT_EQ(column->subviews()[0]->frame().origin.y, 0);
  // Inside the text column the first section starts at 0 and the next one 6 below it, so spacing
  // goes only between sections.
  EXPECT_NEAR(column->subviews()[1]->frame().origin.y, column->subviews()[0]->frame().size.height + 6, 0.01);
  auto mediaView = Card(*view)->subviews()[1];
  // With text present the media sits at 6 (padding) plus the inner row's height plus 6 (spacing).
  EXPECT_NEAR(mediaView->frame().origin.y, 6 + InnerRow(*view)->frame().size.height + 6, 0.01);
  // The colour bar runs the card's full height at its left edge.
  auto bar = view->subviews()[1];
  EXPECT_EQ(bar->frame(), (graphics::Rect{0, 0, 2, Card(*view)->frame().size.height}));
}

TEST_F(EmbedViewTest, CardSectionsAndColours) {
  const Value embed = Json(
      R"({"type":"rich","borderLeftColor":4278190335,"provider":{"name":"Prov"},"providerColor":4294901760,)"
      R"("author":{"name":"Ada","iconURL":"https://e.example/a.png"},"headerTextColor":4278255360,)"
      R"("description":"Desc","bodyTextColor":4286611584,"fields":[{"name":"N","value":"V"},"not a field"],)"
      R"("footer":{"content":"Foot"}})");
  // Context(false) is the light theme: the card uses primary100 at 0.3 alpha for its fill and
  // primary200 at 0.3 alpha for its border.
  auto view = CVNEmbedView::initWithEmbed(embed, Context(false));
  auto card = Card(*view);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->backgroundColor(), primary100Color().withAlpha(0.3f));
  EXPECT_EQ(card->layer().borderColor(), primary200Color().withAlpha(0.3f));
  // The colour bar takes its colour from borderLeftColor.
  EXPECT_EQ(view->subviews()[1]->backgroundColor(), argbColor(0xff0000ff));
  const auto& sections = TextColumn(*view)->subviews();
  ASSERT_EQ(sections.size(), 4u);  // provider, author, description, fields
  auto provider = std::dynamic_pointer_cast<CVNLabel>(sections[0]);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->text(), "Prov");
  EXPECT_EQ(provider->textColor(), argbColor(0xffff0000));
  // The provider label is drawn at font size 10 in providerColor.
  EXPECT_EQ(provider->font(), primaryFontOfSize(10));
  auto avatar = std::dynamic_pointer_cast<CVNAvatarView>(sections[1]->subviews()[0]);
  ASSERT_TRUE(avatar);
  // The author row's avatar requests its icon through the fixture's loader, so the load is still
  // pending right after the view is built.
  EXPECT_TRUE(loader_->pendingFor("https://e.example/a.png"));
  auto author = std::dynamic_pointer_cast<CVNLabel>(sections[1]->subviews()[1]);
  ASSERT_TRUE(author);
  // The author name and, below, the field text are drawn in headerTextColor. The description and
  // footer use bodyTextColor.
  EXPECT_EQ(author->textColor(), argbColor(0xff00ff00));
  EXPECT_EQ(TextLabel(sections[2])->text(), "Desc");
  EXPECT_EQ(TextLabel(sections[2])->attributedText().attributesAt(0).foregroundColor, argbColor(0xff808080));
  // Of the two "fields" elements, only the dictionary gets a view.
  ASSERT_EQ(sections[3]->subviews().size(), 2u);  // the element that is no dictionary is skipped
  EXPECT_EQ(TextLabel(sections[3]->subviews()[0])->attributedText().attributesAt(0).foregroundColor,
            argbColor(0xff00ff00));
  // The footer without its icon: the label alone, in the body colour.
  auto footer = std::dynamic_pointer_cast<CVNLabel>(card->subviews().back()->subviews()[0]);
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->text(), "Foot");
  EXPECT_EQ(footer->textColor(), argbColor(0xff808080));

  auto dark = Card(*CVNEmbedView::initWithEmbed(embed, Context(true)));
  // The dark theme uses primary630 for both the fill and the border, at 0.3 and 0.6 alpha.
  EXPECT_EQ(dark->backgroundColor(), primary630Color().withAlpha(0.3f));
  EXPECT_EQ(dark->layer().borderColor(), primary630Color().withAlpha(0.6f));
  // An empty fields array gives no fields view at all rather than an empty one.
  EXPECT_EQ(CVNEmbedView::fieldsViewWithEmbed(Json(R"({"fields":[]})")), nullptr);
}

TEST_F(EmbedViewTest, MissingColoursFallBackToTheLabelsDefault) {
  // No "headerTextColor", no "providerColor", no "dark": nothing null lands
  // in the attributes or options.
  const Value embed = Json(R"({"type":"rich","provider":{"name":"P"},"author":{"name":"A"},"title":"Plain",)"
                           R"("description":[{"type":"text","content":"nodes"}]})");
  auto view = CVNEmbedView::initWithEmbed(embed, Context());
  const auto& sections = TextColumn(*view)->subviews();
  ASSERT_EQ(sections.size(), 4u);
  // Without providerColor or headerTextColor the labels fall back to black instead of taking a
  // null colour.
  EXPECT_EQ(std::dynamic_pointer_cast<CVNLabel>(sections[0])->textColor(), graphics::Color::Black());
  EXPECT_EQ(std::dynamic_pointer_cast<CVNLabel>(sections[1]->subviews()[0])->textColor(), graphics::Color::Black());
  auto title = TextLabel(sections[2]);
  // The string title gets no foreground attribute at all, so the label's own default colour of
  // black applies.
  EXPECT_FALSE(title->attributedText().attributesAt(0).foregroundColor);
  EXPECT_EQ(title->textColor(), graphics::Color::Black());
  // Without "dark", node content is rendered with the light options: only the link colour is set,
  // in the regular font at size 15.
  ContentOptions light;
  light.linkColor = linkColor();
  text::Attributes attributes;
  attributes.font = primaryRegularFontOfSize(15);
  EXPECT_EQ(TextLabel(sections[3])->attributedText(),
            CVNChat::attributedStringWithContent(embed["description"], light, attributes));
}

TEST_F(EmbedViewTest, TitlesAsStringsOrNodes) {
  const Value nodes = Json(R"([{"type":"text","content":"Hello "},{"type":"strong","content":[{"type":"text","content":"world"}]}])");
  // "dark" is read from the embed here, because titleViewWithEmbed takes no message context.
  Value embed = Json(R"({"type":"rich","dark":true,"headerTextColor":4294967295})");
  embed.dictionary()->set("title", nodes);
  auto wrapped = CVNEmbedView::titleViewWithEmbed(embed);
  ASSERT_TRUE(wrapped);
  EXPECT_FALSE(std::dynamic_pointer_cast<ui::RichLabel>(wrapped));
  auto label = TextLabel(wrapped);
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "Hello world");
  // Node titles wrap by word with no line limit (numberOfLines of 0).
  EXPECT_EQ(label->numberOfLines(), 0);
  EXPECT_EQ(label->lineBreakMode(), text::LineBreakMode::kWordWrap);
  ContentOptions options;
  options.dark = true;
  options.linkColor = linkColor();
  // Node titles pass headerTextColor both as the content options' text colour and as the base
  // foreground attribute.
  options.textColor = argbColor(0xffffffff);
  text::Attributes attributes;
  attributes.font = primaryFontOfSize(15);
  attributes.foregroundColor = argbColor(0xffffffff);
  EXPECT_EQ(label->attributedText(), CVNChat::attributedStringWithContent(nodes, options, attributes));

  // A string title with a url becomes a bare RichLabel whose single run is a link-coloured
  // highlight that posts didTapLink with the url.
  auto bare = CVNEmbedView::titleViewWithEmbed(Json(R"({"title":"Just text","url":"https://e.example/p"})"));
  auto bareLabel = std::dynamic_pointer_cast<ui::RichLabel>(bare);
  ASSERT_TRUE(bareLabel);
  const text::Attributes& run = bareLabel->attributedText().attributesAt(0);
  EXPECT_EQ(run.foregroundColor, linkColor());
  EXPECT_EQ(bareLabel->font(), primaryFontOfSize(15));
  auto highlight = std::dynamic_pointer_cast<const CVNTextHighlight>(run.highlight);
  ASSERT_TRUE(highlight);
  EXPECT_EQ(highlight->notificationName(), "didTapLink");
  EXPECT_EQ(highlight->object(), Json(R"({"url":"https://e.example/p"})"));
  // A title that is neither a string nor a node array produces no view.
  EXPECT_EQ(CVNEmbedView::titleViewWithEmbed(Json(R"({"title":{"not":"text"}})")), nullptr);
}

TEST_F(EmbedViewTest, MediaBoxesAndAnimation) {
  // Tall media is capped at half the main screen's height.
  const double halfScreen = ui::Screen::Main().bounds().size.height * 0.5;
  const Value image = Json(R"({"url":"https://e.example/i.png","width":2000,"height":1000})");
  struct Case {
    std::optional<double> constrainedWidth;
    graphics::Size size;
  };
  // The box width is constrainedWidth minus 94, and the height follows the image's aspect ratio,
  // rounded down. With the row width of 372, a 2000×1000 image gives 278 wide by floor(278 / 2) =
  // 139 high. At 94 or below, or with no width at all, the box is empty.
  const Case cases[] = {
      {kRowWidth, {kRowWidth - 94, std::floor((kRowWidth - 94) / 2)}},
      {94, {0, 0}},
      {50, {0, 0}},  // below the insets: an empty box, never a negative one
      {std::nullopt, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constrainedWidth.value_or(-1));
    // imageViewWithEmbed is called directly with an empty embed, so only the image and context
    // decide the size.
    auto view = CVNEmbedView::imageViewWithEmbed(Value::NewDictionary(), image, Context(true, c.constrainedWidth));
    ASSERT_TRUE(view);
    view->flexLayout().applyLayout(true);
    EXPECT_EQ(view->frame().size, c.size);
  }
  auto tall = CVNEmbedView::imageViewWithEmbed(
      Value::NewDictionary(), Json(R"({"url":"https://e.example/i.png","width":100,"height":5000})"), Context());
  tall->flexLayout().applyLayout(true);
  // A 100×5000 image would be far taller than the screen, so its height stops at the half-screen
  // cap.
  EXPECT_EQ(tall->frame().size.height, halfScreen);
  // A missing image dictionary gives no view.
  EXPECT_EQ(CVNEmbedView::imageViewWithEmbed(Value::NewDictionary(), Value(), Context()), nullptr);

  struct Animated {
    const char* embed;
    const char* image;
    bool animated;
  };
  // An image counts as animated when its url ends in .gif (in any case, ignoring a query or
  // fragment) or when the embed is a gifv. The embed's own url is consulted only when the image
  // has no url. A path that merely ends in "gif", without the dot, does not count.
  const Animated animated[] = {
      {R"({"type":"image"})", R"({"url":"https://e.example/a.GIF"})", true},
      {R"({"type":"image"})", R"({"url":"https://e.example/a.gif?size=2#x"})", true},
      {R"({"type":"gifv"})", R"({"url":"https://e.example/a.png"})", true},
      {R"({"type":"image"})", R"({"url":"https://e.example/a.png"})", false},
      {R"({"type":"image","url":"https://e.example/b.Gif"})", R"({})", true},
      {R"({"type":"image","url":"https://e.example/b.gif"})", R"({"url":"https://e.example/a.png"})", false},
      {R"({"type":"image","url":"https://e.example/gif"})", R"({})", false},
      {R"({"type":"image"})", R"({})", false},
  };
  for (const Animated& c : animated) {
    EXPECT_EQ(CVNEmbedView::isAnimated(Json(c.embed), Json(c.image)), c.animated) << c.embed << " " << c.image;
  }
}

TEST_F(EmbedViewTest, ASpoilerFadesOnTheFirstTapThenTheTitleLinkPosts) {
  auto view = CVNEmbedView::initWithEmbed(
      Json(R"({"type":"rich","spoiler":"SPOILER","title":"Read me","url":"https://e.example/p","headerTextColor":4294967295})"),
      Context());
  auto card = Card(*view);
  ASSERT_TRUE(card);
  // The spoiler cover is the card's last subview, so it draws above every section. Its tap
  // recognizer is attached to the card.
  auto overlay = view->spoilerOverlay();
  ASSERT_TRUE(overlay);
  EXPECT_EQ(card->subviews().back(), overlay);
  ASSERT_TRUE(view->tap());
  EXPECT_EQ(view->tap()->view(), card.get());
  Place(view);
  // After layout the cover fills the card's bounds.
  EXPECT_EQ(overlay->frame(), card->bounds());

  auto title = TextLabel(TextColumn(*view)->subviews()[0]);
  ASSERT_TRUE(title);
  const graphics::Point onTitle{5, title->frame().size.height / 2};
  // The tap lands 5 points into the title, on its link text, to show that the cover takes the tap
  // before the link does.
  TapIn(*title, onTitle);
  EXPECT_TRUE(Taps().empty());
  // The first tap posts nothing. Instead it animates the cover's alpha to 0 over
  // kSpoilerFadeSeconds.
  EXPECT_EQ(overlay->alpha(), 0);
  auto animations = ui::RecordedViewAnimations();
  ASSERT_FALSE(animations.empty());
  EXPECT_DOUBLE_EQ(animations.back().duration, CVNEmbedView::kSpoilerFadeSeconds);
  EXPECT_TRUE(animations.back().changed(*overlay, "alpha"));
  // After 250 ms the fade has finished: the cover is removed from its superview, and the view's
  // overlay, its tap and the card's recognizers are all cleared.
  touches_.wait(250ms);
  EXPECT_EQ(overlay->superview(), nullptr);
  EXPECT_EQ(view->spoilerOverlay(), nullptr);
  EXPECT_EQ(view->tap(), nullptr);
  EXPECT_TRUE(card->gestureRecognizers().empty());

  // With the cover gone, the same point now reaches the title's link highlight.
  TapIn(*title, onTitle);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapLink");
  EXPECT_EQ(taps[0].object, Json(R"({"url":"https://e.example/p"})"));
}

TEST_F(EmbedViewTest, SpoilersOnBareMediaAndActivityCards) {
  auto bare = CVNEmbedView::initWithEmbed(
      Json(R"({"type":"image","spoiler":"S","image":{"url":"https://e.example/i.png","width":120,"height":90}})"),
      Context());
  ASSERT_EQ(Form(*bare), "bare");
  auto media = bare->subviews()[0];
  // On bare media the cover is added as the media view's last subview rather than to a card.
  EXPECT_EQ(media->subviews().back(), bare->spoilerOverlay());
  Place(bare);
  TapIn(*media);
  // The 250 ms wait that follows lets the cover leave, so the second tap reaches the thumbnail and
  // posts didTapImage.
  EXPECT_TRUE(Taps().empty());  // the cover's recognizer, added last, wins over the thumbnail's
  touches_.wait(250ms);
  TapIn(*media);
  ASSERT_EQ(Taps().size(), 1u);
  EXPECT_EQ(Taps()[0].name, "didTapImage");

  auto card = CVNEmbedView::initWithEmbed(
      Json(R"({"type":"application_news","applicationNewsId":"n1","url":"https://e.example/n","spoiler":"S","title":"T"})"),
      Context());
  ASSERT_EQ(Form(*card), "activity");
  // On the activity form the cover goes on top of the activity view's children.
  EXPECT_EQ(card->subviews()[0]->subviews().back(), card->spoilerOverlay());
  Place(card);
  TapIn(*card);
  EXPECT_EQ(Taps().size(), 1u);  // over the card's own tap
  touches_.wait(250ms);
  TapIn(*card);
  ASSERT_EQ(Taps().size(), 2u);
  // The second tap posts the embed's url as the link object.
  EXPECT_EQ(Taps()[1].object, Json(R"({"url":"https://e.example/n"})"));

  // A spoiler given as an empty string, a number or null adds neither a cover nor a tap.
  for (const char* spoiler : {R"("")", "3", "null"}) {
    auto plain = CVNEmbedView::initWithEmbed(Json(std::string(R"({"type":"rich","title":"T","spoiler":)") + spoiler + "}"),
                                             Context());
    EXPECT_EQ(plain->spoilerOverlay(), nullptr) << spoiler;
    EXPECT_EQ(plain->tap(), nullptr) << spoiler;
  }
}

}  // namespace
}  // namespace cvn
