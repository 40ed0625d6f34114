#include "voice/corvane.h"

#include <utility>

#include "modules/audio_processing/include/audio_processing.h"
#include "native/core/check.h"
#include "voice/audio/device/audio_layer.h"

namespace corvane {
namespace {

// Set on every worker thread of a Corvane: the constructor waits for a
// worker, which must never be the waiting thread itself.
thread_local bool tOnWorkerThread = false;

// Reads the processing configuration, changes it and applies it again, so a
// switch touches only its own component.
template <typename Change>
void ChangeProcessing(media::Engine& engine, Change change) {
  rtc::scoped_refptr<webrtc::AudioState> state = engine.GetAudioState();
  webrtc::AudioProcessing* processing = state ? state->audio_processing() : nullptr;
  if (!processing)
    return;
  webrtc::AudioProcessing::Config config = processing->GetConfig();
  change(config);
  processing->ApplyConfig(config);
}

}  // namespace

Corvane::Corvane(AudioModeType mode, const std::string& logFolder, int logLevel,
                 media::EngineEnvironment environment) {
  CORVANE_CHECK(!tOnWorkerThread &&
                "Corvane must not be created on a worker thread: it waits for a worker");
  // The engine dies on the worker thread, once the loop has left its run.
  loop_ = std::make_shared<uv::ThreadedEventLoop>(uv::ThreadedEventLoop::StartHook(),
                                                  [this] { engine_.reset(); });
  auto construct = [&] {
    tOnWorkerThread = true;
    engine_ = std::make_unique<MediaEngine>(loop_, mode, logFolder, logLevel,
                                            std::move(environment));
  };
  const bool constructed = loop_->PostSync(construct);
  CORVANE_CHECK(constructed && engine_);
}

Corvane::~Corvane() {
  CORVANE_CHECK(!loop_->IsCurrentThread() &&
                "Corvane must not be destroyed on its worker thread: it waits for it to end");
  // The stop drops whatever is still queued. Run it first, then what that
  // turn posted: a connection whose last reference went in there posts its
  // release task then, and its media connection must be gone before the
  // engine. The queue destroys a batch's tasks after running all of them, so
  // a reference held by a task's captures goes only after the first
  // barrier has let us go: the release task it posts may then follow the
  // second barrier, never the third.
  // A released connection then takes its users down a few per turn.
  auto barrier = [] {};
  for (int turn = 0; turn < 3; ++turn)
    loop_->PostSync(barrier);
  while (engine_->GetEngine()->GetClosingConnectionCount() > 0)
    loop_->PostSync(barrier);
  CORVANE_CHECK(engine_->GetEngine()->GetConnectionCount() == 0 &&
                "subsystems did not release event loop refs");

  loop_->Stop();
  CORVANE_CHECK(loop_.use_count() == 1 && "subsystems did not release event loop refs");
  loop_.reset();
  engine_.reset();
}

std::shared_ptr<voice::Connection> Corvane::CreateVoiceConnection(
    uint32_t ssrc, std::string userId, std::string serverIp, uint16_t port,
    voice::Connection::ConnectCallback callback, TransportOptions firstOptions,
    voice::Connection::VideoCallback firstVideoCallback) {
  CORVANE_CHECK(!loop_->IsCurrentThread() &&
                "Corvane::CreateVoiceConnection waits for the worker thread: never call it there");
  return voice::Connection::Create(loop_, ssrc, std::move(userId), std::move(serverIp), port,
                                   std::move(callback), *engine_, std::move(firstOptions),
                                   std::move(firstVideoCallback));
}

void Corvane::SetIdleJitterBufferFlush(bool enabled) {
  PostToEngine([enabled](media::Engine& engine) { engine.SetIdleJitterBufferFlush(enabled); });
}

void Corvane::SetBuiltInEchoCancellation(bool enabled) {
  PostToEngine([enabled](media::Engine& engine) {
    if (engine.GetAudioDeviceModule()->BuiltInAECIsAvailable())
      engine.GetAudioDeviceModule()->EnableBuiltInAEC(enabled);
  });
}

void Corvane::SetEchoCancellation(bool enabled) {
  PostToEngine([enabled](media::Engine& engine) {
    // AEC3 has no suppression level to set: switching it is all there is.
    ChangeProcessing(engine, [enabled](webrtc::AudioProcessing::Config& config) {
      config.echo_canceller.enabled = enabled;
    });
  });
}

void Corvane::SetNoiseSuppression(bool enabled) {
  PostToEngine([enabled](media::Engine& engine) {
    ChangeProcessing(engine, [enabled](webrtc::AudioProcessing::Config& config) {
      if (enabled)
        config.noise_suppression.level = webrtc::AudioProcessing::Config::NoiseSuppression::kHigh;
      config.noise_suppression.enabled = enabled;
    });
  });
}

void Corvane::SetAutomaticGainControl(bool enabled) {
  PostToEngine([enabled](media::Engine& engine) {
    ChangeProcessing(engine, [enabled](webrtc::AudioProcessing::Config& config) {
      auto& gain = config.gain_controller1;
      if (enabled) {
        gain.mode = webrtc::AudioProcessing::Config::GainController1::kAdaptiveAnalog;
        gain.compression_gain_db = 9;
        gain.target_level_dbfs = 3;
        gain.enable_limiter = true;
      }
      gain.enabled = enabled;
    });
  });
}

void Corvane::SetOnDevicesChanged(DevicesCallback callback) {
  PostToEngine([callback = std::move(callback)](media::Engine& engine) {
    engine.SetDevicesChangedCallback(callback);
  });
}

void Corvane::GetDevices(DevicesCallback callback) {
  if (!callback)
    return;
  PostToEngine([callback = std::move(callback)](media::Engine& engine) {
    const auto inputs = engine.GetInputDevices();
    const auto outputs = engine.GetOutputDevices();
    const auto cameras = engine.GetVideoInputDevices();
    callback(inputs, outputs, cameras);
  });
}

void Corvane::GetInputDevices(DeviceListCallback callback) {
  if (!callback)
    return;
  PostToEngine([callback = std::move(callback)](media::Engine& engine) {
    callback(engine.GetInputDevices());
  });
}

void Corvane::SetInputDevice(std::string guid) {
  PostToEngine([guid = std::move(guid)](media::Engine& engine) {
    engine.SetAudioInputDevice(guid);
  });
}

void Corvane::SetInputDeviceIndex(int index) {
  PostToEngine([index](media::Engine& engine) { engine.SetAudioInputDeviceIndex(index); });
}

void Corvane::GetOutputDevices(DeviceListCallback callback) {
  if (!callback)
    return;
  PostToEngine([callback = std::move(callback)](media::Engine& engine) {
    callback(engine.GetOutputDevices());
  });
}

void Corvane::SetOutputDevice(std::string guid) {
  PostToEngine([guid = std::move(guid)](media::Engine& engine) {
    engine.SetAudioOutputDevice(guid);
  });
}

void Corvane::SetOutputDeviceIndex(int index) {
  PostToEngine([index](media::Engine& engine) { engine.SetAudioOutputDeviceIndex(index); });
}

void Corvane::GetVideoInputDevices(CameraListCallback callback) {
  if (!callback)
    return;
  PostToEngine([callback = std::move(callback)](media::Engine& engine) {
    callback(engine.GetVideoInputDevices());
  });
}

void Corvane::SetVideoInputDevice(int index) {
  PostToEngine([index](media::Engine& engine) { engine.SetVideoInputDevice(index); });
}

void Corvane::SetVideoOutputSink(std::string streamId, media::VideoFrameCallback sink) {
  PostToEngine([streamId = std::move(streamId), sink = std::move(sink)](media::Engine& engine) {
    engine.SetVideoSink(streamId, sink);
  });
}

void Corvane::SetInputVolume(float volume) {
  PostToEngine([volume](media::Engine& engine) { engine.SetInputVolume(volume); });
}

void Corvane::SetOutputVolume(float volume) {
  PostToEngine([volume](media::Engine& engine) { engine.SetOutputVolume(volume); });
}

void Corvane::SetNoInputThreshold(float thresholdDb) {
  PostToEngine([thresholdDb](media::Engine& engine) {
    engine.GetNoInputDetector()->SetThreshold(thresholdDb);
  });
}

void Corvane::SetEmitVADLevel(LevelCallback callback, bool playback) {
  PostToEngine([callback = std::move(callback), playback](media::Engine& engine) {
    engine.SetEmitVADLevel(callback, playback);
  });
}

std::vector<std::string> Corvane::GetSupportedVideoCodecs() const {
  // A fixed list: no task, and nothing of the worker's state is read.
  return media::Engine::GetSupportedVideoCodecs();
}

void Corvane::GetAudioSubsystem(AudioSubsystemCallback callback) {
  if (!callback)
    return;
  PostToEngine([callback = std::move(callback)](media::Engine& engine) {
    callback(std::string(AudioModeName(engine.GetAudioSubsystemMode())),
             std::string(media::AudioLayerName(engine.GetAudioLayer())));
  });
}

void Corvane::SetKeepAliveChannel(bool enabled) {
  PostToEngine([enabled](media::Engine& engine) { engine.SetKeepAliveChannel(enabled); });
}

}  // namespace corvane
