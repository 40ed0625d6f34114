/*
 * Builds the server welcome cell and the tappable rows it shows. Row::init stores a notification
 * name and builds a button whose body ignores touches, with an icon column and two stacked labels;
 * the button's action blinks the row and posts that name. CVNGuildWelcomeCell::setModel sets the
 * title, shows or removes the subtitle, and adds or removes the upload and invite rows according
 * to permission flags. Each of those views is created once, and both rows are configured through
 * ConfigureRow with their own keys and shared colours.
 */
#include "chat/cells/guild_welcome_cell.h"

#include "app/theme/fonts.h"
#include "chat/images/image_view.h"
#include "chat/views/blink.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

namespace cvn {

using foundation::Value;

namespace {

// Texts are strings; any other kind reads as none (an empty label).
Value Text(const Value& value) { return Value(value.toString().value_or("")); }

// The keys one row of the welcome reads its texts and icon from.
struct RowKeys {
  const char* title;
  const char* subtitle;
  const char* icon;
};

// Colours come from the same model keys for every row. Only the title, subtitle and icon keys
// differ, as RowKeys gives them.
void ConfigureRow(Row& row, const Value& model, const RowKeys& keys) {
  row.body()->setBackgroundColor(ui::script::ToColor(model["rowBackgroundColor"]));
  row.title()->setTextColor(CVNLabelColor(model["rowTitleColor"]));
  row.title()->setText(Text(model[keys.title]));
  row.subtitle()->setTextColor(CVNLabelColor(model["rowSubtitleColor"]));
  row.subtitle()->setText(Text(model[keys.subtitle]));
  row.iconContainer()->setBackgroundColor(ui::script::ToColor(model["iconBackgroundColor"]));
  cvn_setImageFromURL(*row.icon(), URLWithString(model[keys.icon].toString().value_or("")), nullptr);
}

}  // namespace

// --- Row

std::shared_ptr<Row> Row::init(std::string notificationName) {
  auto row = ui::Make<Row>();
  // handleTap posts this name, for example kDidTapGuildInviteModalNotification for the invite row.
  row->notificationName_ = std::move(notificationName);
  row->build();
  return row;
}

void Row::build() {
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout& layout) { layout.setFlexGrow(1); });

  body_ = ui::Make<ui::View>();
  body_->layer().setCornerRadius(3);
  body_->layer().setMasksToBounds(true);
  // Touches go through to the button.
  body_->setUserInteractionEnabled(false);
  body_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setFlexGrow(1);
    layout.setMinHeight(kMinHeight);
  });
  addSubview(body_);

  iconContainer_ = ui::Make<ui::View>();
  iconContainer_->configureLayout([](ui::FlexLayout& layout) {
    // A fixed 58-wide column stretched to the body's height, with the 24-point icon centred in it.
    layout.setWidth(kIconColumnWidth);
    layout.setJustifyContent(flex::Justify::kSpaceAround);
    layout.setAlignItems(flex::Align::kCenter);
    layout.setAlignSelf(flex::Align::kStretch);
  });
  body_->addSubview(iconContainer_);
  icon_ = ui::Make<ui::ImageView>();
  icon_->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(kIconSide);
    layout.setHeight(kIconSide);
  });
  iconContainer_->addSubview(icon_);

  auto texts = ui::Make<ui::View>();
  texts->configureLayout([](ui::FlexLayout& layout) {
    layout.setJustifyContent(flex::Justify::kCenter);
    layout.setMargin(flex::Edge::kHorizontal, 12);
    layout.setMargin(flex::Edge::kVertical, 10);
    // Growing and shrinking lets the text column take whatever width the icon column leaves.
    layout.setFlexGrow(1);
    layout.setFlexShrink(1);
  });
  body_->addSubview(texts);
  title_ = CVNLabel::newWithFont(primarySemiboldFontOfSize(17));
  title_->configureLayout([](ui::FlexLayout& layout) {
    layout.setMargin(flex::Edge::kBottom, 3);
    layout.setFlexShrink(1);
  });
  texts->addSubview(title_);
  subtitle_ = CVNLabel::newWithFont(primaryFontOfSize(15));
  subtitle_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexShrink(1);
    layout.setFlexGrow(1);
  });
  texts->addSubview(subtitle_);

  animation_ = CVNBlinkAnimation();

  // The action captures the row weakly and does nothing once the row is gone.
  std::weak_ptr<Row> weak = std::static_pointer_cast<Row>(shared());
  addAction([weak] {
    if (auto row = weak.lock()) row->handleTap(*row);
  });
}

