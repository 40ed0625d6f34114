/*
 * Shows one emoji either as text in a label or as a loaded picture, with both views stacked inside
 * a square button that fills the content view. The constructor builds the subviews and a shrink
 * animation once. configure then picks which of the two views is visible for the given emoji and
 * stores the index path. A tap plays a haptic and the animation, then posts the tap notification;
 * EmojiTapObject builds that notification's object and IndexPathOfEmojiTap reads it back. All of
 * this runs on the main thread.
 */
#include "chat/emoji/emoji_collection_view_cell.h"

#include "app/theme/fonts.h"
#include "chat/images/chat_assets.h"
#include "platform/foundation/notification_center.h"
#include "platform/image/assets.h"
#include "platform/ui/impact_feedback.h"
#include "platform/ui/main_thread.h"

namespace cvn {

using foundation::Value;

CVNEmojiCollectionViewCell::CVNEmojiCollectionViewCell() {
  const graphics::Rect square(0, 0, kSide, kSide);
  emojiView_ = ui::Make<CVNEmojiView>();
  emojiView_->setFrame(square);
  unicodeEmojiLabel_ = ui::Make<ui::Label>();
  unicodeEmojiLabel_->setFrame(square);
  unicodeEmojiLabel_->setFont(primaryFontOfSize(30, /*allowFontScaling=*/false));
  button_ = ui::Make<ui::Button>();
  button_->setFrame(square);
  button_->addSubview(emojiView_);
  button_->addSubview(unicodeEmojiLabel_);
  // The button is the cell's own: it never outlives the cell.
  button_->addAction([this] { handleTap(); });
  contentView().addSubview(button_);

  // Built once and reused on every tap; autoreverses plays the 1.0 to 0.8 shrink backwards
  // afterwards, so the button ends at full size.
  scaleAnimation_.keyPath = "transform.scale";
  scaleAnimation_.fromValue = 1.0;
  scaleAnimation_.toValue = 0.8;
  scaleAnimation_.duration = 0.2;
  scaleAnimation_.autoreverses = true;
}

void CVNEmojiCollectionViewCell::configure(const Value& emoji, ui::IndexPath indexPath, bool dark) {
  UI_CHECK_MAIN_THREAD();
  indexPath_ = indexPath;
  dark_ = dark;
  const foundation::Dictionary* fields = emoji.dictionary();
  // Only the key's presence counts: "useSpriteSheet": false still selects text mode. An emoji that
  // is not a dictionary falls through to image mode.
  if (fields && fields->contains("useSpriteSheet")) {
    unicodeEmojiLabel_->setHidden(false);
    // Colour glyphs ignore it; monochrome ones need to show on the grid.
    unicodeEmojiLabel_->setTextColor(dark ? graphics::Color::White() : graphics::Color::Black());
    // Without "surrogates" the label gets empty text.
    unicodeEmojiLabel_->setText(emoji["surrogates"].toString().value_or(""));
    // A reused cell would otherwise still show the picture from its last emoji behind the text.
    emojiView_->setHidden(true);
    return;
  }
  emojiView_->setHidden(false);
  unicodeEmojiLabel_->setHidden(true);
  // Runs before the placeholder below is looked up by name.
  RegisterChatAssets();
  // An emoji without "url" is configured with an empty string and so shows only the placeholder.
  emojiView_->configure(emoji["url"].toString().value_or(""),
                        image::ImageNamed(dark ? "ic_loading_emoji_dark" : "ic_loading_emoji_light"));
}

void CVNEmojiCollectionViewCell::handleTap() {
  UI_CHECK_MAIN_THREAD();
  ui::ImpactFeedbackGenerator feedback(ui::ImpactFeedbackGenerator::Style::kMedium);
  // prepare comes before impactOccurred on the same generator.
  feedback.prepare();
  feedback.impactOccurred();
  button_->layer().addAnimation(scaleAnimation_, "scale");
  // The strong reference keeps the cell alive until handleTap returns, even if an observer's
  // reload drops the grid's hold on it during the post.
  std::shared_ptr<ui::View> keep = shared();  // an observer may reload the grid
  // The path is the one from the last configure, so a cell must be configured before it can be
  // tapped.
  foundation::NotificationCenter::Default().post(kDidTapEmojiNotification, EmojiTapObject(indexPath_));
}

Value EmojiTapObject(ui::IndexPath indexPath) {
  // The row is stored under "item", which is the key IndexPathOfEmojiTap reads back.
  return foundation::MakeDictionary(
      {{"indexPath", foundation::MakeDictionary({{"section", indexPath.section}, {"item", indexPath.row}})}});
}

std::optional<ui::IndexPath> IndexPathOfEmojiTap(const Value& object) {
  const Value& path = object["indexPath"];
  std::optional<int64_t> section = path["section"].toInt64();
  std::optional<int64_t> item = path["item"].toInt64();
  // If either part cannot be read as an integer, no path comes back, and callers treat the object
  // as malformed.
  if (!section || !item) return std::nullopt;
  return ui::IndexPath{*section, *item};
}

}  // namespace cvn
