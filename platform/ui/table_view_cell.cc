/*
 * Gives a plain cell its height: the offered width and the fixed kDefaultHeight.
 */
#include "platform/ui/table_view_cell.h"

#include "platform/ui/main_thread.h"

namespace ui {

graphics::Size TableViewCell::sizeThatFits(graphics::Size size) const {
  UI_CHECK_MAIN_THREAD();
  return {size.width, kDefaultHeight};
}

}  // namespace ui
