/*
 * Converts a touch's window location into a view's coordinates, or returns it unchanged for null.
 */
#include "platform/ui/touch.h"

#include "platform/ui/view.h"
#include "platform/ui/window.h"

namespace ui {

graphics::Point Touch::locationIn(const View* target) const {
  if (!target) return locationInWindow;
  std::shared_ptr<Window> w = window.lock();
  return target->convertPointFrom(locationInWindow, w.get());
}

}  // namespace ui
