#pragma once

#include <memory>
#include <string>

#include "chat/images/emoji_view.h"
#include "platform/foundation/value.h"
#include "platform/ui/button.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/label.h"
#include "platform/ui/layer_animation.h"

namespace cvn {

// Posted on the default centre by a tapped emoji cell, with the object
// {"indexPath": {"section", "item"}}.
inline constexpr std::string_view kDidTapEmojiNotification = "didTapEmoji";

// One emoji of the picker: its characters in a label (text mode) or its
// picture in an emoji view (image mode), both inside a 32-point button.
// Main thread.
class CVNEmojiCollectionViewCell : public ui::CollectionViewCell {
 public:
  static constexpr double kSide = 32;

  CVNEmojiCollectionViewCell();
  std::string className() const override { return "CVNEmojiCollectionViewCell"; }

  CVNEmojiView& emojiView() const { return *emojiView_; }
  ui::Label& unicodeEmojiLabel() const { return *unicodeEmojiLabel_; }
  ui::Button& button() const { return *button_; }
  ui::IndexPath indexPath() const { return indexPath_; }
  bool dark() const { return dark_; }
  const ui::BasicAnimation& scaleAnimation() const { return scaleAnimation_; }

  // Text mode whenever the emoji has "useSpriteSheet" (whatever its value),
  // else the picture at "url" over the loading placeholder.
  void configure(const foundation::Value& emoji, ui::IndexPath indexPath, bool dark);
  // A medium impact, the button scaled to 0.8 and back, "didTapEmoji".
  void handleTap();

 private:
  std::shared_ptr<ui::Button> button_;
  std::shared_ptr<CVNEmojiView> emojiView_;
  std::shared_ptr<ui::Label> unicodeEmojiLabel_;
  ui::IndexPath indexPath_;
  bool dark_ = false;
  ui::BasicAnimation scaleAnimation_;
};

// {"indexPath": {"section", "item"}}, the tap notification's object.
foundation::Value EmojiTapObject(ui::IndexPath indexPath);
// The index path in a tap notification's object; none when malformed.
std::optional<ui::IndexPath> IndexPathOfEmojiTap(const foundation::Value& object);

}  // namespace cvn
