#pragma once

#include <uv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/video/video_bitrate_allocator_factory.h"
#include "call/call_config.h"
#include "modules/video_capture/video_capture.h"
#include "native/core/check.h"
#include "native/uv/post_queue.h"
#include "native/uv/threaded_event_loop.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "voice/audio/audio_pipeline.h"
#include "voice/audio/device/audio_device.h"
#include "voice/audio/device/audio_mode.h"
#include "voice/audio/device/device_description.h"
#include "voice/audio/vad_detector.h"
#include "voice/engine/attenuation_controller.h"
#include "voice/engine/audio_engine.h"
#include "voice/engine/device_change_listener.h"
#include "voice/engine/engine_factory.h"
#include "voice/engine/field_trials.h"
#include "voice/engine/uv_loop_thread.h"
#include "voice/engine/webrtc_logging.h"
#include "voice/video/camera_capturer.h"
#include "voice/video/video_frame.h"
#include "voice/video/video_input_device.h"

namespace corvane::media {

// Where the engine gets what it does not make itself. The factory is
// required; the other members, empty, take the defaults: WebRTC's camera
// enumerator and capture module (the audio device modules come through
// AudioSubsystem; MediaEngine fills both from the product's defaults).
struct EngineEnvironment {
  // Makes connections and local audio channels; required (MediaEngine
  // gives the product's).
  std::shared_ptr<EngineFactory> factory;
  AudioDeviceModuleFactory createAudioDevice;
  std::function<std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>()> createCameraEnumerator;
  CameraCapturerFactory openCamera;
};

// A registry entry: the stream's sink, and whether the engine opened it as a
// camera preview (keyed by the camera's guid) rather than a stream's owner
// registering it.
class RegisteredVideoStream : public VideoStreamSink {
 public:
  RegisteredVideoStream(std::shared_ptr<AdaptedVideoSource> source, bool preview)
      : VideoStreamSink(std::move(source)), preview_(preview) {}
  bool preview() const { return preview_; }

 private:
  const bool preview_;
};

// The one media engine that all connections share. Lives on the worker loop:
// every public method runs there and checks so (a fatal check), except
// GetSupportedVideoCodecs and the accessors marked "any thread", which read
// only what is fixed from construction to teardown (or atomic).
class Engine : public sigslot::has_slots<sigslot::single_threaded> {
 public:
  using Signal = sigslot::signal1<Engine*, sigslot::single_threaded>;
  using LevelCallback = std::function<void(float level, unsigned speaking)>;

  static constexpr uint64_t kDevicePollIntervalMs = 1000;

  Engine(std::shared_ptr<uv::ThreadedEventLoop> loop, std::unique_ptr<AudioSubsystem> subsystem,
         const std::string& logFolder, int logLevel, EngineEnvironment environment = {});
  ~Engine() override;

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Connections. The caller owns the connection; it must be gone before the
  // engine.
  std::shared_ptr<EngineConnection> CreateConnection(std::string&& userId, uint32_t audioSsrc,
                                                     uint32_t videoSsrc, uint32_t rtxSsrc);
  void OnConnectionDestroyed();
  // Any thread.
  int64_t GetConnectionCount() const { return connectionCount_.load(); }
  // Connections whose teardown, spread over loop turns, has begun and not
  // ended: their owner has let go, and they end within a few turns.
  void CountClosingConnection(int delta) { closingCount_.fetch_add(delta); }
  int64_t GetClosingConnectionCount() const { return closingCount_.load(); }

  // Voice levels: a callback switches reports on (with a local channel that
  // keeps the microphone running and, with `playback`, plays it back); an
  // empty one switches them off.
  void SetEmitVADLevel(const LevelCallback& callback, bool playback);

