#pragma once

#include <functional>
#include <vector>

#include "voice/audio/device/device_description.h"

namespace corvane::media {

// Inputs, outputs and cameras; called on the worker loop.
using DevicesChangedCallback =
    std::function<void(const std::vector<DeviceDescription>& inputs,
                       const std::vector<DeviceDescription>& outputs,
                       const std::vector<VideoInputDeviceDescription>& cameras)>;

// Hands the engine's device lists to the devices-changed callback, logging
// the audio lists on the way. Worker loop.
class DeviceChangeListener {
 public:
  // An empty callback switches the reports (and their log lines) off.
  void SetCallback(DevicesChangedCallback callback);
  // Whether a report would reach anyone: the engine reads the lists only then.
  bool IsOn() const { return static_cast<bool>(callback_); }

  void Report(const std::vector<DeviceDescription>& inputs,
              const std::vector<DeviceDescription>& outputs,
              const std::vector<VideoInputDeviceDescription>& cameras);

 private:
  DevicesChangedCallback callback_;
};

}  // namespace corvane::media
