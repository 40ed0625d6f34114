#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/core/transport_options.h"
#include "voice/corvane.h"
#include "voice/video/synthetic_camera.h"
#include "voice/voice_connection.h"

namespace cvn {

// What the "VoiceEngine" module needs of one voice connection: one virtual per
// library call, so tests can record them. Same threads and rules as
// corvane::voice::Connection; releasing the object releases the connection.
class VoiceConnectionHandle {
 public:
  using EncryptionModesCallback = corvane::voice::Connection::EncryptionModesCallback;
  using VideoCallback = corvane::voice::Connection::VideoCallback;
  using StatsCallback = corvane::voice::Connection::StatsCallback;

  virtual ~VoiceConnectionHandle() = default;
  virtual void MergeUsers(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
                          uint32_t rtxSsrc, bool mute, float volume) = 0;
  virtual void DestroyUser(std::string userId) = 0;
  virtual void GetEncryptionModes(EncryptionModesCallback callback) = 0;
  virtual void SetLocalPan(std::string userId, float left, float right) = 0;
  virtual void SetLocalVolume(std::string userId, float volume) = 0;
  virtual void SetLocalMute(std::string userId, bool muted) = 0;
  virtual void SetTransportOptions(const corvane::TransportOptions& options) = 0;
  virtual void SetPTTActive(bool active, bool priority) = 0;
  virtual void SetVideoBroadcast(bool broadcasting) = 0;
  virtual void SetVideoCallback(VideoCallback callback) = 0;
  virtual void GetStats(StatsCallback callback, int filter) = 0;
};

// What the module needs of the library's top-level object (corvane::Corvane),
// same threads and rules. Destroying it requires every connection handle it
// made to be gone.
class VoiceLibrary {
 public:
  using C = corvane::Corvane;

  virtual ~VoiceLibrary() = default;
  virtual std::shared_ptr<VoiceConnectionHandle> CreateVoiceConnection(
      uint32_t ssrc, std::string userId, std::string serverIp, uint16_t port,
      corvane::voice::Connection::ConnectCallback callback, corvane::TransportOptions firstOptions,
      VoiceConnectionHandle::VideoCallback firstVideoCallback) = 0;
  virtual void SetIdleJitterBufferFlush(bool enabled) = 0;
  virtual void SetBuiltInEchoCancellation(bool enabled) = 0;
  virtual void SetEchoCancellation(bool enabled) = 0;
  virtual void SetNoiseSuppression(bool enabled) = 0;
  virtual void SetAutomaticGainControl(bool enabled) = 0;
  virtual void SetOnDevicesChanged(C::DevicesCallback callback) = 0;
  virtual void GetDevices(C::DevicesCallback callback) = 0;
  virtual void GetInputDevices(C::DeviceListCallback callback) = 0;
  virtual void SetInputDevice(std::string guid) = 0;
  virtual void SetInputDeviceIndex(int index) = 0;
  virtual void GetOutputDevices(C::DeviceListCallback callback) = 0;
  virtual void SetOutputDevice(std::string guid) = 0;
  virtual void SetOutputDeviceIndex(int index) = 0;
  virtual void GetVideoInputDevices(C::CameraListCallback callback) = 0;
  virtual void SetVideoInputDevice(int index) = 0;
  virtual void SetVideoOutputSink(std::string streamId, corvane::media::VideoFrameCallback sink) = 0;
  virtual void SetInputVolume(float volume) = 0;
  virtual void SetOutputVolume(float volume) = 0;
  virtual void SetNoInputThreshold(float thresholdDb) = 0;
  virtual void SetEmitVADLevel(C::LevelCallback callback, bool playback) = 0;
  virtual std::vector<std::string> GetSupportedVideoCodecs() const = 0;
  virtual void GetAudioSubsystem(C::AudioSubsystemCallback callback) = 0;
  virtual void SetKeepAliveChannel(bool enabled) = 0;
};

// Makes the module's engine: audio mode "standard", no log files, the
// engine's default severity. Waits until the media engine runs.
using VoiceLibraryFactory = std::function<std::unique_ptr<VoiceLibrary>()>;

// The real library over corvane::Corvane, with `environment`'s parts (empty
// members: the product's).
std::unique_ptr<VoiceLibrary> MakeCorvaneVoiceLibrary(
    corvane::media::EngineEnvironment environment = {});

// The real library over the synthetic audio device (tone bursts at 48 kHz)
// and two synthetic cameras ("Front", "Back"), for tools and tests on
// machines without sound cards or cameras.
VoiceLibraryFactory MakeSyntheticVoiceLibraryFactory();
// The same over the given cameras.
VoiceLibraryFactory MakeSyntheticVoiceLibraryFactory(
    std::vector<corvane::media::SyntheticCameraDevice> cameras);

// Process-wide; main thread. An empty factory restores the real library.
void SetVoiceLibraryFactory(VoiceLibraryFactory factory);
std::unique_ptr<VoiceLibrary> MakeVoiceLibrary();

}  // namespace cvn
