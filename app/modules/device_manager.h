#pragma once

#include <string>

#include "platform/bridge/module.h"

namespace cvn {

// "DeviceManager": the device's model, name, system version and hardware
// identifier (`uname` machine) as constants.
class CVNDeviceManager : public bridge::Module {
 public:
  foundation::Value constantsToExport() override;
  // The `machine` field of uname, or "" when it cannot be read.
  static std::string HardwarePlatform();
};

}  // namespace cvn
