#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/cells/table_view_cell.h"
#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"

namespace cvn {

inline constexpr std::string_view kDidTapSeparatorNotification = "didTapSeparator";

// The pill button of a separator row (and of the blocked-messages row).
// Main thread.
class CVNSeparatorButton : public ui::Button {
 public:
  std::string className() const override { return "CVNSeparatorButton"; }

  static std::shared_ptr<CVNSeparatorButton> make() { return ui::Make<CVNSeparatorButton>(); }

  // Styles the button from `dictionary` ("text", "action", and the script
  // colours "borderColor" and "backgroundColor", both optional) with the
  // already converted title `color`, dimmed to half while pressed. Absent
  // colours leave no border and a clear background, also on a reused button.
  void setup(const foundation::Value& dictionary, std::optional<graphics::Color> color);

  // What a tap gives back to the script.
  const foundation::Value& action() const { return action_; }

 private:
  foundation::Value action_;
};

// A divider between groups of messages: a title between two thin lines, or
// a pill button whose action goes back to the script. Main thread.
class CVNSeparatorTableViewCell : public CVNTableViewCell {
 public:
  std::string className() const override { return "CVNSeparatorTableViewCell"; }

  static constexpr float kLineAlpha = 0.2f;

  // Button mode when `button` is a dictionary with at least one key; its
  // "text" and colour come from the row.
  void setText(const std::string& text, const foundation::Value& button, std::optional<graphics::Color> color);
  std::shared_ptr<ui::View> newSeparator();
  // Posts "didTapSeparator" with the button's action.
  void handleButtonPress(const CVNSeparatorButton& button);

  const std::shared_ptr<ui::View>& normalSeparatorContent() const { return normalSeparatorContent_; }
  const std::shared_ptr<ui::View>& separatorLeft() const { return separatorLeft_; }
  const std::shared_ptr<ui::View>& separatorRight() const { return separatorRight_; }
  const std::shared_ptr<ui::Label>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<CVNSeparatorButton>& button() const { return button_; }

 protected:
  void configureSubviews() override;

 private:
  std::shared_ptr<ui::View> normalSeparatorContent_;
  std::shared_ptr<ui::View> separatorLeft_;
  std::shared_ptr<ui::View> separatorRight_;
  std::shared_ptr<ui::Label> titleLabel_;
  std::shared_ptr<CVNSeparatorButton> button_;
};

}  // namespace cvn
