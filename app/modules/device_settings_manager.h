#pragma once

#include "platform/bridge/module.h"

namespace cvn {

// "DeviceSettingsManager": "openPrivacySettings" opens the application's
// page in the system settings when the system can open it; nothing is
// reported either way.
class CVNDeviceSettingsManager : public bridge::Module {
 public:
  CVNDeviceSettingsManager();
  void openPrivacySettings();
};

}  // namespace cvn
