#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/view.h"

namespace cvn {

inline constexpr std::string_view kDidTapReactionNotification = "didTapReaction";

// One reaction pill under a message: the emoji (a custom emoji picture, or
// the standard emoji's name as text) and the count, tinted by the theme and
// by "me"; or the add pill with the reaction icon. A tap posts
// "didTapReaction" {"reaction": the reaction as sent (null for the add
// pill), "messageId": the context's "id"}; without an "id" there is no
// message to react to, so nothing is posted. The reaction is kept, never
// written into. Main thread.
class CVNReactionView : public ui::View {
 public:
  std::string className() const override { return "CVNReactionView"; }

  static constexpr double kEmojiSide = 16;
  static constexpr double kLineHeight = 20;
  static constexpr double kCornerRadius = 3;

  // `context`: {"id", "dark"}.
  static std::shared_ptr<CVNReactionView> initWithReaction(const foundation::Value& reaction,
                                                           const foundation::Value& context);
  static std::shared_ptr<CVNReactionView> initWithNewReaction(const foundation::Value& context);

  // Background and text colours of a pill that is not "me" (the add pill's
  // background too).
  static graphics::Color themeBackgroundColor(bool dark);
  static graphics::Color themeTextColor(bool dark);
  static graphics::Color meBackgroundColor();
  static graphics::Color meTextColor();

  // What both pills share: the message id, the tap, the layout, the
  // theme's background and the rounded corners.
  void commonConfigure(const foundation::Value& context);
  void handleTap(ui::GestureRecognizer& recognizer);

  // Null for the add pill.
  const foundation::Value& reaction() const { return reaction_; }
  const std::optional<std::string>& messageId() const { return messageId_; }

 private:
  void configure(const foundation::Value& reaction, const foundation::Value& context);
  void configureNew(const foundation::Value& context);

  foundation::Value reaction_;
  std::optional<std::string> messageId_;
};

}  // namespace cvn
