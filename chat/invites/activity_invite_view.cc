/*
 * Builds an invite card from a script dictionary by stacking four children in a padded flex
 * column: a background, a header label, a body and a bottom row. kindOfInvite is the one switch.
 * It picks the body (listening status or party-status text), the key the name label reads, and
 * which cover, if any, the background shows. Only a party card keeps its cover view; that picture
 * comes through loadCover, which has processImage run off main and the result applied on main.
 */
#include "chat/invites/activity_invite_view.h"

#include <algorithm>

#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "chat/images/image_view.h"
#include "chat/invites/base_invite_model.h"
#include "chat/invites/ci_image_gradient.h"
#include "chat/invites/listening_status_view.h"
#include "chat/views/avatar_view.h"
#include "chat/views/label.h"
#include "chat/views/view.h"
#include "platform/image/operations.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

// GCC 12 reports the string concatenations here as overlapping copies of
// impossible sizes (-Wrestrict, a known false positive of its inlining).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace cvn {
namespace {

// The 28-point circle minus 3 points of ring padding on each side leaves 28 − 2 × 3 = 22 points,
// exactly kAvatarSide, for the avatar inside.
constexpr double kCircleSide = 28;
constexpr double kAvatarSide = 22;
// A negative left margin: every circle and the bubble, the first included, slides 9 points under
// its left neighbour, so centres step by 28 − 9 = 19 points.
constexpr double kCircleOverlap = -9;
constexpr double kRingWidth = 3;
// The cover fade: the card colour up to a tenth of the width, then the
// picture showing through up to 60 % at the right edge.
constexpr double kFadeStart = 0.1;
constexpr double kFadeEnd = 1.0;
// The card colour's alpha at the fade's right end, which is what lets the picture show through
// there.
constexpr float kFadeEndAlpha = 0.4f;

// Anything the converter cannot read as a boolean, an absent key included, counts as false.
bool Flag(const foundation::Value& value) { return ui::script::ToBoolean(value).value_or(false); }

// A filled circle (or pill) ringed in the card colour, as the avatars and
// the count bubble are drawn.
void Ring(ui::View& view, bool dark) {
  view.setBackgroundColor(CVNActivityInviteView::circleColor(dark));
  // Half the 28-point side fully rounds a square circle; on the wider bubble the same radius gives
  // a pill.
  view.layer().setCornerRadius(kCircleSide / 2);
  view.layer().setBorderWidth(kRingWidth);
  // The ring is drawn in the card colour, so where circles overlap they are parted by a band of
  // the card's colour.
  view.layer().setBorderColor(CVNActivityInviteView::backgroundColor(dark));
}

// Leaves the label's text untouched when InviteText yields nothing, and returns the same label so
// each builder can end with it.
std::shared_ptr<CVNLabel> TextLabel(const std::shared_ptr<CVNLabel>& label, const foundation::Value& text) {
  if (std::optional<foundation::Value> value = InviteText(text)) label->setText(*value);
  return label;
}

}  // namespace

CVNActivityInviteView::Kind CVNActivityInviteView::kindOfInvite(const foundation::Value& invite) {
  // A missing or false isListening makes a party card whatever expired says; {isListening: true,
  // expired: true} is an ended listen-along, and {isListening: true} alone is a live one.
  if (!Flag(invite["isListening"])) return Kind::kParty;
  return Flag(invite["expired"]) ? Kind::kEndedListening : Kind::kLiveListening;
}

std::shared_ptr<CVNActivityInviteView> CVNActivityInviteView::initWithActivityInvite(
    const foundation::Value& invite, std::optional<std::string> messageId, bool dark) {
  auto view = ui::Make<CVNActivityInviteView>();
  // Configured right after creation, so the caller receives a fully built card.
  view->configure(invite, messageId, dark);
  return view;
}

graphics::Color CVNActivityInviteView::backgroundColor(bool dark) {
  return argbColor(dark ? 0xff313339 : 0xfffafafa);
}

