/*
 * Renders an event message as an icon and one rich text label in a row. iconNameForMessage picks
 * the picture from "type" and, for calls, "missed". setMessage copies the message's attributed
 * "content". It then appends a tappable channel link when "action" is a dictionary, and then the
 * timestamp. Each appended part is preceded by a space and has its own font and colour. The label
 * is created during configureSubviews, after the icon, so it sits to the icon's right.
 */
#include "chat/cells/system_message_cell.h"

#include "app/theme/fonts.h"
#include "chat/cells/message_cell.h"
#include "chat/content/text_highlight.h"
#include "platform/image/assets.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

// GCC 12 reports the string concatenations here as overlapping copies of
// impossible sizes (-Wrestrict, a known false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace cvn {

using foundation::Value;

void CVNSystemMessageTableViewCell::configureSubviews() {
  contentView().configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setPadding(flex::Edge::kTop, 12);
    layout.setPadding(flex::Edge::kLeft, 9);
    layout.setPadding(flex::Edge::kRight, 14);
  });
  iconView_ = ui::Make<ui::ImageView>();
  iconView_->setFrame({0, 0, 18, 18});
  iconView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(18);
    layout.setHeight(18);
    layout.setMargin(flex::Edge::kTop, 1);
    layout.setMargin(flex::Edge::kRight, 4);
  });
  contentView().addSubview(iconView_);
  // Creates the label now, so it is added after the icon and follows it in the row.
  messageLabel();
}

const std::shared_ptr<ui::RichLabel>& CVNSystemMessageTableViewCell::messageLabel() {
  if (!messageLabel_) {
    messageLabel_ = NewMessageTextLabel();
    messageLabel_->configureLayout([](ui::FlexLayout& layout) {
      layout.setFlexGrow(1);
      // The label takes the width left beside the icon and may shrink below its text width, so
      // long text wraps.
      layout.setFlexShrink(1);
    });
    contentView().addSubview(messageLabel_);
  }
  return messageLabel_;
}

std::string_view CVNSystemMessageTableViewCell::iconNameForMessage(const Value& message) {
  // A missing or non-integer "type" counts as 0 and gets the default edit icon.
  switch (message["type"].toUInt64().value_or(0)) {
    case 1:
    case 7:
      return "ic_group_join_18px";
    case 2:
      return "ic_group_leave_18px";
    case 3:
      return message["missed"].toBool() ? "ic_group_call_missed_18px" : "ic_group_call_started_18px";
    case 6:
      return "icon-pinned-message";
    default:
      return "ic_group_edit_18px";
  }
}

void CVNSystemMessageTableViewCell::setMessage(const Value& message) {
  UI_CHECK_MAIN_THREAD();
  iconView_->setImage(image::ImageNamed(iconNameForMessage(message)));

  auto content = message["content"].nativeObjectAs<text::AttributedString>();
  // Works on a copy, so the appended parts never change the message's own string.
  text::AttributedString shown = content ? *content : text::AttributedString();
  const Value& action = message["action"];
  if (action.isDictionary()) {
    text::Attributes link;
    link.foregroundColor = ui::script::ToColor(action["color"]);
    link.font = primaryFontOfSize(15);
    // The tap payload carries only "channelId"; the highlight posts it under "didTapChannel".
    auto object = std::make_shared<foundation::Dictionary>();
    object->set("channelId", action["channelId"]);
    link.highlight = CVNTextHighlight::highlightWithNotificationName(std::string(kDidTapChannelNotification),
                                                                     Value(object));
    // A missing action "content" still appends a single space.
    shown.append(" " + action["content"].toString().value_or(""), link);
  }
  // The time is added only when "timestamp" converts to a string.
  if (auto timestamp = message["timestamp"].toString()) {
    text::Attributes time;
    time.foregroundColor = ui::script::ToColor(message["timestampColor"]);
    time.font = primaryRegularFontOfSize(12);
    shown.append(" " + *timestamp, time);
  }
  messageLabel()->setAttributedText(std::move(shown));
  // Clearing the frame and dirtying the layout makes the next layout measure the new text rather
  // than keep the previous size.
  messageLabel_->setFrame({});
  messageLabel_->flexLayout().markDirty();
}

}  // namespace cvn
