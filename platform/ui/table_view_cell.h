#pragma once

#include <memory>
#include <string>

#include "platform/ui/reusable_view.h"

namespace ui {

enum class CellSelectionStyle { kNone = 0, kBlue = 1, kGray = 2, kDefault = 3 };

// A row of a table. Subclasses put their views in the content view, which
// fills the cell. Its height in a table is sizeThatFits({width, 0}).height
// (a plain cell: kDefaultHeight).
class TableViewCell : public ReusableView {
 public:
  static constexpr double kDefaultHeight = 44;

  TableViewCell() : ReusableView(WithContentView::kYes) {}
  std::string className() const override { return "UITableViewCell"; }

  View& contentView() const { return *contentViewPtr(); }
  CellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(CellSelectionStyle style) { selectionStyle_ = style; }

  graphics::Size sizeThatFits(graphics::Size size) const override;

 private:
  CellSelectionStyle selectionStyle_ = CellSelectionStyle::kDefault;
};

}  // namespace ui