graphics::Color CVNActivityInviteView::textColor(bool dark) {
  return dark ? graphics::Color::White() : primaryColor();
}

graphics::Color CVNActivityInviteView::borderColor(bool dark) {
  return dark ? primary630Color().withAlpha(0.9f) : primary200Color().withAlpha(0.3f);
}

graphics::Color CVNActivityInviteView::circleColor(bool dark) { return dark ? primary500Color() : primary200Color(); }

void CVNActivityInviteView::configure(const foundation::Value& invite, const std::optional<std::string>& messageId,
                                      bool dark) {
  UI_CHECK_MAIN_THREAD();
  configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setMinHeight(120);
    layout.setPadding(flex::Edge::kAll, 16);
  });
  // Added first so that every later subview draws above the background, which carries the card
  // colour, the border and the cover.
  addSubview(backgroundViewWithInvite(invite, dark));
  addSubview(headerLabelWithInvite(invite));
  addSubview(bodyWithInvite(invite, messageId, dark));
  addSubview(bottomRowWithInvite(invite, dark));
}

std::shared_ptr<ui::View> CVNActivityInviteView::headerLabelWithInvite(const foundation::Value& invite) {
  UI_CHECK_MAIN_THREAD();
  auto label = CVNLabel::newWithFont(primaryBoldFontOfSize(12), primary400Color());
  label->configureLayout([](ui::FlexLayout&) {});
  return TextLabel(label, invite["headerText"]);
}

std::shared_ptr<ui::View> CVNActivityInviteView::bodyWithInvite(const foundation::Value& invite,
                                                                const std::optional<std::string>& messageId,
                                                                bool dark) {
  UI_CHECK_MAIN_THREAD();
  // Only a live listen-along gets the listening-status view; ended listens and parties fall
  // through to plain party-status text.
  if (kindOfInvite(invite) == Kind::kLiveListening) {
    auto body = CVNListeningStatusView::initWithActivityInvite(invite, messageId, textColor(dark));
    body->configureLayout([](ui::FlexLayout& layout) {
      layout.setMargin(flex::Edge::kTop, 8);
      layout.setMargin(flex::Edge::kBottom, 16);
    });
    return body;
  }
  auto label = CVNLabel::newWithFont(primaryFontOfSize(16), textColor(dark));
  label->configureLayout([](ui::FlexLayout& layout) {
    layout.setMargin(flex::Edge::kTop, 4);
    layout.setMargin(flex::Edge::kBottom, 32);
  });
  return TextLabel(label, invite["partyStatus"]);
}

std::shared_ptr<ui::View> CVNActivityInviteView::bottomRowWithInvite(const foundation::Value& invite, bool dark) {
  UI_CHECK_MAIN_THREAD();
  auto row = ui::Make<ui::View>();
  row->configureLayout([](ui::FlexLayout& layout) { layout.setFlexDirection(flex::FlexDirection::kRow); });
  // A null avatarsToRender makes the builder return null, and the row then starts with the spacer.
  if (auto avatars = avatarRowWithInvite(invite, dark)) row->addSubview(avatars);
  auto spacer = ui::Make<ui::View>();
  // The growing spacer pushes the name label to the right edge, and its 10-point minimum keeps the
  // label off the avatars.
  spacer->configureLayout([](ui::FlexLayout& layout) {
    layout.setMinWidth(10);
    layout.setFlexGrow(1);
  });
  row->addSubview(spacer);
  row->addSubview(nameLabelWithInvite(invite, dark));
  return row;
}

