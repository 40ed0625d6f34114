/*
 * Logs the audio input and output lists, one escaped name and guid per line, then passes them and
 * the camera list to the callback set through SetCallback.
 */
#include "voice/engine/device_change_listener.h"

#include "platform/foundation/log.h"
#include "rtc_base/logging.h"

namespace corvane::media {
namespace {

void LogDevices(const std::vector<DeviceDescription>& devices) {
  for (const auto& device : devices)
    RTC_LOG(LS_INFO) << "- " << foundation::EscapeForLog(device.Name()) << " ("
                     << foundation::EscapeForLog(device.Guid()) << ")";
}

}  // namespace

void DeviceChangeListener::SetCallback(DevicesChangedCallback callback) {
  callback_ = std::move(callback);
}

void DeviceChangeListener::Report(const std::vector<DeviceDescription>& inputs,
                                  const std::vector<DeviceDescription>& outputs,
                                  const std::vector<VideoInputDeviceDescription>& cameras) {
  // With no callback set, nothing is logged or reported. Cameras are passed on but never logged.
  if (!callback_)
    return;
  RTC_LOG(LS_INFO) << "*** OnDevicesChanged:";
  RTC_LOG(LS_INFO) << "* audioInput:";
  LogDevices(inputs);
  RTC_LOG(LS_INFO) << "* audioOutput:";
  LogDevices(outputs);
  callback_(inputs, outputs, cameras);
}

}  // namespace corvane::media
