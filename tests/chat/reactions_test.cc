// Reaction pills: colours by theme and "me", their content, the add pill,
// taps and the wrapping row.
#include <gtest/gtest.h>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/emoji_view.h"
#include "chat/reactions/reaction_view.h"
#include "chat/reactions/reactions_view.h"
#include "platform/image/assets.h"
#include "platform/ui/image_view.h"
#include "platform/ui/rich_label.h"
#include "tests/chat/embed_test_support.h"

namespace cvn {
namespace {

using foundation::Value;

// Fixture for the reaction tests; RowFixture provides the Json, Place, TapIn, Taps and loader_
// helpers and the kColumnWidth constant used below.
class ReactionTest : public RowFixture {
 protected:
  // Returns the pill's label only when the pill has exactly one subview and that subview is a
  // RichLabel; otherwise returns null, so tests assert on the result before reading it.
  static std::shared_ptr<ui::RichLabel> Text(const ui::View& pill) {
    return pill.subviews().size() == 1 ? std::dynamic_pointer_cast<ui::RichLabel>(pill.subviews()[0]) : nullptr;
  }
};

TEST_F(ReactionTest, ColourTable) {
  struct Case {
    bool dark;
    bool me;
    graphics::Color background;
    graphics::Color text;
  };
  // Covers dark and light themes, with and without "me"; a "me" pill takes the brand colour in
  // both themes, while other pills use white on dark and primaryColor on light, with background
  // alpha 0.04 and 0.06 respectively.
  const Case cases[] = {
      {true, false, graphics::Color::White().withAlpha(0.04f), graphics::Color::White().withAlpha(0.3f)},
      {false, false, primaryColor().withAlpha(0.06f), primaryColor().withAlpha(0.3f)},
      {true, true, brandColor().withAlpha(0.3f), brandColor()},
      {false, true, brandColor().withAlpha(0.3f), brandColor()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dark ? "dark" : "light") + (c.me ? " me" : ""));
    // The reaction and context are rebuilt on every pass, so the "me" and "dark" flags set here
    // never carry over from the previous case.
    Value reaction = Json(R"({"emoji":{"name":"+1"},"count":3})");
    reaction.dictionary()->set("me", c.me);
    Value context = Json(R"({"id":"m1"})");
    context.dictionary()->set("dark", c.dark);
    auto pill = CVNReactionView::initWithReaction(reaction, context);
    EXPECT_EQ(pill->backgroundColor(), c.background);
    EXPECT_EQ(pill->layer().cornerRadius(), 3);
    auto label = Text(*pill);
    ASSERT_TRUE(label);
    const text::AttributedString& string = label->attributedText();
    // A single foreground-colour run over the whole range means checking the first character is
    // enough to check the whole text.
    const auto runs = string.runs(text::AttributeKey::kForegroundColor, string.wholeRange());
    ASSERT_EQ(runs.size(), 1u);  // one colour over the whole string
    EXPECT_EQ(string.attributesAt(0).foregroundColor, c.text);

    // The add pill is built from the context alone; its background comes from themeBackgroundColor
    // with the same dark flag, and its first subview must be a centred icon chosen by theme.
    auto add = CVNReactionView::initWithNewReaction(context);
    EXPECT_EQ(add->backgroundColor(), CVNReactionView::themeBackgroundColor(c.dark));
    auto icon = std::dynamic_pointer_cast<ui::ImageView>(add->subviews()[0]);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->image(), image::ImageNamed(c.dark ? "ic_reactions_white_16px" : "ic_reactions_grey_16px"));
    EXPECT_EQ(icon->contentMode(), ui::ContentMode::kCenter);
  }
}