std::shared_ptr<ui::View> CVNActivityInviteView::avatarRowWithInvite(const foundation::Value& invite, bool dark) {
  UI_CHECK_MAIN_THREAD();
  const foundation::Dictionary* dictionary = invite.dictionary();
  const foundation::Value* avatars = dictionary ? dictionary->find("avatarsToRender") : nullptr;
  // Only an explicit null returns null; a missing key or a non-dictionary invite still builds the
  // row, with no circles but perhaps a bubble.
  if (avatars && avatars->isNull()) return nullptr;

  auto row = ui::Make<ui::View>();
  row->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexDirection(flex::FlexDirection::kRow);
    layout.setMargin(flex::Edge::kLeft, 6);
    layout.setMargin(flex::Edge::kTop, -3);
    layout.setMargin(flex::Edge::kBottom, -3);
  });
  // Absent (or not a list): no circles.
  const foundation::Array* elements = avatars ? avatars->array() : nullptr;
  // count is 0 when the value is not an array, so the bubble then compares maxPartySize against
  // zero members.
  const int64_t count = elements ? static_cast<int64_t>(elements->size()) : 0;
  if (elements) {
    for (const foundation::Value& element : *elements) {
      auto circle = ui::Make<ui::View>();
      circle->configureLayout([](ui::FlexLayout& layout) {
        layout.setWidth(kCircleSide);
        layout.setHeight(kCircleSide);
        layout.setPadding(flex::Edge::kAll, kRingWidth);
        layout.setMargin(flex::Edge::kLeft, kCircleOverlap);
      });
      Ring(*circle, dark);
      // A member without an avatar (null, or no URL string) keeps an empty
      // circle.
      if (std::optional<std::string> url = element.toString()) {
        auto avatar = CVNAvatarView::initWithSize({kAvatarSide, kAvatarSide});
        avatar->configureLayout([](ui::FlexLayout& layout) {
          layout.setWidth(kAvatarSide);
          layout.setHeight(kAvatarSide);
        });
        avatar->setURLString(*url);
        circle->addSubview(avatar);
      }
      row->addSubview(circle);
    }
  }

  // A missing or non-integer maxPartySize reads as 0; because count is never negative, no bubble
  // appears then.
  const int64_t maxPartySize = invite["maxPartySize"].toInt32().value_or(0);
  if (count < maxPartySize) {
    auto bubble = ui::Make<ui::View>();
    bubble->configureLayout([](ui::FlexLayout& layout) {
      layout.setJustifyContent(flex::Justify::kCenter);
      layout.setHeight(kCircleSide);
      layout.setMargin(flex::Edge::kLeft, kCircleOverlap);
    });
    Ring(*bubble, dark);
    auto label = CVNLabel::newWithFont(primaryBoldFontOfSize(12), graphics::Color::White());
    label->configureLayout([](ui::FlexLayout& layout) {
      layout.setMargin(flex::Edge::kLeft, 8);
      layout.setMargin(flex::Edge::kRight, 8);
    });
    // Worked numbers: 2 avatars with maxPartySize 5 show +3; no avatars with maxPartySize 250 are
    // capped at +99; 5 of 5 shows no bubble because the test above fails.
    const int64_t free = std::min<int64_t>(maxPartySize - count, kMaxBubbleCount);
    label->setText(foundation::Value("+" + std::to_string(free)));
    bubble->addSubview(label);
    row->addSubview(bubble);
  }
  return row;
}

std::shared_ptr<ui::View> CVNActivityInviteView::nameLabelWithInvite(const foundation::Value& invite, bool dark) {
  UI_CHECK_MAIN_THREAD();
  auto label = CVNLabel::newWithFont(primaryBoldFontOfSize(14), textColor(dark), 0, text::TextAlignment::kRight);
  label->configureLayout([](ui::FlexLayout&) {});
  // A live listen-along puts partyStatus on the right, because its body holds the listening view
  // instead; the other kinds show name.
  const bool live = kindOfInvite(invite) == Kind::kLiveListening;
  return TextLabel(label, invite[live ? "partyStatus" : "name"]);
}

