#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/cells/table_view_cell.h"
#include "chat/views/label.h"
#include "platform/foundation/value.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/layer_animation.h"

namespace cvn {

inline constexpr std::string_view kDidTapGuildAvatarUploadNotification = "didTapGuildAvatarUpload";
inline constexpr std::string_view kDidTapGuildInviteModalNotification = "didTapGuildInviteModal";

// A tappable row of the server welcome: an icon column, a title and a
// subtitle. A touch-up-inside blinks it and posts its notification with
// no object. Main thread.
class Row : public ui::Button {
 public:
  std::string className() const override { return "Row"; }

  static constexpr double kMinHeight = 85;
  static constexpr double kIconColumnWidth = 58;
  static constexpr double kIconSide = 24;

  // `init:`: the row, its blink and its button action.
  static std::shared_ptr<Row> init(std::string notificationName);

  // Blinks `sender` (the row) and posts the notification.
  void handleTap(ui::View& sender);

  const std::string& notificationName() const { return notificationName_; }
  const std::shared_ptr<ui::View>& body() const { return body_; }
  const std::shared_ptr<ui::View>& iconContainer() const { return iconContainer_; }
  const std::shared_ptr<ui::ImageView>& icon() const { return icon_; }
  const std::shared_ptr<CVNLabel>& title() const { return title_; }
  const std::shared_ptr<CVNLabel>& subtitle() const { return subtitle_; }
  const ui::BasicAnimation& animation() const { return animation_; }

 private:
  void build();

  std::string notificationName_;
  std::shared_ptr<ui::View> body_;
  std::shared_ptr<ui::View> iconContainer_;
  std::shared_ptr<ui::ImageView> icon_;
  std::shared_ptr<CVNLabel> title_;
  std::shared_ptr<CVNLabel> subtitle_;
  ui::BasicAnimation animation_;
};

// The welcome row of a new server: a large title, an optional subtitle and
// up to two rows, one to upload the server's icon and one to invite, as
// the row's permission flags allow. The subtitle label and the rows are
// made once, on first use, and then added, reconfigured or removed on every
// setModel. Main thread.
class CVNGuildWelcomeCell : public CVNTableViewCell {
 public:
  std::string className() const override { return "CVNGuildWelcomeCell"; }

  static constexpr double kTitleMarginBottomAlone = 16;
  static constexpr double kTitleMarginBottomWithSubtitle = 4;
  static constexpr double kSubtitleMarginBottom = 16;
  static constexpr double kRowGap = 14;

  // A null "subtitleText" removes the subtitle; absent or a string shows it.
  void setModel(const foundation::Value& row);

  const std::shared_ptr<ui::View>& bodyView() const { return bodyView_; }
  const std::shared_ptr<CVNLabel>& titleLabel() const { return titleLabel_; }
  // Null until first needed.
  const std::shared_ptr<CVNLabel>& subtitleLabel() const { return subtitleLabel_; }
  const std::shared_ptr<Row>& avatarButton() const { return avatarButton_; }
  const std::shared_ptr<Row>& inviteButton() const { return inviteButton_; }

 protected:
  void configureSubviews() override;

 private:
  std::shared_ptr<ui::View> bodyView_;
  std::shared_ptr<CVNLabel> titleLabel_;
  std::shared_ptr<CVNLabel> subtitleLabel_;
  std::shared_ptr<Row> avatarButton_;
  std::shared_ptr<Row> inviteButton_;
};

}  // namespace cvn
