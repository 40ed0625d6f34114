/*
 * Adapts the voice library to the module's two interfaces so that they can be swapped in tests.
 * CorvaneConnection and CorvaneLibrary pass each call straight through to the wrapped corvane
 * object. A process-wide factory slot picks which VoiceLibrary MakeVoiceLibrary builds: the one
 * that was set, or the real library when the slot is empty. The synthetic factories build a real
 * CorvaneLibrary whose environment replaces the audio device and cameras with synthetic ones.
 */
#include "voice_module/voice_library.h"

#include <utility>

#include "voice/audio/device/audio_mode.h"
#include "voice/audio/device/synthetic_audio_device.h"

namespace cvn {
namespace {

// Holds the connection by shared_ptr. The handle therefore keeps the library's connection alive
// for as long as any owner of the handle does.
class CorvaneConnection final : public VoiceConnectionHandle {
 public:
  explicit CorvaneConnection(std::shared_ptr<corvane::voice::Connection> c) : c_(std::move(c)) {}

  void MergeUsers(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc, uint32_t rtxSsrc,
                  bool mute, float volume) override {
    c_->MergeUsers(std::move(userId), audioSsrc, videoSsrc, rtxSsrc, mute, volume);
  }
  void DestroyUser(std::string userId) override { c_->DestroyUser(std::move(userId)); }
  void GetEncryptionModes(EncryptionModesCallback callback) override {
    c_->GetEncryptionModes(std::move(callback));
  }
  void SetLocalPan(std::string userId, float left, float right) override {
    c_->SetLocalPan(std::move(userId), left, right);
  }
  void SetLocalVolume(std::string userId, float volume) override {
    c_->SetLocalVolume(std::move(userId), volume);
  }
  void SetLocalMute(std::string userId, bool muted) override {
    c_->SetLocalMute(std::move(userId), muted);
  }
  void SetTransportOptions(const corvane::TransportOptions& options) override {
    c_->SetTransportOptions(options);
  }
  void SetPTTActive(bool active, bool priority) override { c_->SetPTTActive(active, priority); }
  void SetVideoBroadcast(bool broadcasting) override { c_->SetVideoBroadcast(broadcasting); }
  void SetVideoCallback(VideoCallback callback) override {
    c_->SetVideoCallback(std::move(callback));
  }
  void GetStats(StatsCallback callback, int filter) override {
    c_->GetStats(std::move(callback), filter);
  }

 private:
  const std::shared_ptr<corvane::voice::Connection> c_;
};

// Owns the corvane::Corvane by value, so destroying the library destroys the engine. It is built
// with the standard audio mode and the given environment.
class CorvaneLibrary final : public VoiceLibrary {
 public:
  explicit CorvaneLibrary(corvane::media::EngineEnvironment environment)
      : c_(corvane::AudioModeType::standard, "", -1, std::move(environment)) {}

