#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/text/attributed_string.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view.h"

namespace cvn {

inline constexpr std::string_view kDidTapSpotifyResourceNotification = "didTapSpotifyResource";

// Posts "didTapSpotifyResource" {"resourceType", "messageId"} (and "index"
// when given); a missing message id posts null. Main thread.
void PostDidTapSpotifyResource(std::string_view resourceType, const std::optional<std::string>& messageId,
                               std::optional<uint64_t> index = std::nullopt);

// The body of a live listen-along invite: the cover, the track name and the
// artists, each tappable ("album", "track", "artist" with its index). Built
// once from the activity invite dictionary. Main thread.
class CVNListeningStatusView : public ui::View {
 public:
  std::string className() const override { return "CVNListeningStatusView"; }

  static std::shared_ptr<CVNListeningStatusView> initWithActivityInvite(const foundation::Value& invite,
                                                                        std::optional<std::string> messageId,
                                                                        graphics::Color textColor);

  // The names of "subtext" (split at every ";") joined by "," with no space,
  // each name (and the comma after it) tapping "artist" with its position.
  static text::AttributedString artistsText(const foundation::Value& subtext,
                                            const std::optional<std::string>& messageId,
                                            graphics::Color textColor);

  void handleTapTrack(ui::GestureRecognizer& recognizer);
  void handleTapAlbum(ui::GestureRecognizer& recognizer);

  const std::optional<std::string>& messageId() const { return messageId_; }

  static constexpr double kHeight = 42;

 private:
  void configure(const foundation::Value& invite, const std::optional<std::string>& messageId,
                 graphics::Color textColor);

  std::optional<std::string> messageId_;
};

}  // namespace cvn
