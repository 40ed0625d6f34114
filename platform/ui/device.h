#pragma once

#include <mutex>
#include <string>

namespace ui {

// What the device says about itself.
struct DeviceRecord {
  std::string model = "iPhone";
  std::string name = "iPhone";
  std::string systemName = "iOS";
  std::string systemVersion = "14.0";
  // One per installation on the platform; here one per process unless set.
  std::string identifierForVendor;
};

// The current device. Settable for tests; any thread.
class Device {
 public:
  static Device& Current();

  DeviceRecord record() const;
  void setRecord(DeviceRecord record);
  // The leading number of the system version ("14.0" -> 14; 0 when it has
  // none).
  int systemMajorVersion() const;
  // Back to the defaults (the vendor id stays the process's own).
  void reset();

 private:
  Device();

  mutable std::mutex mutex_;
  DeviceRecord record_;
  std::string processVendorId_;
};

}  // namespace ui