  std::shared_ptr<VoiceConnectionHandle> CreateVoiceConnection(
      uint32_t ssrc, std::string userId, std::string serverIp, uint16_t port,
      corvane::voice::Connection::ConnectCallback callback, corvane::TransportOptions firstOptions,
      VoiceConnectionHandle::VideoCallback firstVideoCallback) override {
    // Each new library connection is wrapped at once. The caller only ever sees the
    // VoiceConnectionHandle.
    return std::make_shared<CorvaneConnection>(c_.CreateVoiceConnection(
        ssrc, std::move(userId), std::move(serverIp), port, std::move(callback),
        std::move(firstOptions), std::move(firstVideoCallback)));
  }
  void SetIdleJitterBufferFlush(bool enabled) override { c_.SetIdleJitterBufferFlush(enabled); }
  void SetBuiltInEchoCancellation(bool enabled) override {
    c_.SetBuiltInEchoCancellation(enabled);
  }
  void SetEchoCancellation(bool enabled) override { c_.SetEchoCancellation(enabled); }
  void SetNoiseSuppression(bool enabled) override { c_.SetNoiseSuppression(enabled); }
  void SetAutomaticGainControl(bool enabled) override { c_.SetAutomaticGainControl(enabled); }
  void SetOnDevicesChanged(C::DevicesCallback callback) override {
    c_.SetOnDevicesChanged(std::move(callback));
  }
  void GetDevices(C::DevicesCallback callback) override { c_.GetDevices(std::move(callback)); }
  void GetInputDevices(C::DeviceListCallback callback) override {
    c_.GetInputDevices(std::move(callback));
  }
  void SetInputDevice(std::string guid) override { c_.SetInputDevice(std::move(guid)); }
  void SetInputDeviceIndex(int index) override { c_.SetInputDeviceIndex(index); }
  void GetOutputDevices(C::DeviceListCallback callback) override {
    c_.GetOutputDevices(std::move(callback));
  }
  void SetOutputDevice(std::string guid) override { c_.SetOutputDevice(std::move(guid)); }
  void SetOutputDeviceIndex(int index) override { c_.SetOutputDeviceIndex(index); }
  void GetVideoInputDevices(C::CameraListCallback callback) override {
    c_.GetVideoInputDevices(std::move(callback));
  }
  void SetVideoInputDevice(int index) override { c_.SetVideoInputDevice(index); }
  void SetVideoOutputSink(std::string streamId, corvane::media::VideoFrameCallback sink) override {
    c_.SetVideoOutputSink(std::move(streamId), std::move(sink));
  }
  void SetInputVolume(float volume) override { c_.SetInputVolume(volume); }
  void SetOutputVolume(float volume) override { c_.SetOutputVolume(volume); }
  void SetNoInputThreshold(float thresholdDb) override { c_.SetNoInputThreshold(thresholdDb); }
  void SetEmitVADLevel(C::LevelCallback callback, bool playback) override {
    c_.SetEmitVADLevel(std::move(callback), playback);
  }
  std::vector<std::string> GetSupportedVideoCodecs() const override {
    return c_.GetSupportedVideoCodecs();
  }
  void GetAudioSubsystem(C::AudioSubsystemCallback callback) override {
    c_.GetAudioSubsystem(std::move(callback));
  }
  void SetKeepAliveChannel(bool enabled) override { c_.SetKeepAliveChannel(enabled); }

 private:
  corvane::Corvane c_;
};

// A function-local static, made on the first call and empty until SetVoiceLibraryFactory stores
// something.
VoiceLibraryFactory& Factory() {
  static VoiceLibraryFactory factory;
  return factory;
}

}  // namespace

std::unique_ptr<VoiceLibrary> MakeCorvaneVoiceLibrary(corvane::media::EngineEnvironment environment) {
  return std::make_unique<CorvaneLibrary>(std::move(environment));
}

VoiceLibraryFactory MakeSyntheticVoiceLibraryFactory() {
  // Both default cameras share one capability set and differ only in name and guid.
  auto capabilities = corvane::media::SyntheticCameras::DefaultCapabilities();
  return MakeSyntheticVoiceLibraryFactory(
      {{.name = "Front", .guid = "synthetic-front", .capabilities = capabilities},
       {.name = "Back", .guid = "synthetic-back", .capabilities = capabilities}});
}

VoiceLibraryFactory MakeSyntheticVoiceLibraryFactory(
    std::vector<corvane::media::SyntheticCameraDevice> cameras) {
  // The cameras are captured by value. Each call of the returned factory makes a fresh
  // SyntheticCameras from them, so every engine it builds gets its own devices.
  return [cameras = std::move(cameras)] {
    // Shared by the engine's enumerator and capturer hooks, which outlive
    // this function.
    auto devices = std::make_shared<corvane::media::SyntheticCameras>(cameras);
    corvane::media::EngineEnvironment environment;
    // The engine's arguments are ignored; every request gets a new synthetic device with default
    // settings.
    environment.createAudioDevice = [](int32_t, webrtc::TaskQueueFactory*)
        -> rtc::scoped_refptr<webrtc::AudioDeviceModule> {
      return corvane::media::SyntheticAudioDevice::Create({});
    };
    // The enumerator and camera opener capture the same devices pointer. Cameras listed by one can
    // therefore be opened by the other.
    environment.createCameraEnumerator = [devices] { return devices->CreateDeviceInfo(); };
    environment.openCamera = [devices](const std::string& name, const std::string& guid) {
      return devices->Open(name, guid);
    };
    return MakeCorvaneVoiceLibrary(std::move(environment));
  };
}

void SetVoiceLibraryFactory(VoiceLibraryFactory factory) { Factory() = std::move(factory); }

// With no factory set, this is the same as MakeCorvaneVoiceLibrary with an empty environment.
std::unique_ptr<VoiceLibrary> MakeVoiceLibrary() {
  if (Factory()) return Factory()();
  return MakeCorvaneVoiceLibrary();
}

}  // namespace cvn
