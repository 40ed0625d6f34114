#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chat/invites/card_picture_load.h"
#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/view.h"

namespace cvn {

// An activity invite: a header, a body (the party status, or the listening
// status of a live listen-along) and a row of member avatars, a bubble
// counting the free places and a name, over a bordered card whose right
// side shows the cover: faded (grey once expired) for a party, as loaded
// for an ended listen-along, none for a live one. Built once from the
// script's dictionary, which it does not keep. Main thread, except
// processImage.
class CVNActivityInviteView : public ui::View {
 public:
  std::string className() const override { return "CVNActivityInviteView"; }

  enum class Kind { kLiveListening, kEndedListening, kParty };
  // From "isListening" and "expired" (booleans or numbers; else NO).
  static Kind kindOfInvite(const foundation::Value& invite);

  static std::shared_ptr<CVNActivityInviteView> initWithActivityInvite(const foundation::Value& invite,
                                                                      std::optional<std::string> messageId,
                                                                      bool dark);

  std::shared_ptr<ui::View> headerLabelWithInvite(const foundation::Value& invite);
  std::shared_ptr<ui::View> bodyWithInvite(const foundation::Value& invite, const std::optional<std::string>& messageId,
                                           bool dark);
  std::shared_ptr<ui::View> bottomRowWithInvite(const foundation::Value& invite, bool dark);
  // Null when "avatarsToRender" is null. One circle per element (null ones
  // empty), then, when the elements are fewer than "maxPartySize" (signed
  // 32-bit), a bubble "+N" with N = min(max − count, 99).
  std::shared_ptr<ui::View> avatarRowWithInvite(const foundation::Value& invite, bool dark);
  std::shared_ptr<ui::View> nameLabelWithInvite(const foundation::Value& invite, bool dark);
  std::shared_ptr<ui::View> backgroundViewWithInvite(const foundation::Value& invite, bool dark);

  // The theme's card and text colours.
  using ui::View::backgroundColor;
  static graphics::Color backgroundColor(bool dark);
  static graphics::Color textColor(bool dark);
  static graphics::Color borderColor(bool dark);
  static graphics::Color circleColor(bool dark);

  // The cover faded into the card colour from the left: fully the card
  // colour over the left tenth, then up to 60 % of the picture at the right
  // edge; grey first when asked. Pure: runs on the loader's background
  // queue.
  virtual graphics::ImagePtr processImage(const graphics::Image& image, bool dark, bool grayscale) const;

  // Set only for a party card.
  const std::shared_ptr<ui::ImageView>& backgroundImageView() const { return backgroundImageView_; }

  static constexpr int kMaxBubbleCount = 99;

 protected:
  void configure(const foundation::Value& invite, const std::optional<std::string>& messageId, bool dark);
  // Starts (again) the party cover's download; only the latest start's
  // picture is processed and shown.
  void loadCover(const std::optional<std::string>& url, bool dark, bool grayscale);

 private:
  std::shared_ptr<ui::ImageView> backgroundImageView_;
  // Read by the loader's background queue.
  LoadGeneration coverLoads_;
};

}  // namespace cvn
