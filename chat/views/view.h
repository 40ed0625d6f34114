#pragma once

#include <memory>

#include "platform/ui/view.h"

namespace ui {
class FlexLayout;
}

// Searches below a view, and a layout that covers its parent. Main thread.
namespace cvn {

// Absolute, with every edge at 0: the view covers its parent.
void fillParent(ui::FlexLayout& layout);

// Whether `other` lies anywhere below `view` (by identity); a view is not
// its own subview.
bool hasSubview(const ui::View& view, const ui::View& other);

// The first subview of class T: a direct subview of T wins over any deeper
// one; without one, the result of the same search in the first direct
// subview (in order) where it finds something. Null when there is none.
template <class T>
std::shared_ptr<T> getSubviewWithClass(const ui::View& view) {
  for (const std::shared_ptr<ui::View>& subview : view.subviews()) {
    if (auto match = std::dynamic_pointer_cast<T>(subview)) return match;
  }
  for (const std::shared_ptr<ui::View>& subview : view.subviews()) {
    if (auto found = getSubviewWithClass<T>(*subview)) return found;
  }
  return nullptr;
}

}  // namespace cvn
