#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/invites/base_invite_embed_view.h"

namespace cvn {

inline constexpr std::string_view kDidTapGiftCodeEmbedNotification = "didTapGiftCodeEmbed";
inline constexpr std::string_view kDidTapGiftCodeAcceptNotification = "didTapGiftCodeAccept";

// A gift code: the common card; a tap on it posts "didTapGiftCodeEmbed", on
// its accept button (after the pulse) "didTapGiftCodeAccept", both
// {"giftCode"} (null when the model has none). Main thread.
class CVNGiftCodeEmbedView : public CVNBaseInviteEmbedView {
 public:
  std::string className() const override { return "CVNGiftCodeEmbedView"; }

  static std::shared_ptr<CVNGiftCodeEmbedView> initWithGiftCode(const foundation::Value& giftCode, bool dark);

  void handleSingleTap(ui::GestureRecognizer& recognizer) override;
  void handleAcceptLabelTap(ui::GestureRecognizer& recognizer) override;

 private:
  void post(std::string_view name);
};

}  // namespace cvn
