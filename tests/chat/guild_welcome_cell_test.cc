// The server welcome row: subtitle rule, the permission rows and their
// order and gap, reuse of the rows, and a row's blink and notification.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/cells/guild_welcome_cell.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/script/converters.h"
#include "tests/chat/chat_test_support.h"

namespace cvn {
namespace {

using foundation::Value;

// Drives the server welcome cell through JSON models and checks the body it builds at a fixed
// width of 320: the title first, then an optional subtitle label and up to two permission rows.
// Each test sets a model with setModel and sizes the cell with sizeThatFits. Where frames or taps
// matter, it also sets the frame and lays the cell out inside the fixture's window. The subtitle
// and row-reuse tests keep one cell across models, so they also check how a new model replaces the
// previous one, while the permission test builds a fresh cell per case.
constexpr double kWelcomeWidth = 320;

// Every model shares the title, the colours and both rows' texts and icon URLs; extra is spliced
// in just before the closing brace, so it must be empty or start with a comma, as every case here
// does.
Value Model(const std::string& extra) {
  return Json(R"({"titleText":"Welcome to HQ","titleColor":4294901760,"rowBackgroundColor":4278190335,
                  "rowTitleColor":4294967295,"rowSubtitleColor":4288256409,"iconBackgroundColor":4278255360,
                  "avatarTitle":"Add an icon","avatarSubtitle":"Make it yours","avatarIcon":"https://cdn.example/up.png",
                  "inviteTitle":"Invite friends","inviteSubtitle":"Bring them in",
                  "inviteIcon":"https://cdn.example/inv.png")" +
              extra + "}");
}

class GuildWelcomeCellTest : public ChatFixture {
 protected:
  // Asks for the size at width 320 with zero height, then gives the cell exactly that frame, so
  // the body and rows get frames that later expectations can measure.
  graphics::Size Lay() {
    const graphics::Size size = cell_->sizeThatFits({kWelcomeWidth, 0});
    cell_->setFrame({0, 0, size.width, size.height});
    return size;
  }
  // Snapshots the body's subviews as raw pointers in their order, so comparisons check both which
  // views are attached and their sequence.
  std::vector<ui::View*> BodyChildren() {
    std::vector<ui::View*> children;
    for (const auto& view : cell_->bodyView()->subviews()) children.push_back(view.get());
    return children;
  }

  // Built once per test, so each setModel on it replaces the previous model's content rather than
  // starting from a new cell.
  std::shared_ptr<CVNGuildWelcomeCell> cell_ = CVNTableViewCell::init<CVNGuildWelcomeCell>();
};

// Null removes the subtitle label from the body, while an absent key or a non-string value such as
// 7 still shows it, with empty text.
TEST_F(GuildWelcomeCellTest, SubtitleNullRemovesItAbsentShowsItEmpty) {
  struct Case {
    const char* extra;
    bool shown;
    const char* text;
  } cases[] = {
      {R"(,"subtitleText":"Your new server")", true, "Your new server"},
      {R"(,"subtitleText":null)", false, nullptr},
      {"", true, ""},
      {R"(,"subtitleText":null)", false, nullptr},  // after an absent one: removed again
      {R"(,"subtitleText":7)", true, ""},
  };
  // The cases run in order on the same cell, so the fourth case checks that null removes a label
  // the preceding absent-key case had added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    cell_->setModel(Model(c.extra));
    Lay();
    const graphics::Rect title = cell_->titleLabel()->frame();
    EXPECT_EQ(cell_->titleLabel()->text(), "Welcome to HQ");
    EXPECT_EQ(cell_->titleLabel()->textColor(), (graphics::Color{1, 0, 0, 1}));
    EXPECT_EQ(title.origin.y, 0);
    // The body starts 24 points down in every case, whether or not a subtitle follows.
    EXPECT_EQ(cell_->bodyView()->frame().origin.y, 24);
    if (c.shown) {
      ASSERT_TRUE(cell_->subtitleLabel());
      EXPECT_EQ(BodyChildren(), (std::vector<ui::View*>{cell_->titleLabel().get(), cell_->subtitleLabel().get()}));
      EXPECT_EQ(cell_->subtitleLabel()->text(), c.text);
      // The subtitle is expected in the same colour as the title, which comes from titleColor.
      EXPECT_EQ(cell_->subtitleLabel()->textColor(), (graphics::Color{1, 0, 0, 1}));
      const graphics::Rect subtitle = cell_->subtitleLabel()->frame();
      // The subtitle sits 4 points under the title, and the body ends 16 points below the
      // subtitle.
      EXPECT_EQ(subtitle.origin.y, title.maxY() + 4);
      EXPECT_EQ(cell_->bodyView()->frame().size.height, subtitle.maxY() + 16);
    } else {
      EXPECT_EQ(BodyChildren(), (std::vector<ui::View*>{cell_->titleLabel().get()}));
      // Without a subtitle, the same 16-point bottom margin follows the title instead.
      EXPECT_EQ(cell_->bodyView()->frame().size.height, title.maxY() + 16);
    }
  }
}

