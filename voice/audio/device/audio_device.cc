/*
 * Wraps a WebRTC audio device module for the engine. A table of member pointers per direction lets
 * one set of helpers list devices, select one by identifier, and start or stop recording or
 * playout; AdmDeviceLister and the two holders work through those helpers. The factory functions
 * choose a module for an audio layer: the silent synthetic fallback for layer 0, an injected
 * legacy factory for 401, otherwise WebRTC's own module. AudioSubsystem picks the layer, asks its
 * factory, falls back when that yields nothing, and replaces module and lister together.
 */
#include "voice/audio/device/audio_device.h"

#include <utility>

#include "rtc_base/logging.h"
#include "voice/audio/device/audio_layer.h"
#include "voice/audio/device/legacy_audio_device_module.h"
#include "voice/audio/device/synthetic_audio_device.h"

namespace corvane::media {
namespace {

using Adm = webrtc::AudioDeviceModule;

}  // namespace

// The ADM calls of one direction, so recording and playout share the code.
struct AudioDeviceHolder::Direction {
  const char* name;
  int16_t (Adm::*count)();
  int32_t (Adm::*deviceName)(uint16_t, char*, char*);
  int32_t (Adm::*select)(uint16_t);
  bool (Adm::*endpointInitialized)() const;
  int32_t (Adm::*initEndpoint)();
  bool (Adm::*running)() const;
  bool (Adm::*initialized)() const;
  int32_t (Adm::*init)();
  int32_t (Adm::*start)();
  int32_t (Adm::*stop)();
};

namespace {

using DirectionOps = AudioDeviceHolder::Direction;

// Both tables cast the select call to its index overload, since the module also overloads it with
// a Windows device type.
const DirectionOps kRecording{
    "recording",
    &Adm::RecordingDevices,
    &Adm::RecordingDeviceName,
    static_cast<int32_t (Adm::*)(uint16_t)>(&Adm::SetRecordingDevice),
    &Adm::MicrophoneIsInitialized,
    &Adm::InitMicrophone,
    &Adm::Recording,
    &Adm::RecordingIsInitialized,
    &Adm::InitRecording,
    &Adm::StartRecording,
    &Adm::StopRecording,
};

const DirectionOps kPlayout{
    "playout",
    &Adm::PlayoutDevices,
    &Adm::PlayoutDeviceName,
    static_cast<int32_t (Adm::*)(uint16_t)>(&Adm::SetPlayoutDevice),
    &Adm::SpeakerIsInitialized,
    &Adm::InitSpeaker,
    &Adm::Playing,
    &Adm::PlayoutIsInitialized,
    &Adm::InitPlayout,
    &Adm::StartPlayout,
    &Adm::StopPlayout,
};

int16_t DeviceCount(Adm* adm, const DirectionOps& ops) {
  const int16_t count = (adm->*ops.count)();
  // A negative count is read as zero, so the loops below skip and reserve is never given a
  // negative value converted to a huge size.
  return count < 0 ? 0 : count;
}

// A zeroed description filled by the device; its texts are read within
// their fields.
DeviceDescription ReadDevice(Adm* adm, const DirectionOps& ops, uint16_t index) {
  DeviceDescription device{};
  (adm->*ops.deviceName)(index, device.name, device.guid);
  device.index = index;
  return device;
}

AudioDeviceLister::DeviceList ListDevices(Adm* adm, const DirectionOps& ops) {
  const int16_t count = DeviceCount(adm, ops);
  AudioDeviceLister::DeviceList devices;
  devices.reserve(count);
  for (int16_t i = 0; i < count; ++i) devices.push_back(ReadDevice(adm, ops, i));
  return devices;
}

void SelectDevice(Adm* adm, const DirectionOps& ops, const std::string& id) {
  // The default identifier selects index 0 without listing, whatever devices exist.
  if (id == kDefaultDeviceId) {
    (adm->*ops.select)(0);
    return;
  }
  const int16_t count = DeviceCount(adm, ops);
  for (int16_t i = 0; i < count; ++i) {
    const DeviceDescription device = ReadDevice(adm, ops, i);
    // Guid and name are tried on each device in turn, so the first device matching either wins: an
    // id equal to device 2's name and device 3's guid selects device 2.
    if (id == device.Guid() || id == device.Name()) {
      (adm->*ops.select)(i);
      return;
    }
  }
}

}  // namespace

void AdmDeviceLister::HasRecordingDevices(std::function<void(bool)> callback) {
  // Only a count above zero gives true; a negative count also gives false.
  callback(adm_->RecordingDevices() > 0);
}

void AdmDeviceLister::GetRecordingDevices(std::function<void(DeviceList)> callback) {
  callback(ListDevices(adm_, kRecording));
}

void AdmDeviceLister::GetPlayoutDevices(std::function<void(DeviceList)> callback) {
  callback(ListDevices(adm_, kPlayout));
}

void AdmDeviceLister::SetPlayoutDevice(std::string id) { SelectDevice(adm_, kPlayout, id); }

void AdmDeviceLister::SetRecordingDevice(std::string id) { SelectDevice(adm_, kRecording, id); }

AudioDeviceHolder::AudioDeviceHolder(std::string guid, webrtc::AudioDeviceModule* adm,
                                     AudioDeviceLister* lister, const Direction& direction)
    : adm_(adm), lister_(lister), guid_(std::move(guid)), direction_(direction) {}

AudioDeviceHolder::~AudioDeviceHolder() { Stop(); }

void AudioDeviceHolder::Start() {
  const Direction& ops = direction_;
  // A failed endpoint init is only logged; direction init below still runs.
  if (!(adm_->*ops.endpointInitialized)() && (adm_->*ops.initEndpoint)() != 0) {
    RTC_LOG(LS_WARNING) << "Audio device: " << ops.name << " endpoint init failed";
  }
  // A direction already running is left as it is, with no re-init.
  if ((adm_->*ops.running)()) return;
  if (!(adm_->*ops.initialized)() && (adm_->*ops.init)() != 0) {
    RTC_LOG(LS_ERROR) << "Audio device: init " << ops.name << " failed";
  }
  // Checked again after the init attempt, so a failed init never reaches start.
  if (!(adm_->*ops.initialized)()) return;
  if ((adm_->*ops.start)() != 0) {
    RTC_LOG(LS_ERROR) << "Audio device: start " << ops.name << " failed";
  }
}

void AudioDeviceHolder::Stop() {
  // Stop is issued only while running, so a second Stop, or the destructor after Stop, calls
  // nothing.
  if ((adm_->*direction_.running)()) (adm_->*direction_.stop)();
}

AudioInputDevice::AudioInputDevice(std::string guid, webrtc::AudioDeviceModule* adm,
                                   AudioDeviceLister* lister)
    : AudioDeviceHolder(std::move(guid), adm, lister, kRecording) {
  // Stereo is requested, the device is selected, then stereo is set to what the selected device
  // reports; `stereo` starts false, so it ends off unless the query reports it.
  adm_->SetStereoRecording(true);
  lister_->SetRecordingDevice(guid_);
  bool stereo = false;
  adm_->StereoRecordingIsAvailable(&stereo);
  adm_->SetStereoRecording(stereo);
}

AudioOutputDevice::AudioOutputDevice(std::string guid, webrtc::AudioDeviceModule* adm,
                                     AudioDeviceLister* lister)
    : AudioDeviceHolder(std::move(guid), adm, lister, kPlayout) {
  lister_->SetPlayoutDevice(guid_);
  bool stereo = false;
  adm_->StereoPlayoutIsAvailable(&stereo);
  adm_->SetStereoPlayout(stereo);
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateFallbackAudioDevice() {
  SyntheticAudioDeviceConfig config;
  // Only the capture pattern differs from the defaults, set to silence.
  config.capture = kSilentPattern;
  return SyntheticAudioDevice::Create(config);
}

AudioDeviceModuleFactory MakeToneAudioDeviceFactory(SyntheticAudioDeviceConfig config) {
  // The layer and task queues are ignored, so every layer gets a new synthetic device built from a
  // copy of `config`.
  return [config = std::move(config)](int32_t, webrtc::TaskQueueFactory*)
             -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
    return SyntheticAudioDevice::Create(config);
  };
}

AudioDeviceModuleFactory MakeDefaultAudioDeviceModuleFactory(LegacyAudioDeviceFactory legacy) {
  return [legacy = std::move(legacy)](int32_t layer, webrtc::TaskQueueFactory* taskQueues)
             -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
    // Layers 0 and 401 are handled before conversion; any other layer that ToWebRtcAudioLayer
    // cannot map yields null, which AudioSubsystem turns into the fallback.
    if (layer == static_cast<int32_t>(AudioLayer::platformDefaultAudio)) {
      RTC_LOG(LS_WARNING) << "No sound card backend for audio layer 0; using "
                          << kFallbackAudioDeviceName;
      return CreateFallbackAudioDevice();
    }
    if (layer == static_cast<int32_t>(AudioLayer::iOSLegacyAudio)) {
      // Without a legacy factory 401 yields null, and AudioSubsystem then falls back to the silent
      // device.
      return legacy ? legacy(taskQueues) : nullptr;
    }
    const auto webrtcLayer = ToWebRtcAudioLayer(layer);
    if (!webrtcLayer) return nullptr;
    return webrtc::AudioDeviceModule::Create(*webrtcLayer, taskQueues);
  };
}

