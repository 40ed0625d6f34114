#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "native/core/transport_options.h"
#include "native/uv/threaded_event_loop.h"
#include "voice/audio/device/audio_mode.h"
#include "voice/audio/device/device_description.h"
#include "voice/media_engine.h"
#include "voice/video/video_frame.h"
#include "voice/voice_connection.h"

namespace corvane {

// The library's top-level object: owns the worker loop and the media engine,
// which lives there. One per process.
//
// Threads: every operation may be called from any thread but the worker's.
// The engine-wide operations copy their arguments into a task for the worker
// loop and return at once; tasks run in call order, so a query's reply sees
// every operation called before it. Replies run on the worker thread, once;
// a query given an empty reply posts nothing. Three calls differ: the
// constructor and CreateVoiceConnection wait for the worker, and
// GetSupportedVideoCodecs answers on the caller's thread.
class Corvane {
 public:
  using DevicesCallback = media::DevicesChangedCallback;
  using DeviceListCallback = std::function<void(const std::vector<media::DeviceDescription>&)>;
  using CameraListCallback =
      std::function<void(const std::vector<media::VideoInputDeviceDescription>&)>;
  using LevelCallback = media::Engine::LevelCallback;
  using AudioSubsystemCallback =
      std::function<void(const std::string& modeName, const std::string& layerName)>;

  // Waits until the engine exists on the worker thread. `environment` is
  // for tests (devices, cameras, factories); empty members take the
  // product's parts.
  Corvane(AudioModeType mode, const std::string& logFolder, int logLevel,
          media::EngineEnvironment environment = {});
  // Drains what the worker loop still has to run (a connection released in
  // that last turn is closed), then stops it; the engine dies on the worker
  // thread. Every voice connection must have been released before: a fatal
  // check otherwise. Never on the worker thread.
  ~Corvane();

  Corvane(const Corvane&) = delete;
  Corvane& operator=(const Corvane&) = delete;

  // Waits until the connection's connect task has run on the worker;
  // `firstOptions` and `firstVideoCallback` are applied there before the
  // attempt starts. Corvane keeps no reference to the connection.
  std::shared_ptr<voice::Connection> CreateVoiceConnection(
      uint32_t ssrc, std::string userId, std::string serverIp, uint16_t port,
      voice::Connection::ConnectCallback callback, TransportOptions firstOptions = {},
      voice::Connection::VideoCallback firstVideoCallback = {});

  void SetIdleJitterBufferFlush(bool enabled);
  // Only on a device module that has a built-in echo canceller.
  void SetBuiltInEchoCancellation(bool enabled);
  // The engine's audio processing. Disabling flips only `enabled`.
  void SetEchoCancellation(bool enabled);
  void SetNoiseSuppression(bool enabled);
  void SetAutomaticGainControl(bool enabled);

  // An empty callback is stored too: changes are then reported to nobody.
  void SetOnDevicesChanged(DevicesCallback callback);
  // (inputs, outputs, cameras), once.
  void GetDevices(DevicesCallback callback);
  void GetInputDevices(DeviceListCallback callback);
  void SetInputDevice(std::string guid);
  // -1 is "default"; an index outside the list changes nothing.
  void SetInputDeviceIndex(int index);
  void GetOutputDevices(DeviceListCallback callback);
  void SetOutputDevice(std::string guid);
  void SetOutputDeviceIndex(int index);
  void GetVideoInputDevices(CameraListCallback callback);
  void SetVideoInputDevice(int index);
  // The sink gets frames on the thread that delivers them; an empty one
  // removes the sink.
  void SetVideoOutputSink(std::string streamId, media::VideoFrameCallback sink);
  void SetInputVolume(float volume);
  void SetOutputVolume(float volume);
  void SetNoInputThreshold(float thresholdDb);
  // Levels come on the audio capture thread, at most every 100 ms; an empty
  // callback stops them.
  void SetEmitVADLevel(LevelCallback callback, bool playback);
  // Any thread; no task.
  std::vector<std::string> GetSupportedVideoCodecs() const;
  void GetAudioSubsystem(AudioSubsystemCallback callback);
  void SetKeepAliveChannel(bool enabled);

  // For tests: the worker loop, and the engine handle (use the engine only
  // on the worker loop).
  uv::ThreadedEventLoop& GetWorkerLoop() const { return *loop_; }
  const MediaEngine& GetMediaEngine() const { return *engine_; }

 private:
  // Posts `work` as a task of its own type; on the worker thread it gets the
  // engine, held only while it runs.
  template <typename Work>
  void PostToEngine(Work&& work) {
    loop_->Post([this, work = std::forward<Work>(work)]() mutable {
      std::shared_ptr<media::Engine> engine = engine_->GetEngine();
      work(*engine);
    });
  }

  std::shared_ptr<uv::ThreadedEventLoop> loop_;
  // Written only on the worker thread: set by the construction task (before
  // the constructor returns), emptied by the loop's stop hook.
  std::unique_ptr<MediaEngine> engine_;
};

}  // namespace corvane
