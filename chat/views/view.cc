/*
 * Holds two view helpers: a depth-first search of the subview tree by identity, and a layout
 * function that pins a view to every edge of its parent. fillParent is passed directly to
 * configureLayout, as the spoiler overlay does.
 */
#include "chat/views/view.h"

#include "platform/ui/flex_layout.h"
#include "platform/ui/main_thread.h"

namespace cvn {

bool hasSubview(const ui::View& view, const ui::View& other) {
  UI_CHECK_MAIN_THREAD();
  for (const std::shared_ptr<ui::View>& subview : view.subviews()) {
    // Each child is compared by address and then searched in turn, so the walk stops at the first
    // hit; the starting view is never compared with itself.
    if (subview.get() == &other || hasSubview(*subview, other)) return true;
  }
  return false;
}

void fillParent(ui::FlexLayout& layout) {
  layout.setPositionType(flex::PositionType::kAbsolute);
  for (flex::Edge edge : {flex::Edge::kTop, flex::Edge::kRight, flex::Edge::kBottom, flex::Edge::kLeft}) {
    layout.setPosition(edge, 0);
  }
}

}  // namespace cvn
