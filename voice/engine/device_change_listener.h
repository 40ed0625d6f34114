#pragma once

#include <functional>
#include <vector>

#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/audio/device/device_description.h"

namespace corvane::media {

class Engine;

// Inputs, outputs and cameras; called on the worker loop.
using DevicesChangedCallback =
    std::function<void(const std::vector<DeviceDescription>& inputs,
                       const std::vector<DeviceDescription>& outputs,
                       const std::vector<VideoInputDeviceDescription>& cameras)>;

// Relays the engine's SignalDevicesChanged to the devices-changed callback,
// logging the audio lists on the way. Worker loop.
class DeviceChangeListener : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  explicit DeviceChangeListener(Engine* engine);

  // An empty callback switches the reports (and their log lines) off.
  void SetCallback(DevicesChangedCallback callback);

  void OnDevicesChanged(Engine* engine);

 private:
  DevicesChangedCallback callback_;
};

}  // namespace corvane::media
