/*
 * Lays out a centred column of a semibold title and an image view and fills it for either end of
 * the loaded history. setCommonChatText sets the text, colour and image that both ends share.
 * setEndChatText or setBeginningChatText then fixes the margins, the alignment and which of the
 * two subviews comes last, so the same cell can switch arrangements between calls.
 */
#include "chat/cells/custom_message_cell.h"

#include "app/theme/fonts.h"
#include "chat/images/image_view.h"
#include "chat/views/label.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {

using foundation::Value;

void CVNCustomMessageTableViewCell::configureSubviews() {
  bodyView_ = ui::Make<ui::View>();
  bodyView_->configureLayout([](ui::FlexLayout& layout) {
    layout.setMargin(flex::Edge::kLeft, 8);
    layout.setMargin(flex::Edge::kRight, 14);
    layout.setJustifyContent(flex::Justify::kCenter);
    layout.setAlignItems(flex::Align::kCenter);
  });
  contentView().addSubview(bodyView_);
  titleLabel_ = CVNLabel::newWithFont(primarySemiboldFontOfSize(14));
  titleLabel_->flexLayout().setEnabled(true);
  bodyView_->addSubview(titleLabel_);
  imageView_ = ui::Make<ui::ImageView>();
  imageView_->flexLayout().setEnabled(true);
  bodyView_->addSubview(imageView_);
}

void CVNCustomMessageTableViewCell::setCommonChatText(const std::string& text, const Value& image,
                                                      std::optional<graphics::Color> color) {
  UI_CHECK_MAIN_THREAD();
  titleLabel_->setText(text);
  titleLabel_->setTextColor(color.value_or(graphics::Color::Black()));
  cvn_setImageFromURL(*imageView_, URLWithString(image["uri"].toString().value_or("")), nullptr);
  // A missing or non-numeric width or height sizes the image to 0 on that axis.
  imageView_->flexLayout().setWidth(image["width"].toFloat().value_or(0));
  imageView_->flexLayout().setHeight(image["height"].toFloat().value_or(0));
}

void CVNCustomMessageTableViewCell::setEndChatText(const std::string& text, const Value& image,
                                                   std::optional<graphics::Color> color) {
  setCommonChatText(text, image, color);
  // Each arrangement sets all three layout values the other one changes, so switching leaves none
  // of the previous margins behind.
  titleLabel_->flexLayout().setMargin(flex::Edge::kVertical, kTitleVerticalMargin);
  imageView_->flexLayout().setMargin(flex::Edge::kTop, 0);
  bodyView_->flexLayout().setAlignItems(flex::Align::kCenter);
  // Moving the image to the end of the subviews puts it below the title in the column.
  bodyView_->bringSubviewToFront(*imageView_);
  // Marking the body dirty makes the next layout pass pick up the new margins and order.
  bodyView_->flexLayout().markDirty();
}

void CVNCustomMessageTableViewCell::setBeginningChatText(const std::string& text, const Value& image,
                                                         std::optional<graphics::Color> color) {
  setCommonChatText(text, image, color);
  titleLabel_->flexLayout().setMargin(flex::Edge::kVertical, 0);
  imageView_->flexLayout().setMargin(flex::Edge::kTop, kImageTopMargin);
  bodyView_->flexLayout().setAlignItems(flex::Align::kFlexStart);
  // Here the title goes last, so the picture sits above it, aligned to the leading edge.
  bodyView_->bringSubviewToFront(*titleLabel_);
  bodyView_->flexLayout().markDirty();
}

}  // namespace cvn
