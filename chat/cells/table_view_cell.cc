#include "chat/cells/table_view_cell.h"

#include "platform/ui/flex_layout.h"

namespace cvn {

void CVNTableViewCell::setUp() {
  UI_CHECK_MAIN_THREAD();
  setSelectionStyle(ui::CellSelectionStyle::kNone);
  contentView().flexLayout().setEnabled(true);
  configureSubviews();
}

void CVNTableViewCell::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  ui::TableViewCell::layoutSubviews();
  contentView().flexLayout().applyLayout(false, ui::LayoutFlexibility::kHeight);
  didApplyLayout();
}

graphics::Size CVNTableViewCell::sizeThatFits(graphics::Size size) const {
  UI_CHECK_MAIN_THREAD();
  ui::FlexLayout& layout = contentView().flexLayout();
  layout.setWidth(size.width);
  layout.applyLayout(false, ui::LayoutFlexibility::kHeight);
  didApplyLayout();
  return contentView().frame().size;
}

}  // namespace cvn