// Rows follow the title in a fixed order, avatar then invite, and each appears only for a flag
// that is true or 1; a string such as yes counts as not granted.
TEST_F(GuildWelcomeCellTest, PermissionsDecideTheRowsInOrder) {
  // A null subtitle keeps the subtitle label out, so the title is the only view ahead of the rows.
  const std::string subtitle = R"(,"subtitleText":null)";
  struct Case {
    const char* flags;
    bool upload, invite;
  } cases[] = {
      {"", false, false},
      {R"(,"canUploadIcon":true)", true, false},
      {R"(,"canCreateInstantInvite":1)", false, true},
      {R"(,"canUploadIcon":true,"canCreateInstantInvite":true)", true, true},
      {R"(,"canUploadIcon":"yes","canCreateInstantInvite":false)", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // A fresh cell per case, so no row survives from an earlier case.
    auto cell = CVNTableViewCell::init<CVNGuildWelcomeCell>();
    cell->setModel(Model(subtitle + c.flags));
    // sizeThatFits alone is enough here for the rows to carry frames; the cell's frame is never
    // set.
    cell->sizeThatFits({kWelcomeWidth, 0});
    std::vector<ui::View*> expected{cell->titleLabel().get()};
    if (c.upload) expected.push_back(cell->avatarButton().get());
    if (c.invite) expected.push_back(cell->inviteButton().get());
    std::vector<ui::View*> children;
    for (const auto& view : cell->bodyView()->subviews()) children.push_back(view.get());
    EXPECT_EQ(children, expected);
    if (c.upload && c.invite) {
      // Two rows sit 14 points apart.
      EXPECT_EQ(cell->inviteButton()->frame().origin.y, cell->avatarButton()->frame().maxY() + 14);
    }
    const ui::View* last = children.back();
    // With any row, the body ends at the last row's bottom with no margin; with the title alone it
    // keeps 16 points below it. For example, empty flags give title.maxY + 16.
    EXPECT_EQ(cell->bodyView()->frame().size.height, last->frame().maxY() + (c.upload || c.invite ? 0 : 16));
  }
}

// Checks each row's fixed notification name, its texts and colours from the model, and that each
// row's icon is requested. It also checks that rows are detached and reattached as the same
// objects when permissions change.
TEST_F(GuildWelcomeCellTest, RowsShowTheirKeysAndKeepTheirObjects) {
  cell_->setModel(Model(R"(,"canUploadIcon":true,"canCreateInstantInvite":true)"));
  const std::shared_ptr<Row> avatar = cell_->avatarButton();
  const std::shared_ptr<Row> invite = cell_->inviteButton();
  EXPECT_EQ(avatar->notificationName(), "didTapGuildAvatarUpload");
  EXPECT_EQ(invite->notificationName(), "didTapGuildInviteModal");
  EXPECT_EQ(avatar->title()->text(), "Add an icon");
  EXPECT_EQ(avatar->subtitle()->text(), "Make it yours");
  EXPECT_EQ(invite->title()->text(), "Invite friends");
  EXPECT_EQ(invite->subtitle()->text(), "Bring them in");
  for (const Row* row : {avatar.get(), invite.get()}) {
    // Model colours are numbers turned into colours by the script converter, so the expectations
    // convert the same numbers with ToColor.
    EXPECT_EQ(row->body()->backgroundColor(), ui::script::ToColor(Value(4278190335.0)));
    EXPECT_EQ(row->title()->textColor(), graphics::Color::White());
    EXPECT_EQ(row->subtitle()->textColor(), ui::script::ToColor(Value(4288256409.0)));
    EXPECT_EQ(row->iconContainer()->backgroundColor(), ui::script::ToColor(Value(4278255360.0)));
    EXPECT_FALSE(row->body()->isUserInteractionEnabled());
  }
  std::vector<std::string> urls;
  // setModel alone issues both icon requests, before any layout, with the avatar's first.
  for (const auto& request : loader_->pending()) urls.push_back(request.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://cdn.example/up.png", "https://cdn.example/inv.png"}));

  // The row's own layout: at least 85 high, a 58-wide icon column with the
  // 24-point icon in its middle.
  Lay();
  // Attaching the cell to the window and laying it out runs each row's internal layout, which the
  // checks below measure.
  window_->addSubview(cell_);
  window_->layoutIfNeeded();
  EXPECT_GE(avatar->frame().size.height, 85);
  // 320 minus 16 gives the 304 points each row spans.
  EXPECT_EQ(avatar->frame().size.width, kWelcomeWidth - 16);
  EXPECT_EQ(avatar->iconContainer()->frame().size.width, 58);
  EXPECT_EQ(avatar->iconContainer()->frame().size.height, avatar->body()->frame().size.height);
  const graphics::Rect icon = avatar->icon()->frame();
  EXPECT_EQ(icon.size, (graphics::Size{24, 24}));
  // The icon column is 58 wide, so a centred icon has its middle at 58 / 2 = 29.
  EXPECT_EQ(icon.midX(), 29);

  // Without upload the row leaves; it comes back as the same object, and
  // keeps the gap it got beside the invite row.
  cell_->setModel(Model(R"(,"canCreateInstantInvite":true)"));
  // The accessor still returns the detached row, so the cell keeps hold of it while it is out of
  // the body.
  EXPECT_FALSE(avatar->superview());
  EXPECT_EQ(cell_->avatarButton(), avatar);
  cell_->setModel(Model(R"(,"canUploadIcon":true)"));
  EXPECT_EQ(cell_->avatarButton(), avatar);
  EXPECT_EQ(avatar->superview(), cell_->bodyView());
  EXPECT_FALSE(invite->superview());
  Lay();
  // Here the body ends 14 points below the avatar row, the gap it kept from the earlier two-row
  // layout. A fresh cell with upload only ends its body at the row's bottom instead.
  EXPECT_EQ(cell_->bodyView()->frame().size.height, avatar->frame().maxY() + 14);
}

// Each tap on a row posts the row's notification name with a null object and leaves an opacity
// blink on the row's layer.
TEST_F(GuildWelcomeCellTest, TapBlinksTheRowAndPostsItsName) {
  NotificationSpy spy;
  cell_->setModel(Model(R"(,"canUploadIcon":true,"canCreateInstantInvite":true)"));
  Lay();
  window_->addSubview(cell_);
  window_->layoutIfNeeded();
  for (const Row* row : {cell_->avatarButton().get(), cell_->inviteButton().get()}) {
    SCOPED_TRACE(row->notificationName());
    const size_t before = spy.posted().size();
    // Takes the row's frame in window coordinates so the taps land on its centre.
    const graphics::Rect frame = InWindow(*row);
    touches_.tap({frame.midX(), frame.midY()});
    touches_.tap({frame.midX(), frame.midY()});
    const auto posted = spy.posted();
    // Two taps must post two notifications, so a second tap during the blink still counts.
    ASSERT_EQ(posted.size(), before + 2);
    for (size_t i = before; i < posted.size(); ++i) {
      EXPECT_EQ(posted[i].name, row->notificationName());
      EXPECT_TRUE(posted[i].object.isNull());
    }
    // layer() is called through a non-const Row, hence the const_cast.
    const auto* blink = dynamic_cast<const ui::BasicAnimation*>(const_cast<Row*>(row)->layer().animationForKey("opacity"));
    ASSERT_TRUE(blink);
    EXPECT_EQ(blink->keyPath, "opacity");
    EXPECT_EQ(blink->fromValue, 1.0);
    EXPECT_EQ(blink->toValue, 0.2);
    EXPECT_EQ(blink->duration, 0.2);
    EXPECT_TRUE(blink->autoreverses);
    // 0.2 seconds out and, with autoreverses, 0.2 seconds back give 0.4.
    EXPECT_DOUBLE_EQ(blink->totalDuration(), 0.4);
  }
}

}  // namespace
}  // namespace cvn
