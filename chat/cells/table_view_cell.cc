#include "chat/cells/table_view_cell.h"

#include <algorithm>
#include <vector>

#include "platform/ui/flex_layout.h"
#include "platform/ui/label.h"

namespace cvn {
namespace {

// How far the ink of the text in `content` reaches below its bottom edge
// (marks under the descenders of a title that ends the row); rows nested
// inside are left to themselves.
double InkBelow(const ui::View& content) {
  const double height = content.bounds().size.height;
  double below = 0;
  std::vector<const ui::View*> pending{&content};
  while (!pending.empty()) {
    const ui::View* view = pending.back();
    pending.pop_back();
    for (const auto& sub : view->subviews()) {
      if (sub->isHidden() || dynamic_cast<const ui::TableViewCell*>(sub.get())) continue;
      if (const auto* label = dynamic_cast<const ui::Label*>(sub.get())) {
        const double bottom = label->convertRectTo(label->bounds(), &content).maxY();
        below = std::max(below, bottom + label->inkBelow() - height);
      }
      pending.push_back(sub.get());
    }
  }
  return below;
}

}  // namespace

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
  // Ink past the bottom edge would be cut there (text stays in its row).
  graphics::Size fits = contentView().frame().size;
  fits.height += InkBelow(contentView());
  return fits;
}

}  // namespace cvn