TEST_F(ReactionTest, ContentTable) {
  struct Case {
    const char* reaction;
    std::u16string text;
    bool picture;
  };
  // The text is the emoji name, two spaces, then the count; a non-empty string src replaces the
  // name with an attachment placeholder character, while an empty or non-string src falls back to
  // the name.
  const Case cases[] = {
      {R"({"emoji":{"src":"https://cdn.example/e/1.png","name":"party"},"count":7})", u"\uFFFC  7", true},
      {R"({"emoji":{"src":"","name":"fire"},"count":1})", u"fire  1", false},
      {R"({"emoji":{"src":5,"name":"fire"},"count":1})", u"fire  1", false},
      {R"({"emoji":{},"count":2})", u"  2", false},
      {R"({"emoji":"not a dictionary","count":2})", u"  2", false},
      {R"({"emoji":{"name":"ok"},"count":1.5})", u"ok  1.5", false},
      {R"({"emoji":{"name":"ok"},"count":12000000000})", u"ok  12000000000", false},
      // No count to show: the emoji alone, never "(null)".
      {R"({"emoji":{"name":"ok"}})", u"ok", false},
      {R"({"emoji":{"name":"ok"},"count":"3"})", u"ok", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reaction);
    const Value reaction = Json(c.reaction);
    // The JSON is serialised before the pill is built, so the check after it can prove the input
    // was not modified.
    const std::string before = reaction.toJsonText();
    auto pill = CVNReactionView::initWithReaction(reaction, Json(R"({"id":"m1","dark":true})"));
    EXPECT_EQ(reaction.toJsonText(), before);  // kept, never written into
    auto label = Text(*pill);
    ASSERT_TRUE(label);
    const text::AttributedString& string = label->attributedText();
    EXPECT_EQ(string.string(), c.text);
    // Only the first character's attributes are checked: a semibold 14-point font, with the line
    // height pinned to 20 by equal minimum and maximum.
    const text::Attributes& first = string.attributesAt(0);
    EXPECT_EQ(first.font, primarySemiboldFontOfSize(14, false));
    ASSERT_TRUE(first.paragraphStyle);
    EXPECT_EQ(first.paragraphStyle->minimumLineHeight, 20);
    EXPECT_EQ(first.paragraphStyle->maximumLineHeight, 20);
    EXPECT_EQ(static_cast<bool>(first.attachment), c.picture);
    // An emoji picture is a 16 by 16 view, vertically centred against the 14-point font, and
    // building it must start a load for its src URL.
    if (c.picture) {
      const text::Attachment& attachment = *first.attachment;
      auto emoji = attachment.contentAs<ui::View>();
      ASSERT_TRUE(std::dynamic_pointer_cast<CVNEmojiView>(emoji));
      EXPECT_EQ(emoji->frame().size, (graphics::Size{16, 16}));
      EXPECT_EQ(attachment.size, (graphics::Size{16, 16}));
      EXPECT_EQ(attachment.contentMode, static_cast<int>(ui::ContentMode::kCenter));
      EXPECT_EQ(attachment.alignmentFont, primarySemiboldFontOfSize(14, false));
      EXPECT_TRUE(attachment.centeredVertically);
      EXPECT_TRUE(loader_->pendingFor("https://cdn.example/e/1.png"));
    }
  }
}

TEST_F(ReactionTest, RowOrderAddPillAndTaps) {
  // The middle element is not a dictionary and is skipped, so two reaction pills are built, plus
  // the add pill.
  const Value reactions = Json(R"([{"emoji":{"name":"a"},"count":1},"not a reaction",{"emoji":{"name":"b"},"count":2,"me":true}])");
  auto row = CVNReactionsView::initWithReactions(reactions, Json(R"({"id":"m9","dark":false,"canAddNewReactions":true})"));
  const auto& pills = row->subviews();
  ASSERT_EQ(pills.size(), 3u);
  EXPECT_EQ(Text(*pills[0])->text(), "a  1");
  EXPECT_EQ(Text(*pills[1])->text(), "b  2");
  auto add = std::dynamic_pointer_cast<CVNReactionView>(pills[2]);
  ASSERT_TRUE(add);
  // The add pill is the only pill with a null reaction, which is how its taps are told apart.
  EXPECT_TRUE(add->reaction().isNull());
  // Place lays the row out, so the taps below land on the pills' frames.
  Place(row);

  TapIn(*pills[1]);
  TapIn(*add);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[0].name, "didTapReaction");
  // identical checks that the posted reaction is the same value as the array element, not just an
  // equal copy.
  EXPECT_TRUE(taps[0].object["reaction"].identical((*reactions.array())[2]));
  EXPECT_EQ(taps[0].object["messageId"], Value("m9"));
  // The add pill posts a null reaction along with the message id.
  EXPECT_EQ(taps[1].object, Json(R"({"reaction":null,"messageId":"m9"})"));

  // Without canAddNewReactions the row has no add pill, so only the two reaction pills remain.
  EXPECT_EQ(CVNReactionsView::initWithReactions(reactions, Json(R"({"id":"m9"})"))->subviews().size(), 2u);

  // Without a message id there is nothing to react to: no post.
  auto anonymous = CVNReactionsView::initWithReactions(reactions, Json(R"({"canAddNewReactions":true})"));
  Place(anonymous);
  TapIn(*anonymous->subviews()[0]);
  TapIn(*anonymous->subviews()[2]);
  // Taps() still holds only the two earlier posts, so neither tap on the row without an id posted
  // anything.
  EXPECT_EQ(Taps().size(), 2u);
}

