/*
 * Reports the key window's safe-area insets as constants. They are read on the main thread because
 * the module asks for main-queue setup.
 */
#include "app/modules/safe_area_insets.h"

#include "platform/ui/application.h"
#include "platform/ui/device.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/window.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNSafeAreaInsets, "CVNSafeAreaInsets");

foundation::Value CVNSafeAreaInsets::constantsToExport() {
  UI_CHECK_MAIN_THREAD();
  // Below major version 11, the constants are integer zeros and no window is looked at.
  if (ui::Device::Current().systemMajorVersion() < 11) {
    return foundation::MakeDictionary({{"top", 0}, {"bottom", 0}, {"left", 0}, {"right", 0}});
  }
  graphics::EdgeInsets insets{};
  // Without a key window, the zero-initialized insets are reported as 0.0.
  if (auto window = ui::Application::Shared().keyWindow()) insets = window->safeAreaInsets();
  return foundation::MakeDictionary({{"top", static_cast<double>(insets.top)},
                                     {"bottom", static_cast<double>(insets.bottom)},
                                     {"left", static_cast<double>(insets.left)},
                                     {"right", static_cast<double>(insets.right)}});
}

}  // namespace cvn
