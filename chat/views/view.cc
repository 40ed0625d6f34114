#include "chat/views/view.h"

#include "platform/ui/main_thread.h"

namespace cvn {

bool hasSubview(const ui::View& view, const ui::View& other) {
  UI_CHECK_MAIN_THREAD();
  for (const std::shared_ptr<ui::View>& subview : view.subviews()) {
    if (subview.get() == &other || hasSubview(*subview, other)) return true;
  }
  return false;
}

}  // namespace cvn