TEST_F(ReactionTest, PillsWrapWithTheirMargins) {
  Value reactions = Value::NewArray();
  // Twelve identical pills plus the add pill make 13 subviews, more than one line can hold.
  for (int i = 0; i < 12; ++i) reactions.array()->push_back(Json(R"({"emoji":{"name":"xx"},"count":10})"));
  auto row = CVNReactionsView::initWithReactions(reactions, Json(R"({"id":"m1","canAddNewReactions":true})"));
  Place(row);
  const auto& pills = row->subviews();
  ASSERT_EQ(pills.size(), 13u);
  const graphics::Rect first = pills[0]->frame();
  // The row starts 2 points down, which is its top margin.
  EXPECT_EQ(first.origin, (graphics::Point{0, 2}));
  EXPECT_EQ(first.size.height, 24);  // 20 of text and 2 + 2 of padding
  // The label sits 8 points in from each side and 2 down, so a pill is 16 points wider than its
  // text.
  EXPECT_EQ(Text(*pills[0])->frame(), (graphics::Rect{8, 2, first.size.width - 16, 20}));
  size_t lines = 1;
  for (size_t i = 1; i < pills.size(); ++i) {
    const graphics::Rect previous = pills[i - 1]->frame();
    const graphics::Rect pill = pills[i]->frame();
    // Each pill either follows the previous one on the same line with a 4-point gap, or starts a
    // new line at x 0, 4 points below the previous pill.
    if (pill.origin.y == previous.origin.y) {
      EXPECT_NEAR(pill.origin.x, previous.origin.x + previous.size.width + 4, 0.01) << i;
    } else {
      ++lines;
      EXPECT_EQ(pill.origin.x, 0) << i;
      EXPECT_NEAR(pill.origin.y, previous.origin.y + previous.size.height + 4, 0.01) << i;
    }
    // Each pill's right edge plus the 4-point gap stays within the column width.
    EXPECT_LE(pill.origin.x + pill.size.width + 4, kColumnWidth + 0.01) << i;
  }
  EXPECT_GT(lines, 1u);
  // The add pill keeps the 8 and 8 points of side padding and the 24-point height, leaving 16
  // points for the icon.
  EXPECT_EQ(pills.back()->frame().size, (graphics::Size{32, 24}));  // the icon and the paddings
  // The row's height is the last pill's top, plus its 24-point height, plus the 2-point bottom
  // margin.
  EXPECT_NEAR(row->frame().size.height, pills.back()->frame().origin.y + 24 + 2, 0.01);
}

}  // namespace
}  // namespace cvn
