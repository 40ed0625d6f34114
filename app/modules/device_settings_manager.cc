/*
 * Opens this application's system settings URL from the main queue, and only when the shared
 * application reports that it can open it.
 */
#include "app/modules/device_settings_manager.h"

#include <string>

#include "platform/ui/application.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNDeviceSettingsManager, "DeviceSettingsManager");

CVNDeviceSettingsManager::CVNDeviceSettingsManager() {
  exportMethod("openPrivacySettings", {},
               [this](const bridge::Arguments&) { openPrivacySettings(); });
}

void CVNDeviceSettingsManager::openPrivacySettings() {
  std::string url(ui::kOpenSettingsURLString);
  // The URL is copied into the closure, which runs later on the main queue.
  foundation::Queue::Main()->async([url] {
    ui::Application& application = ui::Application::Shared();
    if (application.canOpenURL(url)) application.openURL(url);
  });
}

}  // namespace cvn
