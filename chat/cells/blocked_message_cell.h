#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat/cells/separator_cell.h"
#include "chat/cells/table_view_cell.h"
#include "platform/foundation/value.h"
#include "platform/ui/long_press_recognizer.h"

namespace cvn {

// The long press on a revealed message of a blocked group: it carries the
// message's identifiers (absent ones post as null).
class CVNBlockedMessageLongPressGestureRecognizer : public ui::LongPressRecognizer {
 public:
  using ui::LongPressRecognizer::LongPressRecognizer;
  std::string className() const override { return "CVNBlockedMessageLongPressGestureRecognizer"; }

  std::optional<std::string> messageId;
  std::optional<std::string> channelId;
};

// A run of messages from blocked users folded into one bordered box with a
// pill button; a revealed row also shows the messages, each drawn by the
// message or system-message cell it would have on its own. Only their
// content views join the box, but the box keeps the cells themselves until
// the next reuse: nothing else holds them. Their own recognizers are off;
// a revealed ordinary message gets the box's long press instead. Main
// thread.
class CVNBlockedMessageTableViewCell : public CVNTableViewCell {
 public:
  std::string className() const override { return "CVNBlockedMessageTableViewCell"; }

  static constexpr double kBodyMarginTop = 12;
  static constexpr double kBodyMarginSide = 9;
  static constexpr double kButtonHeight = 26;
  static constexpr double kMessagesMarginBottom = 5;
  static constexpr double kLongPressSeconds = 0.8;

  // Configures the box from the row ("revealed", "button", "text", "color",
  // "borderColor", "backgroundColor", "content"); removes nothing: the
  // table reuses cells through prepareForReuse.
  void setModel(const foundation::Value& row);
  // Empties the column of revealed messages.
  void prepareForReuse() override;
  // Posts "didTapSeparator" with the button's action.
  void handleButtonPress(const CVNSeparatorButton& button);
  // Posts "didLongPressMessage" {messageId, channelId} on every action
  // call of a CVNBlockedMessageLongPressGestureRecognizer.
  void handleLongPress(ui::GestureRecognizer& recognizer);

  const std::shared_ptr<ui::View>& body() const { return body_; }
  const std::shared_ptr<CVNSeparatorButton>& button() const { return button_; }
  const std::shared_ptr<ui::View>& messages() const { return messages_; }
  // The cells of the revealed messages, in the column's order.
  const std::vector<std::shared_ptr<CVNTableViewCell>>& inlineCells() const { return inlineCells_; }

 protected:
  void configureSubviews() override;

 private:
  void addInlineMessage(const foundation::Value& element);

  std::shared_ptr<ui::View> body_;
  std::shared_ptr<CVNSeparatorButton> button_;
  std::shared_ptr<ui::View> messages_;
  std::vector<std::shared_ptr<CVNTableViewCell>> inlineCells_;
};

}  // namespace cvn
