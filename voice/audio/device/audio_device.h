#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "voice/audio/device/audio_mode.h"
#include "voice/audio/device/device_description.h"
#include "voice/audio/device/synthetic_audio_device.h"

namespace webrtc {
class TaskQueueFactory;
}

namespace corvane::media {

// The identifier of the platform's default device (device 0).
inline constexpr char kDefaultDeviceId[] = "default";

// Lists the audio devices and selects one by identifier. Results come only
// through the callbacks (which must not be empty); callers do not assume a
// callback has run when the call returns.
class AudioDeviceLister {
 public:
  using DeviceList = std::vector<DeviceDescription>;

  virtual void HasRecordingDevices(std::function<void(bool)> callback) = 0;
  virtual void GetRecordingDevices(std::function<void(DeviceList)> callback) = 0;
  virtual void GetPlayoutDevices(std::function<void(DeviceList)> callback) = 0;
  // "default" selects device 0; otherwise the first device whose guid, or
  // else whose name, equals the identifier. No match changes nothing.
  virtual void SetPlayoutDevice(std::string id) = 0;
  virtual void SetRecordingDevice(std::string id) = 0;
  virtual ~AudioDeviceLister() = default;
};

// The lister over a device module; answers synchronously, exactly once,
// before each call returns. Worker loop only.
class AdmDeviceLister : public AudioDeviceLister {
 public:
  explicit AdmDeviceLister(webrtc::AudioDeviceModule* adm) : adm_(adm) {}

  void HasRecordingDevices(std::function<void(bool)> callback) override;
  void GetRecordingDevices(std::function<void(DeviceList)> callback) override;
  void GetPlayoutDevices(std::function<void(DeviceList)> callback) override;
  void SetPlayoutDevice(std::string id) override;
  void SetRecordingDevice(std::string id) override;

 private:
  webrtc::AudioDeviceModule* const adm_;  // not owned
};

// What the two device holders share: the selected device's identifier, and
// starting and stopping its direction. Starting never starts a direction
// whose initialisation failed (logged); stopping a stopped one does nothing.
class AudioDeviceHolder {
 public:
  AudioDeviceHolder(const AudioDeviceHolder&) = delete;
  AudioDeviceHolder& operator=(const AudioDeviceHolder&) = delete;

  void Start();
  void Stop();
  const std::string& guid() const { return guid_; }

  struct Direction;  // the module's calls for one direction

 protected:
  AudioDeviceHolder(std::string guid, webrtc::AudioDeviceModule* adm, AudioDeviceLister* lister,
                    const Direction& direction);
  // Stops the direction.
  ~AudioDeviceHolder();

  webrtc::AudioDeviceModule* const adm_;  // not owned
  AudioDeviceLister* const lister_;       // not owned; used at construction
  const std::string guid_;                // as given (may be "default")

 private:
  const Direction& direction_;
};

// Holds the selected microphone: constructing one selects it (stereo when the
// device offers it); recording runs between Start and Stop or destruction.
class AudioInputDevice : public AudioDeviceHolder {
 public:
  AudioInputDevice(std::string guid, webrtc::AudioDeviceModule* adm, AudioDeviceLister* lister);
};

// Holds the selected speaker; playout runs between Start and Stop or
// destruction.
class AudioOutputDevice : public AudioDeviceHolder {
 public:
  AudioOutputDevice(std::string guid, webrtc::AudioDeviceModule* adm, AudioDeviceLister* lister);
};

// Makes the device module for an audio layer (the script's number). A null
// result means the layer has no device here.
using AudioDeviceModuleFactory = std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(
    int32_t layer, webrtc::TaskQueueFactory* taskQueues)>;
using LegacyAudioDeviceFactory =
    std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(webrtc::TaskQueueFactory*)>;

// The device the engine falls back to: our synthetic device on its own
// clock, silent (this WebRTC has no sound-card backend). A misconfigured
// engine sends silence, never a test tone, once a connection sends audio.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateFallbackAudioDevice();
// How the log lines name it.
inline constexpr char kFallbackAudioDeviceName[] = "the silent synthetic device";

// Layer 0 (the platform default): the fallback device (logged); 401:
// `legacy` (none given: nothing); any other layer WebRTC knows: WebRTC's own
// module.
AudioDeviceModuleFactory MakeDefaultAudioDeviceModuleFactory(LegacyAudioDeviceFactory legacy = {});

// The synthetic device with `config`'s tone bursts for every layer. Whatever
// must hear captured audio (tests, tools) installs it through the device hook
// (`EngineEnvironment::createAudioDevice`, the subsystem's factory).
AudioDeviceModuleFactory MakeToneAudioDeviceFactory(SyntheticAudioDeviceConfig config = {});

// The factory of the product: the default one with our legacy device for 401.
AudioDeviceModuleFactory MakeAudioDeviceModuleFactory();

class AudioSubsystemInterface {
 public:
  virtual ~AudioSubsystemInterface() = default;
  // Chooses the layer and creates the device module and its lister; the
  // caller initialises the module. `taskQueues` must outlive the module.
  virtual void CreateAudioDeviceModule(webrtc::TaskQueueFactory* taskQueues) = 0;
  virtual rtc::scoped_refptr<webrtc::AudioDeviceModule> GetAudioDeviceModule() = 0;
  virtual std::unique_ptr<AudioDeviceLister>& GetDeviceLister() = 0;
  virtual AudioModeType GetMode() = 0;
};

// Owns the device module and its lister. Worker loop only.
class AudioSubsystem : public AudioSubsystemInterface {
 public:
  // `deviceModel` chooses the layer in place of this machine's model (a
  // hook for tests).
  explicit AudioSubsystem(AudioModeType mode,
                          AudioDeviceModuleFactory factory = MakeAudioDeviceModuleFactory(),
                          std::optional<std::string> deviceModel = std::nullopt);
  ~AudioSubsystem() override;

  // A factory without a module for the layer leaves the fallback device
  // (logged as an error, naming it).
  void CreateAudioDeviceModule(webrtc::TaskQueueFactory* taskQueues) override;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> GetAudioDeviceModule() override { return adm_; }
  std::unique_ptr<AudioDeviceLister>& GetDeviceLister() override { return lister_; }
  AudioModeType GetMode() override { return mode_; }

  // Replaces the module by the fallback device (for a module that failed).
  void UseFallbackAudioDevice();
  // The layer of the module in use, as the script numbers it (401
  // included; the fallback device is layer 0).
  int32_t GetAudioLayer() const { return layer_; }

 private:
  void SetModule(rtc::scoped_refptr<webrtc::AudioDeviceModule> adm);

  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
  std::unique_ptr<AudioDeviceLister> lister_;
  const AudioModeType mode_;
  const AudioDeviceModuleFactory factory_;
  const std::optional<std::string> deviceModel_;
  int32_t layer_ = 0;
};

}  // namespace corvane::media
