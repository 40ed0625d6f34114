#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace corvane::media {

// One audio device as the device module reports it. Both texts are
// NUL-terminated within their fields; readers never look past the field.
struct DeviceDescription {
  char name[128];
  char guid[128];
  int32_t index;

  std::string Name() const { return std::string(name, strnlen(name, sizeof(name))); }
  std::string Guid() const { return std::string(guid, strnlen(guid, sizeof(guid))); }
};

inline bool operator==(const DeviceDescription& a, const DeviceDescription& b) {
  return std::strncmp(a.name, b.name, sizeof(a.name)) == 0 &&
         std::strncmp(a.guid, b.guid, sizeof(a.guid)) == 0;
}

// One camera; `facing` is 1 front, 2 back, anything else unknown.
struct VideoInputDeviceDescription : DeviceDescription {
  int32_t facing;
};

}  // namespace corvane::media
