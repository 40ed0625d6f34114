#include "platform/ui/route_picker_view.h"

#include "platform/foundation/value.h"
#include "platform/ui/main_thread.h"

namespace ui {

void RoutePickerView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  View::describe(entry);
  graphics::Color tint = tintColor();
  entry.set("tintColor", foundation::MakeArray({tint.red, tint.green, tint.blue, tint.alpha}));
}

}  // namespace ui
