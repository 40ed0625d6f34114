#pragma once

#include <memory>
#include <string>

#include "platform/graphics/geometry.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/table_view_cell.h"

namespace cvn {

// The base of every message-list cell: no selection look, the content view
// is a flexbox root, and the cell's height is what that layout needs at the
// width the table offers.
//
// Subclasses build their subviews once, in configureSubviews (the content
// view takes them; give each its flexbox settings there), and set every
// field they own on each configuration. Make cells with init<T>() (a cell
// made otherwise has no subviews yet), which is what a table registers:
//   table.registerCell(id, [] { return CVNTableViewCell::init<MyCell>(); });
// Main thread only.
class CVNTableViewCell : public ui::TableViewCell {
 public:
  std::string className() const override { return "CVNTableViewCell"; }

  // `initWithStyle:reuseIdentifier:`: a T with selection none, flexbox on
  // its content view, and configureSubviews run once. (The stand-in table
  // has one cell style; the pool sets the reuse identifier.)
  template <class T = CVNTableViewCell>
  static std::shared_ptr<T> init() {
    auto cell = ui::Make<T>();
    cell->setUp();
    return cell;
  }

  // The inherited layout, then the content view's flexbox layout at its
  // current width, its height following its content, origin not kept.
  void layoutSubviews() override;
  // Sets the content view's flexbox width to `size.width` for good, lays it
  // out as layoutSubviews does and returns the offered width with the
  // height the layout needs, and room below for ink of its labels that
  // reaches past that (marks under a last line's descenders; ordinary text
  // needs none); `size.height` is ignored.
  graphics::Size sizeThatFits(graphics::Size size) const override;

 protected:
  // Called once, by init, after the cell is shared (views cannot take
  // subviews before). The base adds nothing.
  virtual void configureSubviews() {}
  // After each flexbox layout of the content view (layoutSubviews and
  // sizeThatFits), for frames flexbox cannot express. The base does nothing.
  virtual void didApplyLayout() const {}

 private:
  void setUp();
};

}  // namespace cvn
