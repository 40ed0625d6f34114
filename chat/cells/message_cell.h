#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/cells/table_view_cell.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/rich_label.h"

namespace cvn {

inline constexpr std::string_view kDidTapMessageNotification = "didTapMessage";
inline constexpr std::string_view kDidLongPressMessageNotification = "didLongPressMessage";

// The rich label message text shows in: clear, unlimited word-wrapped lines,
// white regular 15, a flexbox leaf.
std::shared_ptr<ui::RichLabel> NewMessageTextLabel();

// One chat message: avatar, a header line (name, BOT tag, time) and the
// rendered text. A message without "username" or "avatarURL" has no header
// and its text lines up under the text of the message above. The message's
// "content" is the attributed string the list rendered; the cell restyles a
// copy and never changes it. Main thread.
class CVNBaseMessageTableViewCell : public CVNTableViewCell {
 public:
  std::string className() const override { return "CVNBaseMessageTableViewCell"; }

  static constexpr double kAvatarSide = 40;
  static constexpr double kPaddingTopWithHeader = 16;
  static constexpr double kPaddingTopAfterSeparator = 12;
  static constexpr double kPaddingTopWithoutHeader = 4;
  static constexpr double kInnerMarginWithHeader = 10;
  static constexpr double kInnerMarginWithoutHeader = 50;  // avatar + gap

  // Nothing when `message` is the very object shown (the context is then not
  // read); an equal copy configures afresh.
  virtual void setMessage(const foundation::Value& message, const foundation::Value& context);
  // Stores the message and shows its "content" (the list's fast path).
  void setMessageContent(const foundation::Value& message);
  // The text to show for `content`: the base fades it (upload rows).
  virtual text::AttributedString processContent(const text::AttributedString& content,
                                                const foundation::Value& message);

  const foundation::Value& message() const { return message_; }
  const std::shared_ptr<ui::View>& bodyView() const { return bodyView_; }
  const std::shared_ptr<CVNAvatarView>& avatarView() const { return avatarView_; }
  const std::shared_ptr<ui::View>& innerView() const { return innerView_; }
  const std::shared_ptr<ui::View>& headView() const { return headView_; }
  const std::shared_ptr<CVNLabel>& usernameLabel() const { return usernameLabel_; }
  // Made (and put between name and time) on first use.
  const std::shared_ptr<CVNLabel>& botLabel();
  const std::shared_ptr<CVNLabel>& timestampLabel() const { return timestampLabel_; }
  const std::shared_ptr<ui::View>& contentBackground() const { return contentBackground_; }
  const std::shared_ptr<ui::View>& contentBorder() const { return contentBorder_; }
  // Made on first use.
  const std::shared_ptr<ui::RichLabel>& contentLabel();
  const std::vector<std::shared_ptr<ui::View>>& accessoryViews() const { return accessoryViews_; }

 protected:
  void configureSubviews() override;
  // A name cut short with "…" draws narrower than the width flexbox gave
  // it: the label ends at its text and the BOT tag and time move up to it.
  void didApplyLayout() const override;

  std::vector<std::shared_ptr<ui::View>> accessoryViews_;

 private:
  foundation::Value message_;
  std::shared_ptr<ui::View> bodyView_;
  std::shared_ptr<CVNAvatarView> avatarView_;
  std::shared_ptr<ui::View> innerView_;
  std::shared_ptr<ui::View> headView_;
  std::shared_ptr<CVNLabel> usernameLabel_;
  std::shared_ptr<CVNLabel> botLabel_;
  std::shared_ptr<CVNLabel> timestampLabel_;
  std::shared_ptr<ui::View> contentColumn_;
  std::shared_ptr<ui::View> contentBackground_;
  std::shared_ptr<ui::View> contentBorder_;
  std::shared_ptr<ui::RichLabel> contentLabel_;
};

// A message row of the list: the base plus the send-state look, the edited
// suffix, accessory views (invites, gift codes, attachments, embeds, an
// activity invite, reactions), the mention or editing highlight, jump mode
// (the whole cell one tap target, the jump line and a divider), and the tap
// and long-press notifications {"messageId", "channelId"} (null where the
// message lacks the key). Main thread.
class CVNMessageTableViewCell : public CVNBaseMessageTableViewCell {
 public:
  std::string className() const override { return "CVNMessageTableViewCell"; }

  static constexpr double kLongPressSeconds = 0.8;
  static constexpr double kJumpHoldSeconds = 1.0;
  static constexpr double kJumpFadeSeconds = 0.5;

  void setMessage(const foundation::Value& message, const foundation::Value& context) override;
  text::AttributedString processContent(const text::AttributedString& content,
                                        const foundation::Value& message) override;

  // The content view's background becomes `color`, and fades to clear later.
  void highlightJumpWithColor(graphics::Color color);
  void handleTap(ui::GestureRecognizer& recognizer);
  // Posts on every action call: at recognition, per movement and at release.
  void handleLongPress(ui::GestureRecognizer& recognizer);

  const std::shared_ptr<ui::GestureRecognizer>& tapGestureRecognizer() const { return tapGestureRecognizer_; }
  const std::shared_ptr<ui::GestureRecognizer>& longPressGestureRecognizer() const { return longPress_; }

 protected:
  void configureSubviews() override;

 private:
  void post(std::string_view name);

  std::shared_ptr<ui::GestureRecognizer> tapGestureRecognizer_;
  std::shared_ptr<ui::GestureRecognizer> longPress_;
};

}  // namespace cvn
