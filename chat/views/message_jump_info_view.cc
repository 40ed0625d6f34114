/*
 * Builds the jump-mode header row: an optional channel label followed by an optional server label,
 * both aligned to the row's bottom edge. Each name that is absent is simply skipped. The dark flag
 * picks white text in place of the theme's grey colours.
 */
#include "chat/views/message_jump_info_view.h"

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/views/label.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {

std::shared_ptr<CVNMessageJumpInfoView> CVNMessageJumpInfoView::initWithChannelName(
    const std::optional<std::string>& channelName, const std::optional<std::string>& guildName, bool dark) {
  auto view = ui::Make<CVNMessageJumpInfoView>();
  view->configureWithChannelName(channelName, guildName, dark);
  return view;
}

void CVNMessageJumpInfoView::configureWithChannelName(const std::optional<std::string>& channelName,
                                                      const std::optional<std::string>& guildName, bool dark) {
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    // Bottom alignment lines up the 15-point channel name and the 11-point server name along a
    // common lower edge.
    layout.setAlignItems(flex::Align::kFlexEnd);
  });
  if (channelName) {
    auto label = CVNLabel::newWithFont(primaryFontOfSize(15), dark ? graphics::Color::White() : primary500Color());
    label->setText(foundation::Value(*channelName));
    label->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kRight, 4); });
    addSubview(label);
  }
  if (guildName) {
    auto label = CVNLabel::newWithFont(primaryBoldFontOfSize(11),
                                       dark ? graphics::Color::White().withAlpha(0.3f) : primary300Color());
    label->setText(foundation::Value(*guildName));
    // The 1-point bottom margin lifts the smaller bold text slightly against the larger channel
    // name.
    label->configureLayout([](ui::FlexLayout& layout) { layout.setMargin(flex::Edge::kBottom, 1); });
    addSubview(label);
  }
}

}  // namespace cvn
