/*
 * Runs the one media engine on the worker loop. The constructor wires up WebRTC's thread and
 * logging, builds the AudioEngine around the pipeline's capture hook, and starts a timer that
 * calls CheckDevices every second. CheckDevices refreshes the cached audio lists through the
 * lister, posting each answer back to the loop, and rereads the cameras; any difference fires
 * SignalDevicesChanged, whose first slot hands the lists to the DeviceChangeListener. Registered
 * audio senders decide whether the microphone holder records. Video streams share one map keyed by
 * id, with camera previews under the camera's guid. The destructor undoes all of this in
 * dependency order.
 */
#include "voice/engine/engine.h"

#include <cmath>
#include <cstdlib>

#include "api/video/builtin_video_bitrate_allocator_factory.h"
#include "modules/video_capture/video_capture_factory.h"
#include "native/core/check.h"
#include "native/core/clock.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"
#include "voice/video/vcm_camera_capturer.h"
#include "voice/video/video_codec_factories.h"

namespace corvane::media {
namespace {

// Close callback for the poll timer: the handle came from malloc, so it is freed only here, once
// libuv has released it.
void FreeTimer(uv_handle_t* handle) {
  std::free(handle);
}

// Fills only the empty hooks; an enumerator or camera opener the caller supplied is kept as is.
EngineEnvironment WithDefaults(EngineEnvironment environment) {
  if (!environment.createCameraEnumerator) {
    environment.createCameraEnumerator = [] {
      return std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>(
          webrtc::VideoCaptureFactory::CreateDeviceInfo());
    };
  }
  if (!environment.openCamera)
    environment.openCamera = &CreateVcmCameraCapturer;
  return environment;
}

// The camera list as the enumerator reports it now; names and guids stay
// NUL-terminated inside their fields.
std::vector<VideoInputDeviceDescription> ReadCameras(
    webrtc::VideoCaptureModule::DeviceInfo* info) {
  std::vector<VideoInputDeviceDescription> cameras;
  // A null enumerator yields an empty list, which CheckDevices compares like any other.
  if (!info)
    return cameras;
  const uint32_t count = info->NumberOfDevices();
  cameras.resize(count, VideoInputDeviceDescription{});
  for (uint32_t i = 0; i < count; ++i) {
    auto& camera = cameras[i];
    camera.index = static_cast<int32_t>(i);
    // Each size is one less than its field and the entry was value-initialized, so the last byte
    // is never written and stays zero even when a name fills the buffer.
    info->GetDeviceName(i, camera.name, sizeof(camera.name) - 1, camera.guid,
                        sizeof(camera.guid) - 1, nullptr, 0);
  }
  return cameras;
}

}  // namespace

// Members initialize in declaration order: environment_ is ready before deviceInfo_ calls its
// enumerator. audioMode_ reads the subsystem before the body moves it into AudioEngine.
Engine::Engine(std::shared_ptr<uv::ThreadedEventLoop> loop,
               std::unique_ptr<AudioSubsystem> subsystem, const std::string& logFolder,
               int logLevel, EngineEnvironment environment)
    : loop_(std::move(loop)),
      videoBitrateAllocatorFactory_(webrtc::CreateBuiltinVideoBitrateAllocatorFactory()),
      environment_(WithDefaults(std::move(environment))),
      audioMode_(subsystem->GetMode()),
      deviceInfo_(environment_.createCameraEnumerator()),
      audioPipeline_(std::make_unique<AudioPipeline>(NanoClock{}, loop_)),
      vadLevelEmitter_(std::make_unique<VadLevelEmitter>()),
      attenuationController_(std::make_unique<AttenuationController>()),
      noInputDetector_(std::make_unique<NoInputDetector>()),
      postQueue_(loop_->GetLoop()) {
  CheckOnWorker();
  // Installed before main already; named here so every program that runs
  // the engine links it.
  InstallWebRtcClock();
  // The engine makes no connection of its own kind: MediaEngine gives the
  // product's factory, tests their fakes.
  CORVANE_CHECK(environment_.factory);
  videoStreams_.max_load_factor(1.0f);
  cameraSources_.max_load_factor(1.0f);
  audioSenders_.max_load_factor(1.0f);

  // Makes a WebRTC thread wrapper over the worker loop the current rtc::Thread, so WebRTC objects
  // built on the worker find it.
  rtcThread_ = std::make_unique<UvLoopThread>(loop_->GetLoop());
  rtc::ThreadManager::Instance()->SetCurrentThread(rtcThread_.get());

  logSink_ = SetUpWebRtcLogging(logFolder, logLevel);

  // The pipeline's captured-frame hook is handed over once. AudioEngine passes it each processed
  // capture frame.
  audioEngine_ = std::make_unique<AudioEngine>(std::move(subsystem),
                                               audioPipeline_->TakeCapturedFrameHook());

  deviceChangeListener_ = std::make_unique<DeviceChangeListener>();
  // This slot is connected before any other, so the devices-changed callback hears of a change
  // first.
  SignalDevicesChanged.connect(this, &Engine::ReportDevicesChanged);

  devicePollTimer_ = static_cast<uv_timer_t*>(std::malloc(sizeof(uv_timer_t)));
  CORVANE_CHECK(devicePollTimer_ != nullptr);
  uv_timer_init(loop_->GetLoop(), devicePollTimer_);
  devicePollTimer_->data = this;
  // A timeout of 0 runs the first poll on the next loop turn, then every kDevicePollIntervalMs
  // (1000 ms). The data field lets the static callback find the engine.
  uv_timer_start(devicePollTimer_, &Engine::OnDevicePoll, 0, kDevicePollIntervalMs);

  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = GetAudioDeviceModule();
  audioPipeline_->Install(adm, GetAudioTransport());
  // The no-input detector observes the pipeline for the engine's whole life and is removed in the
  // destructor.
  audioPipeline_->AddObserver(noInputDetector_.get(), 0);
}

Engine::~Engine() {
  CheckOnWorker();
  // Drops the VAD channel and takes the emitter off the pipeline while the pipeline still exists.
  SetEmitVADLevel({}, false);
  audioPipeline_->RemoveObserver(noInputDetector_.get());

  // Unhooked first, so WebRTC log lines written during the rest of the teardown do not reach a
  // freed sink.
  if (logSink_)
    rtc::LogMessage::RemoveLogToStream(logSink_.get());

  deviceChangeListener_.reset();

  if (devicePollTimer_) {
    // Clearing data first makes OnDevicePoll return early if the callback still runs. The memory
    // is freed only by FreeTimer, after uv_close completes.
    devicePollTimer_->data = nullptr;
    uv_timer_stop(devicePollTimer_);
    uv_close(reinterpret_cast<uv_handle_t*>(devicePollTimer_), &FreeTimer);
    devicePollTimer_ = nullptr;
  }

  // The channels and device holders go before audioEngine_, because the holders keep raw pointers
  // to the device module it owns.
  vadLevelChannel_.reset();
  keepAliveChannel_.reset();
  inputDevice_.reset();
  outputDevice_.reset();

  // AudioEngine's destructor terminates the device module; only then is the pipeline uninstalled
  // and destroyed.
  audioEngine_.reset();
  audioPipeline_->Uninstall();
  audioPipeline_.reset();

  // Fatal if any connection created here has not yet signalled its destruction.
  CORVANE_CHECK(!connectionCount_ && "all connections must be closed by now");

  // WebRTC's thread of the worker goes last: the streams' sources and the
  // cameras may still reach it while they are taken down. Its destructor
  // also takes it out of WebRTC's registry.
  videoStreams_.clear();
  videoInputDevice_.reset();
  cameraSources_.clear();
  deviceInfo_.reset();
  rtcThread_.reset();
}

std::shared_ptr<EngineConnection> Engine::CreateConnection(std::string&& userId,
                                                           uint32_t audioSsrc,
                                                           uint32_t videoSsrc,
                                                           uint32_t rtxSsrc) {
  CheckOnWorker();
  CORVANE_CHECK(environment_.factory);
  std::shared_ptr<EngineConnection> connection =
      environment_.factory->CreateConnection(this, loop_->GetLoop());
  CORVANE_CHECK(connection);
  connection->SignalDestroyed.connect(this, &Engine::OnConnectionDestroyed);
  connection->CreateLocalUser(std::move(userId), audioSsrc, videoSsrc, rtxSsrc);
  // Counted only after the factory and CreateLocalUser have returned. The SignalDestroyed slot
  // takes the count back down.
  connectionCount_.fetch_add(1);
  return connection;
}

void Engine::OnConnectionDestroyed() {
  CheckOnWorker();
  // fetch_sub returns the previous count, so 1 means the last connection just went. For example,
  // going from 2 to 1 leaves playout running.
  if (connectionCount_.fetch_sub(1) == 1 && outputDevice_) {
    RTC_LOG(LS_INFO) << "Stoppng audio output device";
    outputDevice_->Stop();
  }
}

void Engine::SetEmitVADLevel(const LevelCallback& callback, bool playback) {
  CheckOnWorker();
  if (callback) {
    CORVANE_CHECK(environment_.factory);
    // The new channel registers as a sender before the old one leaves, so the
    // microphone keeps running across the swap.
    auto channel =
        environment_.factory->CreateLocalAudioChannel(this, loop_->GetLoop(), playback);
    // After the swap, `channel` holds the old channel, which is destroyed only after the new one
    // exists.
    std::swap(vadLevelChannel_, channel);
    channel.reset();
  } else {
    vadLevelChannel_.reset();
  }

  VadOptions options;
  options.levelCallback = callback;
  options.vadAutoThreshold = 3;
  // Once this returns the old callback is not running and never runs again.
  vadLevelEmitter_->SetOptions(options);
  // Without a callback, the emitter leaves the pipeline, so no level work runs while reports are
  // off.
  if (callback)
    audioPipeline_->AddObserver(vadLevelEmitter_.get(), 0);
  else
    audioPipeline_->RemoveObserver(vadLevelEmitter_.get());
}

void Engine::SetAudioInputDeviceIndex(int index) {
  CheckOnWorker();
  RTC_LOG(LS_INFO) << "Setting audio input device index: " << index;
  SelectAudioDeviceByIndex(index, inputDevices_, &Engine::SetAudioInputDevice);
}

void Engine::SetAudioOutputDeviceIndex(int index) {
  CheckOnWorker();
  RTC_LOG(LS_INFO) << "Setting audio output device index: " << index;
  SelectAudioDeviceByIndex(index, outputDevices_, &Engine::SetAudioOutputDevice);
}

void Engine::SelectAudioDeviceByIndex(int index, const std::vector<DeviceDescription>& devices,
                                      void (Engine::*select)(const std::string&)) {
  // With three cached devices, index 2 selects devices[2]'s guid. Index 3 or -2 does nothing, and
  // the current holder stays.
  if (index == -1)
    (this->*select)(kDefaultDeviceId);
  else if (index >= 0 && static_cast<size_t>(index) < devices.size())
    (this->*select)(devices[index].Guid());
}

void Engine::SetAudioInputDevice(const std::string& id) {
  CheckOnWorker();
  RTC_LOG(LS_INFO) << "Setting audio input device: '" << foundation::EscapeForLog(id) << "'";
  // The old holder stops recording before the new one selects its device.
  inputDevice_.reset();
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = GetAudioDeviceModule();
  inputDevice_ = std::make_unique<AudioInputDevice>(id, adm.get(), audioEngine_->GetDeviceLister());
  // With no sender registered, the new holder stays stopped until AddAudioSender starts it.
  // Listeners are signalled only when recording has started.
  if (!audioSenders_.empty()) {
    inputDevice_->Start();
    SignalInputDeviceChanged(this);
  }
}

void Engine::SetAudioOutputDevice(const std::string& id) {
  CheckOnWorker();
  // The old holder is destroyed before the new one is built, so two output holders never drive the
  // module at once.
  outputDevice_.reset();
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = GetAudioDeviceModule();
  outputDevice_ =
      std::make_unique<AudioOutputDevice>(id, adm.get(), audioEngine_->GetDeviceLister());
  // The connections start playout when this reaches them.
  SignalOutputDeviceChanged(this);
}

bool Engine::HasAudioInputDevice() {
  CheckOnWorker();
  bool answered = false;
  bool hasDevice = false;
  audioEngine_->GetDeviceLister()->HasRecordingDevices([&](bool has) {
    hasDevice = has;
    answered = true;
  });
  // The worker loop must not wait for an answer that may never come.
  CORVANE_CHECK(answered && "the device lister answers before it returns");
  return hasDevice;
}

int Engine::GetAudioLayer() {
  CheckOnWorker();
  // The subsystem knows the script's number; the module cannot say 401 in
  // WebRTC's enum.
  return audioEngine_->GetSubsystem()->GetAudioLayer();
}

void Engine::SetInputVolume(float volume) {
  CheckOnWorker();
  // Written so that NaN lands on 0.
  inputVolume_ = volume > 0.0f ? std::min(volume, 1.0f) : 0.0f;
  SignalInputVolumeChanged(this);
}

void Engine::SetOutputVolume(float volume) {
  CheckOnWorker();
  // Gains above 1 are allowed; NaN and negative gains are silence.
  outputVolume_ = volume > 0.0f ? volume : 0.0f;
  SignalOutputVolumeChanged(this);
}

void Engine::SetDevicesChangedCallback(const DevicesChangedCallback& callback) {
  CheckOnWorker();
  deviceChangeListener_->SetCallback(callback);
}

void Engine::OnDevicePoll(uv_timer_t* timer) {
  // A cleared data field means the engine is being torn down; the tick is ignored.
  if (!timer || !timer->data)
    return;
  static_cast<Engine*>(timer->data)->CheckDevices();
}

void Engine::CheckDevices() {
  CheckOnWorker();
  const bool reopen = audioPipeline_->ShouldReopenDefaultAudioDevices();
  // Reopening always implies a refresh, so the lists are current when the default holders are
  // rebuilt.
  const bool refresh = reopen || audioPipeline_->ShouldRefreshAudioDeviceLists();
  if (refresh) {
    // The lister may answer later; the comparison always runs on the loop.
    AudioDeviceLister* lister = audioEngine_->GetDeviceLister();
    // Each answer becomes a task on postQueue_, so the cached lists are only touched on the worker
    // loop. Inputs and outputs update separately, and each may fire the signal.
    lister->GetRecordingDevices([this](AudioDeviceLister::DeviceList devices) {
      postQueue_.Post([this, devices = std::move(devices)]() mutable {
        UpdateAudioDevices(inputDevices_, std::move(devices));
      });
    });
    lister->GetPlayoutDevices([this](AudioDeviceLister::DeviceList devices) {
      postQueue_.Post([this, devices = std::move(devices)]() mutable {
        UpdateAudioDevices(outputDevices_, std::move(devices));
      });
    });
  }
  // Only holders on the default id are rebuilt, so they pick up whatever the system default now
  // is. Holders on a specific guid stay.
  if (reopen) {
    if (inputDevice_ && inputDevice_->guid() == kDefaultDeviceId)
      SetAudioInputDevice(kDefaultDeviceId);
    if (outputDevice_ && outputDevice_->guid() == kDefaultDeviceId)
      SetAudioOutputDevice(kDefaultDeviceId);
  }

  std::vector<VideoInputDeviceDescription> cameras = ReadCameras(deviceInfo_.get());
  std::swap(videoInputDevices_, cameras);
  // After the swap, `cameras` holds the previous list, so the check is old against new. Unplugging
  // the only camera turns one entry into none and fires the signal.
  if (cameras != videoInputDevices_)
    SignalDevicesChanged(this);
}

void Engine::ReportDevicesChanged(Engine* /*engine*/) {
  // The three lists are copied only when a callback would receive them.
  if (deviceChangeListener_->IsOn())
    deviceChangeListener_->Report(GetInputDevices(), GetOutputDevices(), GetVideoInputDevices());
}

void Engine::UpdateAudioDevices(std::vector<DeviceDescription>& cached,
                                std::vector<DeviceDescription> fresh) {
  // Equal lists, including two empty ones, fire nothing.
  if (fresh == cached)
    return;
  std::swap(cached, fresh);
  SignalDevicesChanged(this);
}

std::string Engine::RegisterVideoStream(const std::shared_ptr<AdaptedVideoSource>& source) {
  CheckOnWorker();
  if (!source)
    return std::string();
  // A camera's guid may look like a number; such an entry keeps its id and
  // the stream takes the next free number.
  std::string id;
  // If a preview sits under "5" and NextId yields 5, the loop draws 6, and the stream gets "6".
  do {
    id = std::to_string(NextId());
  } while (videoStreams_.count(id));
  InsertVideoStream(id, source, /*preview=*/false);
  return id;
}

void Engine::InsertVideoStream(const std::string& id, std::shared_ptr<AdaptedVideoSource> source,
                               bool preview) {
  if (id.empty() || !source)
    return;
  auto sink = std::make_unique<RegisteredVideoStream>(std::move(source), preview);
  // If the id is already taken, the existing entry stays and the sink just built is dropped.
  videoStreams_.try_emplace(id, std::move(sink));
}

bool Engine::UnregisterVideoStream(const std::string& id) {
  CheckOnWorker();
  return videoStreams_.erase(id) > 0;
}

void Engine::RemovePreview(const std::string& id) {
  auto it = videoStreams_.find(id);
  if (it != videoStreams_.end() && it->second->preview())
    videoStreams_.erase(it);
}

void Engine::SetVideoSink(const std::string& id, const VideoFrameCallback& callback) {
  CheckOnWorker();
  const VideoInputDeviceDescription* camera = nullptr;
  // Linear search of the cached camera list; the first entry whose guid equals the id wins.
  for (const auto& description : videoInputDevices_) {
    if (description.Guid() == id) {
      camera = &description;
      break;
    }
  }
  auto it = videoStreams_.find(id);

  // Only previews are opened and closed here; a stream registered by its
  // owner under the same text keeps its entry.
  if (camera) {
    if (it == videoStreams_.end()) {
      // Unbinding never turns a camera on.
      if (!callback)
        return;
      auto source = CreateCameraVideoSource(loop_->GetLoop(), *camera, cameraSources_,
                                            environment_.openCamera);
      InsertVideoStream(id, std::move(source), /*preview=*/true);
      it = videoStreams_.find(id);
    } else if (!callback && it->second->preview()) {
      videoStreams_.erase(it);
      it = videoStreams_.end();
    }
  }

  // An id that is neither a camera nor registered is ignored.
  if (it != videoStreams_.end())
    it->second->SetCallback(callback);
}

void Engine::SetVideoInputDevice(int index) {
  CheckOnWorker();
  // Any preview under the outgoing camera's guid is dropped before that camera's source is
  // released.
  RemovePreview(FindCameraGuid(videoInputDevice_, cameraSources_));
  videoInputDevice_.reset();
  // An index out of range, such as -1, leaves no camera selected; the signal still fires.
  if (index >= 0 && static_cast<size_t>(index) < videoInputDevices_.size()) {
    videoInputDevice_ = CreateCameraVideoSource(loop_->GetLoop(), videoInputDevices_[index],
                                                cameraSources_, environment_.openCamera);
  }
  SignalVideoInputDeviceChanged(this);
}

void Engine::AddAudioSender(const void* sender) {
  CheckOnWorker();
  // Adding a sender twice keeps one entry. Each call with a holder present calls Start again.
  audioSenders_.insert(sender);
  if (inputDevice_ && !audioSenders_.empty())
    inputDevice_->Start();
}

void Engine::RemoveAudioSender(const void* sender) {
  CheckOnWorker();
  // Removing an unknown sender does nothing; recording stops only when the set becomes empty.
  audioSenders_.erase(sender);
  if (inputDevice_ && audioSenders_.empty())
    inputDevice_->Stop();
}

void Engine::SetKeepAliveChannel(bool on) {
  CheckOnWorker();
  if (on) {
    CORVANE_CHECK(environment_.factory);
    auto channel =
        environment_.factory->CreateLocalAudioChannel(this, loop_->GetLoop(), /*playback=*/false);
    // The same swap as the VAD channel: the new channel exists before the old one is destroyed.
    std::swap(keepAliveChannel_, channel);
    channel.reset();
  } else {
    keepAliveChannel_.reset();
  }
}

void Engine::ConfigureCall(webrtc::CallConfig& config) const {
  config.trials = &fieldTrials_;
  config.task_queue_factory = GetTaskQueueFactory();
  config.audio_state = GetAudioState();
}

std::vector<std::string> Engine::GetSupportedVideoCodecs() {
  // Only what both sides can make, in order of preference.
  static const std::vector<std::string> codecs = [] {
    VideoEncoderFactoryList encoders;
    VideoDecoderFactoryList decoders;
    std::vector<std::string> names;
    for (const char* name : {"VP8", "VP9", "H264"}) {
      if (encoders.Lists(name) && decoders.Lists(name))
        names.emplace_back(name);
    }
    return names;
  }();
  return codecs;
}

}  // namespace corvane::media