  // Devices. Index -1 is "default"; other indexes name an entry of the
  // cached lists.
  void SetAudioInputDeviceIndex(int index);
  void SetAudioOutputDeviceIndex(int index);
  void SetAudioInputDevice(const std::string& id);
  void SetAudioOutputDevice(const std::string& id);
  bool HasAudioInputDevice();
  // The audio layer of the device module in use, as the script numbers it
  // (401 for the legacy device).
  int GetAudioLayer();
  void SetInputVolume(float volume);
  void SetOutputVolume(float volume);
  float GetInputVolume() const {
    CheckOnWorker();
    return inputVolume_;
  }
  float GetOutputVolume() const {
    CheckOnWorker();
    return outputVolume_;
  }
  std::vector<DeviceDescription> GetInputDevices() const {
    CheckOnWorker();
    return inputDevices_;
  }
  std::vector<DeviceDescription> GetOutputDevices() const {
    CheckOnWorker();
    return outputDevices_;
  }
  std::vector<VideoInputDeviceDescription> GetVideoInputDevices() const {
    CheckOnWorker();
    return videoInputDevices_;
  }
  void SetDevicesChangedCallback(const DevicesChangedCallback& callback);
  // The device poll's body; the poll timer runs it every second.
  void CheckDevices();

  // Video streams.
  std::string RegisterVideoStream(const std::shared_ptr<AdaptedVideoSource>& source);
  bool UnregisterVideoStream(const std::string& id);
  // Binds a renderer to a stream id; an id that is a camera's guid opens that
  // camera as a preview (and an empty callback closes the preview).
  void SetVideoSink(const std::string& id, const VideoFrameCallback& callback);
  void SetVideoInputDevice(int index);
  std::shared_ptr<VideoInputDevice> GetVideoInputDevice() const {
    CheckOnWorker();
    return videoInputDevice_;
  }
  int NextId() {
    CheckOnWorker();
    return nextStreamId_++;
  }

  // Audio senders: the microphone runs while an input holder exists and at
  // least one sender is registered.
  void AddAudioSender(const void* sender);
  void RemoveAudioSender(const void* sender);
  size_t GetAudioSenderCount() const {
    CheckOnWorker();
    return audioSenders_.size();
  }
  void SetKeepAliveChannel(bool on);

  // The codec names the factories can make, "VP8" first. Any thread.
  static std::vector<std::string> GetSupportedVideoCodecs();

  // Audio parts. Any thread: fixed from construction to teardown.
  AudioPipeline* GetAudioPipeline() const { return audioPipeline_.get(); }
  AttenuationController* GetAttenuationController() const { return attenuationController_.get(); }
  AudioEngine* GetAudioEngine() const { return audioEngine_.get(); }
  AudioModeType GetAudioSubsystemMode() const { return audioMode_; }
  rtc::scoped_refptr<webrtc::AudioDeviceModule> GetAudioDeviceModule() const {
    return audioEngine_->GetAudioDeviceModule();
  }
  webrtc::AudioTransport* GetAudioTransport() const { return audioEngine_->GetAudioTransport(); }
  rtc::scoped_refptr<webrtc::AudioState> GetAudioState() const {
    return audioEngine_->GetAudioState();
  }
  rtc::scoped_refptr<webrtc::AudioEncoderFactory> GetAudioEncoderFactory() const {
    return audioEngine_->GetAudioEncoderFactory();
  }
  rtc::scoped_refptr<webrtc::AudioDecoderFactory> GetAudioDecoderFactory() const {
    return audioEngine_->GetAudioDecoderFactory();
  }
  VadLevelEmitter* GetVadLevelEmitter() const { return vadLevelEmitter_.get(); }
  NoInputDetector* GetNoInputDetector() const { return noInputDetector_.get(); }
  uv_loop_t* GetLoop() const { return loop_->GetLoop(); }

  // What every webrtc::Call of this engine shares; all of it outlives the
  // calls. The media connection and the local audio channel build their call
  // from ConfigureCall, which sets the engine's field trials, task-queue
  // factory and audio state (the call aborts without trials).
  void ConfigureCall(webrtc::CallConfig& config) const;
  const webrtc::FieldTrialsView& GetFieldTrials() const { return fieldTrials_; }
  webrtc::TaskQueueFactory* GetTaskQueueFactory() const {
    return audioEngine_->GetTaskQueueFactory();
  }
  // WebRTC's built-in allocator, for the settings of video send streams.
  webrtc::VideoBitrateAllocatorFactory* GetVideoBitrateAllocatorFactory() const {
    return videoBitrateAllocatorFactory_.get();
  }