void Row::handleTap(ui::View& sender) {
  UI_CHECK_MAIN_THREAD();
  // The blink runs on the tapped view's layer under kCVNBlinkKey, and then the notification goes
  // out with a null object.
  sender.layer().addAnimation(animation_, kCVNBlinkKey);
  foundation::NotificationCenter::Default().post(notificationName_, Value());
}

// --- CVNGuildWelcomeCell

void CVNGuildWelcomeCell::configureSubviews() {
  bodyView_ = ui::Make<ui::View>();
  bodyView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setMargin(flex::Edge::kLeft, 8);
    layout.setMargin(flex::Edge::kRight, 8);
    layout.setMargin(flex::Edge::kTop, 24);
    layout.setJustifyContent(flex::Justify::kCenter);
    layout.setAlignItems(flex::Align::kStretch);
  });
  contentView().addSubview(bodyView_);
  titleLabel_ = CVNLabel::newWithFont(primarySemiboldFontOfSize(20));
  titleLabel_->flexLayout().setEnabled(true);
  bodyView_->addSubview(titleLabel_);
}

void CVNGuildWelcomeCell::setModel(const Value& row) {
  UI_CHECK_MAIN_THREAD();
  const bool invite = row["canCreateInstantInvite"].toBool();
  const bool upload = row["canUploadIcon"].toBool();

  titleLabel_->setText(Text(row["titleText"]));
  titleLabel_->setTextColor(CVNLabelColor(row["titleColor"]));

  // find is used so that an explicit null can be told apart from an absent key. A row that is not
  // a dictionary counts as absent.
  const foundation::Value* subtitle = row.isDictionary() ? row.dictionary()->find("subtitleText") : nullptr;
  if (subtitle && subtitle->isNull()) {
    // Without a subtitle, the title takes the 16-point bottom gap itself.
    titleLabel_->flexLayout().setMargin(flex::Edge::kBottom, kTitleMarginBottomAlone);
    if (subtitleLabel_) subtitleLabel_->removeFromSuperview();
  } else {
    // The label is made once and reused, and a later null subtitle only detaches it.
    if (!subtitleLabel_) {
      subtitleLabel_ = CVNLabel::newWithFont(primaryFontOfSize(14));
      subtitleLabel_->configureLayout(
          [](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, kSubtitleMarginBottom); });
    }
    bodyView_->addSubview(subtitleLabel_);
    // An absent subtitle is an empty label.
    subtitleLabel_->setText(Text(subtitle ? *subtitle : Value()));
    // The subtitle shares the title's "titleColor".
    subtitleLabel_->setTextColor(CVNLabelColor(row["titleColor"]));
    titleLabel_->flexLayout().setMargin(flex::Edge::kBottom, kTitleMarginBottomWithSubtitle);
  }

  if (upload) {
    // Each row is created the first time it is needed, with its notification name, and is kept for
    // later models even while removed.
    if (!avatarButton_) avatarButton_ = Row::init(std::string(kDidTapGuildAvatarUploadNotification));
    bodyView_->addSubview(avatarButton_);
    ConfigureRow(*avatarButton_, row, {"avatarTitle", "avatarSubtitle", "avatarIcon"});
  } else if (avatarButton_) {
    avatarButton_->removeFromSuperview();
  }

  if (invite) {
    // The gap between the rows; it stays once given.
    if (avatarButton_ && !avatarButton_->isHidden()) {
      // For example, with both flags set the avatar row gets a 14-point bottom margin before the
      // invite row. Nothing here resets that margin when invite later turns off.
      avatarButton_->flexLayout().setMargin(flex::Edge::kBottom, kRowGap);
    }
    if (!inviteButton_) inviteButton_ = Row::init(std::string(kDidTapGuildInviteModalNotification));
    bodyView_->addSubview(inviteButton_);
    ConfigureRow(*inviteButton_, row, {"inviteTitle", "inviteSubtitle", "inviteIcon"});
  } else if (inviteButton_) {
    inviteButton_->removeFromSuperview();
  }
}

}  // namespace cvn
