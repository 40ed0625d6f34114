#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"

namespace cvn {

// An activity-feed post as the script sends it: the embed dictionary read
// once into typed fields. Colours go through the script's colour converter,
// the width through its number converter; an absent key, or one of the
// wrong kind, leaves its field empty (the width 0). "seperatorColor" is
// spelt as the script sends it.
class CVNActivityEmbedModel {
 public:
  static std::shared_ptr<CVNActivityEmbedModel> initWithModel(const foundation::Value& model);

  // All four error texts are present.
  bool inErrorState() const;

  foundation::Value model;
  std::optional<std::string> applicationNewsId;
  std::optional<std::string> footerText;
  std::optional<std::string> title;
  std::optional<std::string> bodyText;
  std::optional<std::string> authorThumbnailUrl;
  std::optional<graphics::Color> titleColor;
  std::optional<graphics::Color> backgroundColor;
  std::optional<graphics::Color> bodyColor;
  std::optional<graphics::Color> footerColor;
  std::optional<graphics::Color> seperatorColor;
  std::optional<graphics::Color> embedHeaderColor;
  std::optional<graphics::Color> borderColor;
  std::optional<graphics::Color> resolvingColor;
  std::optional<std::string> errorImageUrl;
  std::optional<std::string> errorTitle;
  std::optional<std::string> errorSubHeaderText;
  std::optional<std::string> errorButtonText;
  std::optional<graphics::Color> errorButtonColor;
  std::optional<graphics::Color> errorButtonTextColor;
  std::optional<graphics::Color> errorTitleColor;
  std::optional<graphics::Color> errorSubHeaderColor;
  double constrainedWidth = 0;
  // A thumbnail dictionary, or null.
  foundation::Value coverImageContext;
  std::optional<std::string> url;
};

}  // namespace cvn