std::shared_ptr<ui::View> CVNActivityInviteView::backgroundViewWithInvite(const foundation::Value& invite,
                                                                          bool dark) {
  UI_CHECK_MAIN_THREAD();
  auto background = ui::Make<ui::View>();
  background->configureLayout([](ui::FlexLayout& layout) {
    fillParent(layout);
    layout.setAlignItems(flex::Align::kFlexEnd);
  });
  background->setBackgroundColor(backgroundColor(dark));
  background->layer().setCornerRadius(5);
  background->setClipsToBounds(true);
  background->layer().setBorderWidth(1);
  background->layer().setBorderColor(borderColor(dark));

  // Read once here; the two kinds that have a cover interpret it differently below.
  const foundation::Value& cover = invite["coverImage"];
  switch (kindOfInvite(invite)) {
    case Kind::kLiveListening:
      break;
    case Kind::kEndedListening: {
      auto imageView = ui::Make<ui::ImageView>();
      imageView->configureLayout([](ui::FlexLayout& layout) {
        layout.setAspectRatio(1);
        layout.setFlexGrow(1);
        layout.setMargin(flex::Edge::kAll, 16);
      });
      // An ended listen-along names its cover as {"uri": URL}; a bare
      // string (or anything else) is no cover.
      std::optional<std::string> url = cover.isDictionary() ? cover["uri"].toString() : std::nullopt;
      // Shown as loaded, with no processing callback. The card does not keep this view, which is
      // square and inset 16 points from the card edges.
      cvn_setImageFromURL(*imageView, url ? URLWithString(*url) : std::nullopt, nullptr);
      background->addSubview(imageView);
      break;
    }
    case Kind::kParty:
      // Stored so that loadCover can find its target; the other kinds leave it null. Grey is
      // chosen from expired, the same flag that marks a listen-along as ended.
      backgroundImageView_ = ui::Make<ui::ImageView>();
      backgroundImageView_->configureLayout([](ui::FlexLayout& layout) {
        layout.setAspectRatio(1);
        layout.setFlexGrow(1);
      });
      background->addSubview(backgroundImageView_);
      // A party names its cover by URL string; a dictionary is no cover.
      loadCover(cover.toString(), dark, Flag(invite["expired"]));
      break;
  }
  return background;
}

void CVNActivityInviteView::loadCover(const std::optional<std::string>& url, bool dark, bool grayscale) {
  UI_CHECK_MAIN_THREAD();
  // Returns at once for live and ended listen-along cards, which keep no cover view.
  if (!backgroundImageView_) return;
  // Passes the card as a shared pointer, together with coverLoads_ and a fresh next() value taken
  // here on main before the download starts. The first lambda processes the picture on the
  // loader's queue; the second puts the result into the stored cover view.
  auto success = CardPictureLoad<CVNActivityInviteView>(
      std::static_pointer_cast<CVNActivityInviteView>(shared()), &CVNActivityInviteView::coverLoads_,
      coverLoads_.next(),
      [dark, grayscale](const CVNActivityInviteView& card, const graphics::Image& image) {
        return card.processImage(image, dark, grayscale);
      },
      [](CVNActivityInviteView& card, graphics::ImagePtr image) { card.backgroundImageView_->setImage(std::move(image)); });
  cvn_setImageFromURL(*backgroundImageView_, url ? URLWithString(*url) : std::nullopt, nullptr, std::move(success),
                      nullptr);
}

graphics::ImagePtr CVNActivityInviteView::processImage(const graphics::Image& image, bool dark, bool grayscale) const {
  // Forced opaque so that the fade's left part fully hides the picture, even if the theme colour
  // carries alpha.
  const graphics::Color card = backgroundColor(dark).withAlpha(1);
  graphics::Image result = grayscale ? image::Desaturate(image) : image;
  // With the animation cleared, only a still frame is faded and shown.
  result.setAnimation(nullptr);
  result = imageWithHorizontalGradientStartPos(std::move(result), kFadeStart, kFadeEnd, card, card.withAlpha(kFadeEndAlpha));
  return std::make_shared<const graphics::Image>(std::move(result));
}

}  // namespace cvn
