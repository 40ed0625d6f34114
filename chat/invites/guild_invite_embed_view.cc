/*
 * Server-invite card and the factory that turns a message's invite array into cards. Each card
 * records the message id and its position, so its tap notification can name which invite was hit.
 * When the model's subtitle is the empty string, the subtitle hook replaces the base label with a
 * counts row or a channel row, using onlineCircleWithOnline for the dots.
 */
#include "chat/invites/guild_invite_embed_view.h"

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/image_view.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/layer.h"
#include "platform/ui/main_thread.h"

namespace cvn {

std::shared_ptr<CVNGuildInviteEmbedView> CVNGuildInviteEmbedView::initWithInvite(const foundation::Value& invite,
                                                                                 bool dark,
                                                                                 std::optional<std::string> messageId,
                                                                                 uint64_t index) {
  auto view = ui::Make<CVNGuildInviteEmbedView>();
  // setUp runs on the already-made subclass, so its overridden subtitle hook takes part; the
  // message id and index are stored afterwards.
  view->setUp(invite, dark);
  view->messageId_ = std::move(messageId);
  view->index_ = index;
  return view;
}

std::vector<std::shared_ptr<CVNGuildInviteEmbedView>> MakeGuildInviteEmbeds(
    const foundation::Value& invites, bool dark, const std::optional<std::string>& messageId) {
  std::vector<std::shared_ptr<CVNGuildInviteEmbedView>> cards;
  const foundation::Array* entries = invites.array();
  if (!entries) return cards;
  for (const foundation::Value& entry : *entries) {
    // A null entry takes no place.
    if (entry.isNull()) continue;
    // cards.size() before the push is the index, so null entries leave no gap: [a, null, b] gives
    // a index 0 and b index 1.
    cards.push_back(CVNGuildInviteEmbedView::initWithInvite(entry, dark, messageId, cards.size()));
  }
  return cards;
}

void CVNGuildInviteEmbedView::handleSingleTap(ui::GestureRecognizer& recognizer) {
  CVNBaseInviteEmbedView::handleSingleTap(recognizer);
  // The base hook runs first; a missing message id is posted as null.
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("messageId", messageId_ ? foundation::Value(*messageId_) : foundation::Value());
  object->set("index", foundation::Value(index_));
  foundation::NotificationCenter::Default().post(kDidTapInviteEmbedNotification, foundation::Value(object));
}

std::shared_ptr<ui::View> CVNGuildInviteEmbedView::subtitle() {
  UI_CHECK_MAIN_THREAD();
  const CVNBaseInviteModel& m = *model();
  // Only a string subtitle is tested; a node array gives null here and goes to the base label like
  // any non-empty text.
  const std::string* text = m.subtitle ? m.subtitle->string() : nullptr;
  // Only the empty string asks for the counts row; any other text is shown.
  if (!text || !text->empty()) return CVNBaseInviteEmbedView::subtitle();

  // The counts and the channel name share one colour: the model's subtitle colour, else primary
  // 400.
  const graphics::Color color = m.subtitleColor.value_or(primary400Color());
  auto label = [&color](const foundation::Value& value) {
    auto view = CVNLabel::newWithFont(primarySemiboldFontOfSize(12), color);
    view->configureLayout([](ui::FlexLayout&) {});
    view->setText(value);
    return view;
  };
  // Only the online group gets a right margin (5), separating it from the member group that may
  // follow.
  auto group = [&](bool online, const foundation::Value& value, double marginRight) {
    auto view = ui::Make<ui::View>();
    view->configureLayout([marginRight](ui::FlexLayout& layout) {
      layout.setFlexGrow(0);
      layout.setFlexDirection(flex::FlexDirection::kRow);
      layout.setAlignItems(flex::Align::kCenter);
      if (marginRight > 0) layout.setMargin(flex::Edge::kRight, marginRight);
    });
    view->addSubview(onlineCircleWithOnline(online));
    view->addSubview(label(value));
    return view;
  };

  auto row = ui::Make<ui::View>();
  row->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(0);
    layout.setFlexDirection(flex::FlexDirection::kRow);
    // Wrapping lets the member group drop to a second line when the card is narrow.
    layout.setWrap(flex::Wrap::kWrap);
    layout.setMargin(flex::Edge::kTop, 3);
    layout.setAlignItems(flex::Align::kCenter);
  });
  if (m.onlineText) row->addSubview(group(true, *m.onlineText, 5));
  if (m.memberText) row->addSubview(group(false, *m.memberText, 0));
  // The channel appears only when neither count is present and an icon URL exists; a channel name
  // without an icon shows nothing.
  if (!m.onlineText && !m.memberText && m.channelIcon) {
    auto icon = ui::Make<ui::ImageView>();
    icon->configureLayout([](ui::FlexLayout& layout) {
      layout.setAspectRatio(1);
      layout.setWidth(16);
      layout.setMargin(flex::Edge::kRight, 4);
    });
    cvn_setImageFromURL(*icon, URLWithString(*m.channelIcon), nullptr);
    row->addSubview(icon);
    if (m.channelName) row->addSubview(label(*m.channelName));
  }
  return row;
}

std::shared_ptr<ui::View> CVNGuildInviteEmbedView::onlineCircleWithOnline(bool online) {
  UI_CHECK_MAIN_THREAD();
  auto dot = ui::Make<ui::View>();
  dot->configureLayout([](ui::FlexLayout& layout) {
    layout.setWidth(kDotSide);
    layout.setHeight(kDotSide);
    layout.setMargin(flex::Edge::kRight, 4);
  });
  auto shape = ui::Make<ui::ShapeLayer>();
  // The oval uses the fixed 5 × 5 size, matching the dot's layout width and height rather than
  // reading its laid-out bounds.
  shape->setOvalPath(graphics::Rect{0, 0, kDotSide, kDotSide});
  shape->setFillColor(online ? statusGreenColor() : (dark() ? primary500Color() : primary300Color()));
  dot->layer().addSublayer(shape);
  return dot;
}

}  // namespace cvn
