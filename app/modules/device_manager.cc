/*
 * Exports the current device record and the uname machine string as the module's constants, read
 * afresh each time constantsToExport is called.
 */
#include "app/modules/device_manager.h"

#include <sys/utsname.h>

#include "platform/foundation/value.h"
#include "platform/ui/device.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNDeviceManager, "DeviceManager");

std::string CVNDeviceManager::HardwarePlatform() {
  struct utsname name {};
  if (uname(&name) != 0) return "";
  // The raw machine bytes pass through SanitizeUtf8 before they become a constant string.
  return foundation::SanitizeUtf8(name.machine);
}

foundation::Value CVNDeviceManager::constantsToExport() {
  ui::DeviceRecord device = ui::Device::Current().record();
  return foundation::MakeDictionary({{"model", device.model},
                                     {"name", device.name},
                                     {"systemVersion", device.systemVersion},
                                     {"platform", HardwarePlatform()}});
}

}  // namespace cvn
