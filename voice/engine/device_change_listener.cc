#include "voice/engine/device_change_listener.h"

#include "rtc_base/logging.h"
#include "voice/engine/engine.h"

namespace corvane::media {
namespace {

void LogDevices(const std::vector<DeviceDescription>& devices) {
  for (const auto& device : devices)
    RTC_LOG(LS_INFO) << "- " << device.Name() << " (" << device.Guid() << ")";
}

}  // namespace

DeviceChangeListener::DeviceChangeListener(Engine* engine) {
  engine->SignalDevicesChanged.connect(this, &DeviceChangeListener::OnDevicesChanged);
}

void DeviceChangeListener::SetCallback(DevicesChangedCallback callback) {
  callback_ = std::move(callback);
}

void DeviceChangeListener::OnDevicesChanged(Engine* engine) {
  if (!callback_)
    return;
  const auto inputs = engine->GetInputDevices();
  const auto outputs = engine->GetOutputDevices();
  RTC_LOG(LS_INFO) << "*** OnDevicesChanged:";
  RTC_LOG(LS_INFO) << "* audioInput:";
  LogDevices(inputs);
  RTC_LOG(LS_INFO) << "* audioOutput:";
  LogDevices(outputs);
  callback_(inputs, outputs, engine->GetVideoInputDevices());
}

}  // namespace corvane::media