  // Worker loop.
  std::unique_ptr<AudioOutputDevice>& GetAudioOutputDevice() {
    CheckOnWorker();
    return outputDevice_;
  }
  bool GetIdleJitterBufferFlush() const {
    CheckOnWorker();
    return idleJitterBufferFlush_;
  }
  void SetIdleJitterBufferFlush(bool on) {
    CheckOnWorker();
    idleJitterBufferFlush_ = on;
  }
  uint16_t RandomUint16() {
    CheckOnWorker();
    return randomDistribution_(randomEngine_);
  }

  Signal SignalDevicesChanged;
  Signal SignalInputDeviceChanged;
  Signal SignalOutputDeviceChanged;
  Signal SignalVideoInputDeviceChanged;
  Signal SignalInputVolumeChanged;
  Signal SignalOutputVolumeChanged;

 private:
  // Fatal unless on the worker loop: the engine's containers and signals
  // take no lock.
  void CheckOnWorker() const { CORVANE_CHECK(loop_->IsCurrentThread()); }
  // Slot of SignalDevicesChanged, connected first: the lists to the
  // devices-changed callback.
  void ReportDevicesChanged(Engine* engine);

  static void OnDevicePoll(uv_timer_t* timer);
  // Inserts nothing for an empty id or source, or when the id is taken.
  void InsertVideoStream(const std::string& id, std::shared_ptr<AdaptedVideoSource> source,
                         bool preview);
  // Removes the entry only when it is a camera preview.
  void RemovePreview(const std::string& id);
  // -1 selects "default", an index inside `devices` that entry; others nothing.
  void SelectAudioDeviceByIndex(int index, const std::vector<DeviceDescription>& devices,
                                void (Engine::*select)(const std::string&));
  // Takes a fresh audio list when it differs from the cached one.
  void UpdateAudioDevices(std::vector<DeviceDescription>& cached,
                          std::vector<DeviceDescription> fresh);

  std::shared_ptr<uv::ThreadedEventLoop> loop_;
  // Shared by every call; declared early so they go after everything else.
  const EngineFieldTrials fieldTrials_;
  const std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> videoBitrateAllocatorFactory_;
  // Destroyed explicitly at the end of the teardown, after every WebRTC
  // object that may post to it.
  std::unique_ptr<UvLoopThread> rtcThread_;
  EngineEnvironment environment_;
  std::unordered_map<std::string, std::unique_ptr<RegisteredVideoStream>> videoStreams_;
  std::atomic<int64_t> connectionCount_{0};
  std::atomic<int64_t> closingCount_{0};
  const AudioModeType audioMode_;
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> deviceInfo_;
  std::shared_ptr<VideoInputDevice> videoInputDevice_;
  std::vector<VideoInputDeviceDescription> videoInputDevices_;
  CameraSourceCache cameraSources_;
  std::unique_ptr<AudioPipeline> audioPipeline_;
  std::unique_ptr<AudioEngine> audioEngine_;
  std::unique_ptr<AudioInputDevice> inputDevice_;
  std::vector<DeviceDescription> inputDevices_;
  std::unordered_set<const void*> audioSenders_;
  float inputVolume_ = 1.0f;
  bool idleJitterBufferFlush_ = false;
  std::unique_ptr<AudioOutputDevice> outputDevice_;
  std::vector<DeviceDescription> outputDevices_;
  float outputVolume_ = 1.0f;
  uv_timer_t* devicePollTimer_ = nullptr;
  std::unique_ptr<FileRotatingLogSink> logSink_;
  std::unique_ptr<EngineAudioChannel> vadLevelChannel_;
  std::unique_ptr<EngineAudioChannel> keepAliveChannel_;
  int nextStreamId_ = 1;
  std::unique_ptr<VadLevelEmitter> vadLevelEmitter_;
  std::unique_ptr<AttenuationController> attenuationController_;
  std::unique_ptr<NoInputDetector> noInputDetector_;
  std::random_device randomDevice_{"/dev/urandom"};
  std::mt19937 randomEngine_{randomDevice_()};
  std::uniform_int_distribution<uint16_t> randomDistribution_{0, 65535};
  std::unique_ptr<DeviceChangeListener> deviceChangeListener_;
  uv::PostQueue postQueue_;
};

}  // namespace corvane::media