AudioDeviceModuleFactory MakeAudioDeviceModuleFactory() {
  return MakeDefaultAudioDeviceModuleFactory([](webrtc::TaskQueueFactory* taskQueues) {
    return rtc::scoped_refptr<webrtc::AudioDeviceModule>(CreateLegacyAudioDevice(taskQueues));
  });
}

AudioSubsystem::AudioSubsystem(AudioModeType mode, AudioDeviceModuleFactory factory,
                               std::optional<std::string> deviceModel)
    : mode_(mode), factory_(std::move(factory)), deviceModel_(std::move(deviceModel)) {}

AudioSubsystem::~AudioSubsystem() {
  // The lister goes first because it holds a raw pointer into the module.
  lister_.reset();
  adm_ = nullptr;
}

void AudioSubsystem::CreateAudioDeviceModule(webrtc::TaskQueueFactory* taskQueues) {
  const bool legacyMode = mode_ == AudioModeType::legacy;
  // A given device model replaces this machine's own model in choosing the layer; the legacy flag
  // is passed either way.
  layer_ = deviceModel_ ? GetAudioLayerForDevice(legacyMode, *deviceModel_)
                        : GetAudioLayerForDevice(legacyMode);
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = factory_ ? factory_(layer_, taskQueues)
                                                               : nullptr;
  // No factory and a null module both lead here; the log names the requested layer, and
  // UseFallbackAudioDevice then resets layer_ to 0.
  if (!adm) {
    RTC_LOG(LS_ERROR) << "No audio device module for audio layer " << layer_ << "; using "
                      << kFallbackAudioDeviceName;
    UseFallbackAudioDevice();
    return;
  }
  SetModule(std::move(adm));
}

void AudioSubsystem::UseFallbackAudioDevice() {
  layer_ = static_cast<int32_t>(AudioLayer::platformDefaultAudio);
  SetModule(CreateFallbackAudioDevice());
}

void AudioSubsystem::SetModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> adm) {
  // The old lister goes after the new one is in place, and before the old
  // module it points to.
  auto oldAdm = std::exchange(adm_, std::move(adm));
  // Locals are destroyed in reverse order of declaration, so oldLister is destroyed before oldAdm,
  // the module it points to.
  auto oldLister = std::exchange(lister_, std::make_unique<AdmDeviceLister>(adm_.get()));
}

}  // namespace corvane::media
