// Server invites (subtitle row, status dots, taps by position) and gift
// codes (card and accept taps).
#include <gtest/gtest.h>

#include "app/theme/colors.h"
#include "chat/invites/gift_code_embed_view.h"
#include "chat/invites/guild_invite_embed_view.h"
#include "platform/ui/image_view.h"
#include "platform/ui/layer.h"
#include "tests/chat/invite_test_support.h"
#include "tests/support/gcc_restrict.h"

namespace cvn {
namespace {

using foundation::Value;

class GuildInviteTest : public InviteFixture {
 protected:
  // The defaults are a dark card, message id "m1" and position 0.
  static std::shared_ptr<CVNGuildInviteEmbedView> Invite(const std::string& json, bool dark = true,
                                                         std::optional<std::string> messageId = "m1",
                                                         uint64_t index = 0) {
    return CVNGuildInviteEmbedView::initWithInvite(Json(json), dark, std::move(messageId), index);
  }
  // The meta column's subviews: the title, then the subtitle view if any.
  static std::vector<std::shared_ptr<ui::View>> Meta(const ui::View& card) {
    // Walks a fixed path: the card's third subview, its last subview, then that view's children.
    return card.subviews()[2]->subviews().back()->subviews();
  }
  static std::optional<graphics::Color> DotColour(const ui::View& dot) {
    // Reads the first sublayer. If it is not a shape layer, the result is nullopt.
    auto shape = std::dynamic_pointer_cast<ui::ShapeLayer>(dot.layer().sublayers().at(0));
    return shape ? shape->fillColor() : std::nullopt;
  }
};

TEST_F(GuildInviteTest, SubtitleIsTheLabelTheCountsOrTheChannel) {
  struct Case {
    const char* json;
    // "none", "label:<text>", or the row's children by class.
    std::vector<std::string> expected;
  };
  // With no subtitle key there is no subtitle view. A non-empty subtitle becomes a plain label and
  // overrides counts and channel. An empty subtitle shows the count groups if there are any,
  // otherwise the channel icon and name. A name without an icon, or nothing at all, gives an empty
  // row.
  const Case cases[] = {
      {R"({"onlineText":"5 Online"})", {"none"}},
      {R"({"subtitle":"Plain","onlineText":"5 Online","channelIcon":"https://c.example/i.png"})", {"label:Plain"}},
      {R"({"subtitle":"","onlineText":"5 Online","memberText":"9 Members"})", {"UIView:5 Online", "UIView:9 Members"}},
      {R"({"subtitle":"","memberText":"9 Members","channelIcon":"https://c.example/i.png"})", {"UIView:9 Members"}},
      {R"({"subtitle":"","channelIcon":"https://c.example/i.png","channelName":"general"})",
       {"UIImageView", "CVNLabel:general"}},
      {R"({"subtitle":"","channelIcon":"https://c.example/i.png"})", {"UIImageView"}},
      {R"({"subtitle":"","channelName":"general"})", {}},
      {R"({"subtitle":""})", {}},
  };
  for (const Case& c : cases) {
    auto meta = Meta(*Invite(c.json));
    if (c.expected == std::vector<std::string>{"none"}) {
      EXPECT_EQ(meta.size(), 1u) << c.json;
      continue;
    }
    ASSERT_EQ(meta.size(), 2u) << c.json;
    const auto& subtitle = meta[1];
    // rfind with start position 0 matches only at index 0, so this is a prefix test.
    if (c.expected.size() == 1 && c.expected[0].rfind("label:", 0) == 0) {
      EXPECT_EQ("label:" + TextOf(*subtitle), c.expected[0]) << c.json;
      continue;
    }
    std::vector<std::string> children;
    for (const auto& child : subtitle->subviews()) {
      std::string entry = child->className();
      // A group: its dot, then its label.
      if (child->subviews().size() == 2) entry += ":" + TextOf(*child->subviews()[1]);
      if (auto* label = dynamic_cast<CVNLabel*>(child.get())) entry += ":" + TextOf(*label);
      children.push_back(entry);
    }
    EXPECT_EQ(children, c.expected) << c.json;
  }
  // The channel icon cases started a load for the icon URL.
  EXPECT_TRUE(loader_->pendingFor("https://c.example/i.png"));
}

TEST_F(GuildInviteTest, CountsRowLayoutAndColours) {
  auto card = Invite(R"({"titleText":"Server","subtitle":"","onlineText":"5 Online","memberText":"9 Members"})");
  Place(card, 300);
  auto row = Meta(*card)[1];
  // Margin top 3 under the title.
  EXPECT_EQ(row->frame().origin.y, Meta(*card)[0]->frame().size.height + 3);
  auto online = row->subviews()[0];
  auto member = row->subviews()[1];
  // The member group starts 5 points after the online group's width.
  EXPECT_EQ(member->frame().origin.x, online->frame().size.width + 5);
  auto dot = online->subviews()[0];
  EXPECT_EQ(dot->frame().size, (graphics::Size{5, 5}));
  auto shape = std::dynamic_pointer_cast<ui::ShapeLayer>(dot->layer().sublayers()[0]);
  ASSERT_TRUE(shape);
  // The dot is a 5 x 5 filled oval.
  EXPECT_EQ(shape->ovalPath(), (graphics::Rect{0, 0, 5, 5}));
  auto label = std::dynamic_pointer_cast<CVNLabel>(online->subviews()[1]);
  EXPECT_EQ(label->textColor(), primary400Color());

  // "subtitleColor" colours the row's labels.
  auto coloured = Invite(R"({"subtitle":"","onlineText":"5","subtitleColor":4294901760})");
  auto colouredLabel = std::dynamic_pointer_cast<CVNLabel>(Meta(*coloured)[1]->subviews()[0]->subviews()[1]);
  EXPECT_EQ(colouredLabel->textColor(), (graphics::Color{1, 0, 0, 1}));
}

TEST_F(GuildInviteTest, DotColoursFollowTheDarkFlag) {
  for (bool dark : {true, false}) {
    auto card = Invite(R"({"subtitle":""})", dark);
    // Online is always status green. The offline dot depends on the dark flag.
    EXPECT_EQ(DotColour(*card->onlineCircleWithOnline(true)), statusGreenColor()) << dark;
    EXPECT_EQ(DotColour(*card->onlineCircleWithOnline(false)), dark ? primary500Color() : primary300Color()) << dark;
  }
}

TEST_F(GuildInviteTest, TapsReportTheMessageAndThePositionAmongNonNullInvites) {
  // The null entry makes no card. Indices count only non-null invites, so "B" gets 1, not 2.
  auto cards = MakeGuildInviteEmbeds(
      Json(R"([{"titleText":"A","embedCanBeTapped":true},null,{"titleText":"B","embedCanBeTapped":true}])"), true,
      std::string("m7"));
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]->index(), 0u);
  EXPECT_EQ(cards[1]->index(), 1u);
  Place(cards[1]);
  TapCentreOf(*cards[1]);
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapInviteEmbed");
  // The tap posts the message id and the card's index.
  EXPECT_EQ(taps[0].object, Json(R"({"messageId":"m7","index":1})"));
  // Input that is not an array yields no cards.
  EXPECT_TRUE(MakeGuildInviteEmbeds(Json(R"({"a":1})"), true, std::string("m7")).empty());

  // No message id: null in its place, the post still made.
  auto orphan = Invite(R"({"embedCanBeTapped":true})", true, std::nullopt, 0);
  Place(orphan);
  TapCentreOf(*orphan);
  taps = Taps();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[1].object, Json(R"({"messageId":null,"index":0})"));
}

TEST_F(GuildInviteTest, AcceptButtonOnlyPulses) {
  auto card = Invite(R"({"titleText":"A","acceptLabelText":"Join","canBeAccepted":true,"embedCanBeTapped":true})");
  Place(card);
  // The accept button runs an opacity pulse but posts nothing, even on a tappable card.
  TapCentreOf(*card->acceptButton());
  EXPECT_TRUE(card->acceptButton()->layer().animationForKey("opacity"));
  EXPECT_TRUE(Taps().empty());
}

class GiftCodeTest : public InviteFixture {};

TEST_F(GiftCodeTest, CardAndAcceptTapsPostTheGiftCode) {
  auto card = CVNGiftCodeEmbedView::initWithGiftCode(
      Json(R"({"titleText":"Gift","giftCode":"G1","embedCanBeTapped":true,"acceptLabelText":"Accept",)"
           R"("canBeAccepted":true})"),
      false);
  Place(card);
  // Tapping the header triggers the card's own tap.
  TapCentreOf(*card->subviews()[1]);  // the header: the card's own tap
  TapCentreOf(*card->acceptButton());
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 2u);
  // The card tap and the accept tap post separate names with the same gift code.
  EXPECT_EQ(taps[0].name, "didTapGiftCodeEmbed");
  EXPECT_EQ(taps[0].object, Json(R"({"giftCode":"G1"})"));
  EXPECT_EQ(taps[1].name, "didTapGiftCodeAccept");
  EXPECT_EQ(taps[1].object, Json(R"({"giftCode":"G1"})"));
  // The pulse ran first.
  EXPECT_TRUE(card->acceptButton()->layer().animationForKey("opacity"));
}

TEST_F(GiftCodeTest, UntappableCardPostsOnlyTheAcceptAndAMissingCodeIsNull) {
  auto card = CVNGiftCodeEmbedView::initWithGiftCode(
      Json(R"({"titleText":"Gift","giftCode":12,"acceptLabelText":"Accept","canBeAccepted":true})"), true);
  Place(card);
  TapCentreOf(*card->subviews()[1]);
  EXPECT_TRUE(Taps().empty());
  TapCentreOf(*card->acceptButton());
  auto taps = Taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "didTapGiftCodeAccept");
  EXPECT_EQ(taps[0].object, Json(R"({"giftCode":null})"));
}

}  // namespace
}  // namespace cvn
