#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"

namespace cvn {

// The display values of an invitation card (server invite, gift code), read
// once from the script's flat dictionary; the dictionary is never written.
// One member per key, named like it. A value of the wrong kind reads as
// absent: colours through the colour converter (numbers), numbers through
// the number converter, flags as booleans or numbers (else NO), texts as a
// string or a message-content node array, URLs and codes as strings.
class CVNBaseInviteModel {
 public:
  static std::shared_ptr<CVNBaseInviteModel> initWithModel(const foundation::Value& model);

  static constexpr double kDefaultThumbnailCornerRadius = 15;
  static constexpr double kDefaultSplashOpacity = 0.97;

  // Both resolving colours are set (one alone is not enough).
  bool inResolvingState() const;
  // "thumbnailUrl" or "thumbnailText".
  bool hasThumbnail() const;
  // "splashUrl" and "backgroundColor".
  bool hasSplash() const;

  foundation::Value model;

  std::optional<graphics::Color> borderColor;
  std::optional<graphics::Color> backgroundColor;
  std::optional<foundation::Value> headerText;
  std::optional<graphics::Color> headerColor;
  std::optional<graphics::Color> resolvingGradientEnd;
  std::optional<graphics::Color> resolvingGradientStart;
  std::optional<std::string> thumbnailUrl;
  std::optional<std::string> thumbnailText;
  double thumbnailCornerRadius = kDefaultThumbnailCornerRadius;
  std::optional<foundation::Value> titleText;
  std::optional<graphics::Color> titleColor;
  std::optional<graphics::Color> thumbnailBackgroundColor;
  std::optional<foundation::Value> subtitle;
  std::optional<graphics::Color> subtitleColor;
  std::optional<foundation::Value> bodyText;
  std::optional<graphics::Color> bodyTextColor;
  std::optional<graphics::Color> acceptLabelBackgroundColor;
  std::optional<graphics::Color> acceptLabelBorderColor;
  std::optional<graphics::Color> acceptLabelColor;
  std::optional<foundation::Value> acceptLabelText;
  bool canBeAccepted = false;
  bool embedCanBeTapped = false;
  std::optional<std::string> splashUrl;
  bool splashHasRadialGradient = false;
  double splashOpacity = kDefaultSplashOpacity;
  std::optional<std::string> giftCode;
  std::optional<foundation::Value> onlineText;
  std::optional<foundation::Value> memberText;
  std::optional<std::string> channelIcon;
  std::optional<foundation::Value> channelName;

 private:
  void configure();
};

// A text the card's labels can show: a string or a node array, else none.
std::optional<foundation::Value> InviteText(const foundation::Value& value);

}  // namespace cvn
