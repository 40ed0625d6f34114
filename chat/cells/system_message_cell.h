#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/cells/table_view_cell.h"
#include "platform/foundation/value.h"
#include "platform/ui/image_view.h"
#include "platform/ui/rich_label.h"

namespace cvn {

inline constexpr std::string_view kDidTapChannelNotification = "didTapChannel";

// An event message (a member joined, a call, a pin): an icon by the
// message's "type" and its text, then a tappable channel link ("action")
// and the time. Configured completely on every call. Main thread.
class CVNSystemMessageTableViewCell : public CVNTableViewCell {
 public:
  std::string className() const override { return "CVNSystemMessageTableViewCell"; }

  // The picture for a message "type" (and "missed" for calls).
  static std::string_view iconNameForMessage(const foundation::Value& message);

  // A message without "content" shows no text.
  void setMessage(const foundation::Value& message);

  const std::shared_ptr<ui::ImageView>& iconView() const { return iconView_; }
  // Made on first use.
  const std::shared_ptr<ui::RichLabel>& messageLabel();

 protected:
  void configureSubviews() override;

 private:
  std::shared_ptr<ui::ImageView> iconView_;
  std::shared_ptr<ui::RichLabel> messageLabel_;
};

}  // namespace cvn
