#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/invites/base_invite_embed_view.h"

namespace cvn {

inline constexpr std::string_view kDidTapInviteEmbedNotification = "didTapInviteEmbed";

// A server invite: the common card, plus the counts row or the channel under
// the title, and a tap (when "embedCanBeTapped") posting "didTapInviteEmbed"
// {"messageId", "index"}; a missing message id posts null. Its accept
// button, when tappable, only pulses. Main thread.
class CVNGuildInviteEmbedView : public CVNBaseInviteEmbedView {
 public:
  std::string className() const override { return "CVNGuildInviteEmbedView"; }

  // `index`: the card's place among the message's invites that are not null.
  static std::shared_ptr<CVNGuildInviteEmbedView> initWithInvite(const foundation::Value& invite, bool dark,
                                                                 std::optional<std::string> messageId,
                                                                 uint64_t index);

  void handleSingleTap(ui::GestureRecognizer& recognizer) override;
  // A non-empty "subtitle": the base label. The empty string: a row of the
  // online and member counts with their dots, or else the channel's icon and
  // name (none of them: an empty row).
  std::shared_ptr<ui::View> subtitle() override;
  // A 5 × 5 dot: green when online; members in primary 500 on dark cards,
  // primary 300 on light ones.
  std::shared_ptr<ui::View> onlineCircleWithOnline(bool online);

  const std::optional<std::string>& messageId() const { return messageId_; }
  uint64_t index() const { return index_; }

  static constexpr double kDotSide = 5;

 private:
  std::optional<std::string> messageId_;
  uint64_t index_ = 0;
};

// One card per entry of a message's "invite" array that is not null, each
// with its place among those (from 0). Anything but an array: none.
std::vector<std::shared_ptr<CVNGuildInviteEmbedView>> MakeGuildInviteEmbeds(
    const foundation::Value& invites, bool dark, const std::optional<std::string>& messageId);

}  // namespace cvn
