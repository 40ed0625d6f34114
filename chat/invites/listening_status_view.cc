/*
 * Listen-along invite body, plus the notification that all of its taps share.
 * initWithActivityInvite stores the message id before configure, so the tap handlers, added as
 * weak-pointer closures, can read it later. configure lays out an optional cover, a truncated
 * track line and an artists line. Artist taps post through per-name text highlights whose payloads
 * TapObject builds, not through a handler here.
 */
#include "chat/invites/listening_status_view.h"

#include "app/theme/fonts.h"
#include "chat/content/text_highlight.h"
#include "chat/images/image_view.h"
#include "chat/invites/base_invite_model.h"
#include "chat/views/label.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/image_view.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/rich_label.h"
#include "platform/ui/tap_recognizer.h"

namespace cvn {

namespace {

// A shared payload builder: the message id key is always set (null when missing), while "index" is
// added only when given, as for artist taps.
foundation::Value TapObject(std::string_view resourceType, const std::optional<std::string>& messageId,
                            std::optional<uint64_t> index) {
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("resourceType", foundation::Value(resourceType));
  object->set("messageId", messageId ? foundation::Value(*messageId) : foundation::Value());
  if (index) object->set("index", foundation::Value(*index));
  return foundation::Value(object);
}

}  // namespace

void PostDidTapSpotifyResource(std::string_view resourceType, const std::optional<std::string>& messageId,
                               std::optional<uint64_t> index) {
  UI_CHECK_MAIN_THREAD();
  foundation::NotificationCenter::Default().post(kDidTapSpotifyResourceNotification,
                                                 TapObject(resourceType, messageId, index));
}

std::shared_ptr<CVNListeningStatusView> CVNListeningStatusView::initWithActivityInvite(
    const foundation::Value& invite, std::optional<std::string> messageId, graphics::Color textColor) {
  auto view = ui::Make<CVNListeningStatusView>();
  view->messageId_ = std::move(messageId);
  // Passes the stored member rather than the argument, which is moved-from after the line above.
  view->configure(invite, view->messageId_, textColor);
  return view;
}

void CVNListeningStatusView::configure(const foundation::Value& invite, const std::optional<std::string>& messageId,
                                       graphics::Color textColor) {
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setAlignItems(flex::Align::kStretch);
    layout.setHeight(kHeight);
  });
  // The recognizers capture a weak pointer, so recognizers on the view's own subviews do not keep
  // it alive; a tap after the view is gone does nothing.
  std::weak_ptr<CVNListeningStatusView> weak = std::static_pointer_cast<CVNListeningStatusView>(shared());

  // A live listen-along names its cover by URL string; another shape is no
  // cover.
  if (std::optional<std::string> coverUrl = invite["coverImage"].toString()) {
    auto cover = ui::Make<ui::ImageView>();
    cover->configureLayout([](ui::FlexLayout& layout) {
      // A square sized by the row's stretched height of 42, so the cover is 42 × 42.
      layout.setAspectRatio(1);
      layout.setMargin(flex::Edge::kRight, 12);
    });
    cvn_setImageFromURL(*cover, URLWithString(*coverUrl), nullptr);
    cover->layer().setCornerRadius(5);
    cover->setClipsToBounds(true);
    cover->addGestureRecognizer(ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
      if (auto self = weak.lock()) self->handleTapAlbum(recognizer);
    }));
    cover->setUserInteractionEnabled(true);
    addSubview(cover);
  }

  auto column = ui::Make<ui::View>();
  column->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexShrink(1);
    layout.setFlexGrow(1);
    // Space-between pins the track line to the top and the artists line to the bottom of the
    // 42-high column.
    layout.setJustifyContent(flex::Justify::kSpaceBetween);
  });

  auto track = CVNLabel::newWithFont(primaryFontOfSize(16), textColor, 1);
  track->setLineBreakMode(text::LineBreakMode::kTruncateTail);
  track->configureLayout([](ui::FlexLayout&) {});
  // A name of another kind leaves the label empty, but the track stays tappable.
  if (std::optional<foundation::Value> name = InviteText(invite["name"])) track->setText(*name);
  track->setUserInteractionEnabled(true);
  track->addGestureRecognizer(ui::Make<ui::TapRecognizer>([weak](ui::GestureRecognizer& recognizer) {
    if (auto self = weak.lock()) self->handleTapTrack(recognizer);
  }));
  column->addSubview(track);

  auto artists = ui::Make<ui::RichLabel>();
  artists->setNumberOfLines(1);
  artists->configureLayout([](ui::FlexLayout&) {});
  artists->setAttributedText(artistsText(invite["subtext"], messageId, textColor));
  column->addSubview(artists);

  addSubview(column);
}

text::AttributedString CVNListeningStatusView::artistsText(const foundation::Value& subtext,
                                                           const std::optional<std::string>& messageId,
                                                           graphics::Color textColor) {
  text::AttributedString result;
  const std::string* names = subtext.string();
  // A non-string subtext gives an empty line with no highlights.
  if (!names) return result;
  const graphics::Font font = primaryFontOfSize(16);
  std::string_view rest = *names;
  // Each pass emits one name, and the loop ends on the segment with no semicolon. "A;B" yields
  // indexes 0 and 1, and "A;" yields an empty last name that still gets index 1.
  for (uint64_t index = 0;; ++index) {
    const size_t semicolon = rest.find(';');
    text::Attributes attributes;
    attributes.foregroundColor = textColor;
    attributes.font = font;
    auto highlight = CVNTextHighlight::highlightWithNotificationName(
        std::string(kDidTapSpotifyResourceNotification), TapObject("artist", messageId, index));
    // No touch colour: the artists line does not light up when pressed.
    highlight->touchBackground.reset();
    attributes.highlight = std::move(highlight);
    // substr with npos takes the rest of the string.
    result.append(rest.substr(0, semicolon), attributes);
    if (semicolon == std::string_view::npos) break;
    // The comma belongs to the name before it.
    result.append(",", attributes);
    rest.remove_prefix(semicolon + 1);
  }
  return result;
}

// Track and album taps post without an index, unlike artist taps.
void CVNListeningStatusView::handleTapTrack(ui::GestureRecognizer&) { PostDidTapSpotifyResource("track", messageId_); }

void CVNListeningStatusView::handleTapAlbum(ui::GestureRecognizer&) { PostDidTapSpotifyResource("album", messageId_); }

}  // namespace cvn
