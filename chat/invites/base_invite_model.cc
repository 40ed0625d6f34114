/*
 * Builds the card's display model: initWithModel keeps the script dictionary and configure reads
 * each key once into its typed member through the platform converters, falling back to the
 * header's defaults for numbers and to false for flags. The three predicates answer from those
 * members alone, so they reflect the dictionary as it was read at construction.
 */
#include "chat/invites/base_invite_model.h"

#include "platform/ui/script/converters.h"

namespace cvn {

// Only the two shapes a label can show pass; a number, dictionary or null becomes absent, while an
// empty string still counts as present.
std::optional<foundation::Value> InviteText(const foundation::Value& value) {
  if (value.isString() || value.isArray()) return value;
  return std::nullopt;
}

std::shared_ptr<CVNBaseInviteModel> CVNBaseInviteModel::initWithModel(const foundation::Value& model) {
  auto result = std::make_shared<CVNBaseInviteModel>();
  // Stored before configure runs, since configure reads this member rather than the argument.
  result->model = model;
  result->configure();
  return result;
}

void CVNBaseInviteModel::configure() {
  using ui::script::ToBoolean;
  using ui::script::ToColor;
  using ui::script::ToDouble;
  // operator[] reads an absent key (or a model that is no dictionary) as
  // null, which every converter takes as absent.
  const foundation::Value& m = model;
  borderColor = ToColor(m["borderColor"]);
  backgroundColor = ToColor(m["backgroundColor"]);
  headerText = InviteText(m["headerText"]);
  headerColor = ToColor(m["headerColor"]);
  resolvingGradientEnd = ToColor(m["resolvingGradientEnd"]);
  resolvingGradientStart = ToColor(m["resolvingGradientStart"]);
  thumbnailUrl = m["thumbnailUrl"].toString();
  thumbnailText = m["thumbnailText"].toString();
  // A missing or non-numeric radius gives the default 15; an explicit 0 is kept as 0.
  thumbnailCornerRadius = ToDouble(m["thumbnailCornerRadius"]).value_or(kDefaultThumbnailCornerRadius);
  titleText = InviteText(m["titleText"]);
  titleColor = ToColor(m["titleColor"]);
  thumbnailBackgroundColor = ToColor(m["thumbnailBackgroundColor"]);
  subtitle = InviteText(m["subtitle"]);
  subtitleColor = ToColor(m["subtitleColor"]);
  bodyText = InviteText(m["bodyText"]);
  bodyTextColor = ToColor(m["bodyTextColor"]);
  acceptLabelBackgroundColor = ToColor(m["acceptLabelBackgroundColor"]);
  acceptLabelBorderColor = ToColor(m["acceptLabelBorderColor"]);
  acceptLabelColor = ToColor(m["acceptLabelColor"]);
  acceptLabelText = InviteText(m["acceptLabelText"]);
  // A card is neither acceptable nor tappable unless the dictionary says so.
  canBeAccepted = ToBoolean(m["canBeAccepted"]).value_or(false);
  embedCanBeTapped = ToBoolean(m["embedCanBeTapped"]).value_or(false);
  splashUrl = m["splashUrl"].toString();
  splashHasRadialGradient = ToBoolean(m["splashHasRadialGradient"]).value_or(false);
  splashOpacity = ToDouble(m["splashOpacity"]).value_or(kDefaultSplashOpacity);
  giftCode = m["giftCode"].toString();
  onlineText = InviteText(m["onlineText"]);
  memberText = InviteText(m["memberText"]);
  channelIcon = m["channelIcon"].toString();
  channelName = InviteText(m["channelName"]);
}

// With only one end of the gradient set, the card counts as resolved.
bool CVNBaseInviteModel::inResolvingState() const {
  return resolvingGradientEnd.has_value() && resolvingGradientStart.has_value();
}

bool CVNBaseInviteModel::hasThumbnail() const { return thumbnailUrl.has_value() || thumbnailText.has_value(); }

// A splash URL alone is not enough; without "backgroundColor" the card has no splash.
bool CVNBaseInviteModel::hasSplash() const { return splashUrl.has_value() && backgroundColor.has_value(); }

}  // namespace cvn
