/*
 * Displays one picker section title in a flexbox-laid-out header: a grown label inside horizontal
 * margins over a coloured background. Create builds the label and layout, setText refreshes the
 * text and colours on each reuse, and layoutSubviews applies the flex layout inside the frame the
 * collection assigns.
 */
#include "chat/emoji/emoji_picker_header_view.h"

#include "app/search/search_text.h"
#include "app/theme/colors.h"
#include "app/theme/fonts.h"
#include "platform/text/utf16.h"
#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {

std::shared_ptr<CVNEmojiPickerHeaderView> CVNEmojiPickerHeaderView::Create() {
  auto header = ui::Make<CVNEmojiPickerHeaderView>();
  // This text colour holds only until the first setText, which switches the label to primary400.
  header->title_ = CVNLabel::newWithFont(primarySemiboldFontOfSize(12), primary300Color());
  header->setBackgroundColor(primary600Color());
  header->addSubview(header->title_);
  // The bottom padding of 6 keeps the title off the header's lower edge.
  header->configureLayout([](ui::FlexLayout& layout) { layout.setPadding(flex::Edge::kBottom, 6); });
  header->title_->configureLayout([](ui::FlexLayout& layout) {
    layout.setFlexGrow(1);
    layout.setMargin(flex::Edge::kHorizontal, 10);
  });
  return header;
}

void CVNEmojiPickerHeaderView::setText(std::string_view text, bool dark) {
  UI_CHECK_MAIN_THREAD();
  // The upper-cased text is converted to UTF-8 before it becomes the label's value.
  title_->setText(foundation::Value(text::ToUtf8(UpperCase(text))));
  title_->setTextColor(primary400Color());
  // The background is set on every call because a reused header may last have been configured for
  // the other theme.
  setBackgroundColor(dark ? primary600Color() : graphics::Color::White());
}

void CVNEmojiPickerHeaderView::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  // Laid out in whatever frame the collection gives (pooled headers are made
  // before they have one).
  flexLayout().applyLayout(/*preservingOrigin=*/true);
}

}  // namespace cvn
