/*
 * Bridges a script runtime to the voice library: each exported method unpacks script arguments,
 * checks ids, ports and volumes, and forwards the call to a lazily built VoiceLibrary or to a
 * per-connection handle kept in connections_ by connection id. Library and connection callbacks
 * post notifications to the default center, and subscribe() turns each notification into a script
 * event, so native callbacks reach scripts only through that hop. Calls that can arrive before the
 * library is ready go through tryCorvane, which either answers from a fallback or queues the work
 * until corvane() first builds the library. Process-wide statics track whether the audio session
 * is active and whether the idle timer is disabled; the idle state is recomputed from video
 * renderers and connection input modes. Everything runs on the main queue, which the main-thread
 * checks enforce.
 */
#include "voice_module/cvn_voice_engine.h"

#include <json/json.h>

#include <cmath>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/media/audio_session.h"
#include "voice_module/voice_options.h"

namespace cvn {
namespace {

using bridge::Arg;
using bridge::Arguments;
using foundation::Log;
using foundation::LogLevel;
using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;

// Exported through constantsToExport, so a script can pass these exact texts back to
// setAVAudioSessionMode, which compares them byte for byte.
constexpr char kVoiceModeName[] = "AVAudioSessionModeVoiceChat";
constexpr char kVideoModeName[] = "AVAudioSessionModeVideoChat";

// Process-wide record of the last audio session state that was applied successfully; every engine
// instance shares it.
bool& SessionFlag() {
  static bool active = false;
  return active;
}

// Process-wide idle-timer state: disabled holds the last request, and handler is told of every
// request, including repeats of the same value.
struct IdleTimer {
  bool disabled = false;
  std::function<void(bool)> handler;
};
IdleTimer& TheIdleTimer() {
  static IdleTimer timer;
  return timer;
}
void SetIdleTimerDisabled(bool disabled) {
  TheIdleTimer().disabled = disabled;
  if (TheIdleTimer().handler) TheIdleTimer().handler(disabled);
}

// Every native callback in this file reports through here; the observers installed by subscribe()
// forward the body to the script unchanged as an event.
void Post(const char* name, Value body) {
  foundation::NotificationCenter::Default().post(name, std::move(body));
}

// Input and output lists share one shape; index is the position in the list counting from 0, which
// is what a number passed to setInputDevice or setOutputDevice selects. Three devices yield
// indexes 0, 1 and 2.
Value ConvertAudio(const CVNVoiceEngine::DeviceList& devices) {
  Value list = Value::NewArray();
  int64_t index = 0;
  for (const auto& device : devices) {
    // Name() and Guid() stop at the field's end; Value replaces bad UTF-8.
    list.array()->push_back(MakeDictionary(
        {{"name", device.Name()}, {"guid", device.Guid()}, {"index", index++}}));
  }
  return list;
}

Value DevicesBody(const CVNVoiceEngine::DeviceList& inputs, const CVNVoiceEngine::DeviceList& outputs,
                  const CVNVoiceEngine::CameraList& cameras) {
  return MakeDictionary({{"inputDevices", CVNVoiceEngine::convertAudioInputDeviceDescriptions(inputs)},
                         {"outputDevices", CVNVoiceEngine::convertAudioOutputDeviceDescriptions(outputs)},
                         {"videoInputDevices",
                          CVNVoiceEngine::convertVideoInputDeviceDescriptions(cameras)}});
}

// Used both for the first GetDevices answer and for later changes, so the script receives the
// initial lists as a device-changed event too.
corvane::media::DevicesChangedCallback DevicesCallback() {
  return [](const CVNVoiceEngine::DeviceList& inputs, const CVNVoiceEngine::DeviceList& outputs,
            const CVNVoiceEngine::CameraList& cameras) {
    Post(kVoiceEngineDeviceChangedChanged, DevicesBody(inputs, outputs, cameras));
  };
}

// The id is captured so the script can tell which connection a video report belongs to; the same
// shape is installed at creation and again by connectionInstanceTriggerOnVideoCallback.
VoiceConnectionHandle::VideoCallback OnVideoCallback(uint64_t connectionId) {
  return [connectionId](const std::string& userId, uint32_t ssrc, const std::string& streamId) {
    Post(kVoiceEngineOnVideoCallback, MakeDictionary({{"connectionId", connectionId},
                                                      {"userId", userId},
                                                      {"ssrc", ssrc},
                                                      {"streamId", streamId}}));
  };
}

// Statistics text as a script value: [parsed] or, when it does not parse, [{}].
void ReplyWithStats(const bridge::Callback& callback, const std::string& json) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &errors)) {
    Log(LogLevel::kError, "Error processing statistics: " + errors);
    callback({Value::NewDictionary()});
    return;
  }
  callback({Value::FromJson(root)});
}

// A volume the engine can take, or nothing (logged).
bool FiniteVolume(const char* what, double volume, float* out) {
  // Both checks are needed: 1e300 is a finite double but narrows to float infinity, so the
  // narrowed value is tested as well and such a volume is refused.
  float narrowed = static_cast<float>(volume);
  if (!std::isfinite(volume) || !std::isfinite(narrowed)) {
    Log(LogLevel::kError, std::string(what) + ": the volume is not a finite number");
    return false;
  }
  *out = narrowed;
  return true;
}

// A script value in a log line: its kind, and of a number or a text a short
// prefix; never what an array or a dictionary holds (a key is an array of
// numbers, and an options object carries one).
std::string Describe(const Value& v) {
  constexpr size_t kPrefixBytes = 12;
  switch (v.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return v.toBool() ? "true" : "false";
    case Value::Type::kDouble:
      // JSON has no literal for NaN or infinity, so these are named here before toJsonText is
      // reached.
      if (std::isnan(*v.toDouble())) return "NaN";
      if (std::isinf(*v.toDouble())) return *v.toDouble() > 0 ? "Infinity" : "-Infinity";
      return v.toJsonText();
    case Value::Type::kInt:
    case Value::Type::kUInt:
      return v.toJsonText();
    case Value::Type::kString: {
      const std::string& text = *v.string();
      if (text.size() <= kPrefixBytes) return Value(text).toJsonText();
      size_t cut = kPrefixBytes;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return Value(text.substr(0, cut)).toJsonText() + "... (" + std::to_string(text.size()) +
             " bytes)";
    }
    case Value::Type::kArray:
      return "an array";
    case Value::Type::kDictionary:
      return "a dictionary";
    case Value::Type::kNativeObject:
      return "a native object";
  }
  return "a value";
}

// The connection id of a call, or nothing (logged): read as 0, a text, NaN
// or null id would address, or replace, the connection of id 0.
std::optional<uint64_t> Id(const char* method, const Arguments& args, size_t i) {
  // toUInt64 yields nothing for any value that does not read as an unsigned 64-bit id; the warning
  // then shows at most a short prefix of it through Describe.
  std::optional<uint64_t> id = args[i].toUInt64();
  if (!id) {
    Log(LogLevel::kWarning, std::string(method) + ": the connection id " + Describe(args[i]) +
                                " is not a number: the call is refused");
  }
  return id;
}
// A missing or non-text argument reads as an empty text.
std::string Text(const Arguments& args, size_t i) { return args.string(i).value_or(""); }

}  // namespace

// Replaces the process-wide handler; a handler set after a request is not told of it and must read
// IdleTimerDisabled for the current state.
void SetIdleTimerHandler(std::function<void(bool disabled)> handler) {
  TheIdleTimer().handler = std::move(handler);
}
bool IdleTimerDisabled() { return TheIdleTimer().disabled; }

// A request matching the recorded state returns at once; a failed change leaves the flag as it
// was, so the next call with the same value tries again.
void SetAudioSessionActive(bool active) {
  if (SessionFlag() == active) return;
  if (!media::AudioSession::Shared().SetActive(active)) {
    Log(LogLevel::kError, std::string("Error updating RTCAudioSession: could not ") +
                              (active ? "activate" : "deactivate") + " the audio session");
    return;
  }
  SessionFlag() = active;
}
bool AudioSessionFlag() { return SessionFlag(); }
// Only the flag is reset; the audio session itself is not touched.
void ResetAudioSessionFlagForTesting() { SessionFlag() = false; }

// Methods are exported first; the idle timer and audio session are then pushed to their off state,
// since both flags are process-wide and may still hold what an earlier instance left. The voice
// library is not built here but on the first corvane() call.
CVNVoiceEngine::CVNVoiceEngine() {
  exportMethods();
  SetIdleTimerDisabled(false);
  subscribe();
  SetAudioSessionActive(false);
}

CVNVoiceEngine::~CVNVoiceEngine() {
  foundation::NotificationCenter::Default().removeObserver(this);
  // The engine's destructor drains its worker and needs every connection
  // gone first, whether or not the bridge invalidated the module.
  connections_.clear();
  corvaneDeferredBlocks_.clear();
  corvane_.reset();
}

std::vector<std::string> CVNVoiceEngine::supportedEvents() const {
  return {"user-speaking",  "on-voice", "device-changed",    "volume-changed", "ping-callback",
          "connection-attempt-callback", "no-input-callback", "on-video-callback"};
}

// Exported methods run on the main queue, which the FOUNDATION_CHECK(IsMainThread) calls below
// require.
std::shared_ptr<foundation::Queue> CVNVoiceEngine::methodQueue() {
  return foundation::Queue::Main();
}

// DegradationPreference is exported as the fixed numbers 1 to 4; the mode texts are the same
// constants setAVAudioSessionMode compares against.
Value CVNVoiceEngine::constantsToExport() {
  return MakeDictionary(
      {{"DegradationPreference",
        MakeDictionary({{"DISABLED", 1}, {"MAINTAIN_RESOLUTION", 2}, {"MAINTAIN_FRAMERATE", 3},
                        {"BALANCED", 4}})},
       {"AVAudioSessionMode",
        MakeDictionary({{"VOICE", kVoiceModeName}, {"VIDEO", kVideoModeName}})}});
}

void CVNVoiceEngine::subscribe() {
  // Each row pairs a notification posted by this file's callbacks with the script event name it is
  // forwarded under.
  const std::pair<const char*, const char*> pairs[] = {
      {kVoiceEngineSpeakingStatusChanged, "user-speaking"},
      {kVoiceEngineVoiceLevelChanged, "on-voice"},
      {kVoiceEngineDeviceChangedChanged, "device-changed"},
      {kVoiceEnginePingCallback, "ping-callback"},
      {kVoiceEngineConnectionAttemptCallback, "connection-attempt-callback"},
      {kVoiceEngineNoInputCallback, "no-input-callback"},
      {kVoiceEngineOnVideoCallback, "on-video-callback"},
  };
  // removeObserver waits for running handlers, so `this` outlives them.
  for (const auto& [name, event] : pairs) {
    foundation::NotificationCenter::Default().addObserver(
        this, name, [this, event = std::string(event)](const foundation::Notification& n) {
          sendEvent(event, n.object);
        });
  }
}

// Observers are removed first so no later notification reaches sendEvent. The library object is
// kept, but corvaneReady_ becomes false, so the next corvane() call replays whatever was deferred
// and installs the device callbacks again.
void CVNVoiceEngine::invalidate() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  foundation::NotificationCenter::Default().removeObserver(this);
  connections_.clear();
  SetAudioSessionActive(false);
  connectionInputModes_.clear();
  corvaneDeferredBlocks_.clear();
  corvaneReady_ = false;
}

// Builds the library on first use. Until corvaneReady_ is set, each call drains the queued blocks
// in order, then asks for the device lists and installs the change callback, so deferred settings
// reach the library before the first device report. The queue is moved out and cleared before the
// blocks run, so it is empty while they execute.
VoiceLibrary& CVNVoiceEngine::corvane() {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (!corvane_) corvane_ = MakeVoiceLibrary();
  if (corvaneReady_) return *corvane_;
  std::vector<Block> blocks = std::move(corvaneDeferredBlocks_);
  corvaneDeferredBlocks_.clear();
  for (Block& block : blocks) block(*corvane_);
  corvane_->GetDevices(DevicesCallback());
  corvane_->SetOnDevicesChanged(DevicesCallback());
  corvaneReady_ = true;
  return *corvane_;
}

// Three outcomes: once ready, the block runs now; before that, a fallback answers at once without
// building the library; with no fallback the block waits in corvaneDeferredBlocks_ for the first
// corvane() call. A setInputVolume(0.5) before any connection is queued and applied when
// createVoiceConnection first calls corvane().
void CVNVoiceEngine::tryCorvane(Block block, std::function<void()> fallback) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  if (corvaneReady_) {
    block(corvane());
  } else if (fallback) {
    fallback();
  } else {
    corvaneDeferredBlocks_.push_back(std::move(block));
  }
}

void CVNVoiceEngine::setRenderer(std::shared_ptr<VideoRenderer> renderer,
                                 const std::string& streamId) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  // The previous renderer for this stream leaves the map before the new sink is installed and the
  // new one is stored; corvane() builds the library here if needed.
  videoRenderers_.erase(streamId);
  std::weak_ptr<VideoRenderer> weak = renderer;
  // Runs on the frame's thread; holds the renderer weakly, and a frame for a
  // renderer that is gone is still taken.
  corvane().SetVideoOutputSink(streamId, [weak](const corvane::media::VideoFrameI420& frame) {
    RtcVideoFrame out;
    webrtc::VideoFrameBuffer* buffer = frame.buffer();
    // Non-native buffers are converted to I420 for the renderer; native or null buffers pass
    // through unchanged.
    if (buffer && buffer->type() != webrtc::VideoFrameBuffer::Type::kNative) {
      out.buffer = buffer->ToI420();
    } else {
      out.buffer = rtc::scoped_refptr<webrtc::VideoFrameBuffer>(buffer);
    }
    out.rotation = frame.rotation();
    if (std::shared_ptr<VideoRenderer> target = weak.lock()) target->renderFrame(out);
    return true;
  });
  videoRenderers_[streamId] = std::move(renderer);
  updateIdleTimer();
}

void CVNVoiceEngine::clearRenderer(const std::shared_ptr<VideoRenderer>& renderer,
                                   const std::string& streamId) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  auto it = videoRenderers_.find(streamId);
  // Only the renderer currently bound to the stream is removed, so a late clear from a renderer
  // already replaced by setRenderer leaves the newer one and its sink in place. The idle timer is
  // recomputed either way.
  if (it != videoRenderers_.end() && it->second == renderer) {
    videoRenderers_.erase(it);
    corvane().SetVideoOutputSink(streamId, nullptr);
  }
  updateIdleTimer();
}

void CVNVoiceEngine::updateIdleTimer() {
  // The idle timer is disabled while any renderer exists or any connection has recorded input mode
  // 2; no renderers and modes {5: 1, 7: 2} give disabled = true, and with no renderers and no mode
  // 2 it is re-enabled.
  bool disabled = !videoRenderers_.empty();
  for (const auto& [id, mode] : connectionInputModes_) disabled = disabled || mode == 2;
  SetIdleTimerDisabled(disabled);
}

Value CVNVoiceEngine::convertAudioInputDeviceDescriptions(const DeviceList& devices) {
  return ConvertAudio(devices);
}
Value CVNVoiceEngine::convertAudioOutputDeviceDescriptions(const DeviceList& devices) {
  return ConvertAudio(devices);
}
Value CVNVoiceEngine::convertVideoInputDeviceDescriptions(const CameraList& devices) {
  Value list = Value::NewArray();
  int64_t index = 0;
  for (const auto& device : devices) {
    // Facing codes other than 1 and 2 all read as unknown.
    const char* facing = device.facing == 1 ? "front" : device.facing == 2 ? "back" : "unknown";
    list.array()->push_back(MakeDictionary({{"name", device.Name()},
                                            {"guid", device.Guid()},
                                            {"facing", facing},
                                            {"index", index++}}));
  }
  return list;
}

void CVNVoiceEngine::setTransportOptions(const Value& options) {
  // A non-dictionary is ignored. Each key is applied only when present, in the fixed order below,
  // and a present key builds the library through corvane() if needed; absent keys leave the
  // library's setting as it was.
  const foundation::Dictionary* d = options.dictionary();
  if (!d) return;
  auto boolKey = [&](const char* key, void (VoiceLibrary::*op)(bool)) {
    if (const Value* v = d->find(key)) (corvane().*op)(v->toBool());
  };
  auto intKey = [&](const char* key, void (VoiceLibrary::*op)(int)) {
    // A value that does not read as a 32-bit integer becomes index 0, the first device in the
    // list.
    if (const Value* v = d->find(key)) (corvane().*op)(v->toInt32().value_or(0));
  };
  auto volumeKey = [&](const char* key, void (VoiceLibrary::*op)(float)) {
    float volume = 0;
    // A missing or non-numeric volume reads as 0 and is applied; a non-finite one is logged and
    // skipped.
    if (const Value* v = d->find(key); v && FiniteVolume(key, v->toDouble().value_or(0), &volume)) {
      (corvane().*op)(volume);
    }
  };
  boolKey("builtInEchoCancellation", &VoiceLibrary::SetBuiltInEchoCancellation);
  boolKey("echoCancellation", &VoiceLibrary::SetEchoCancellation);
  boolKey("noiseSuppression", &VoiceLibrary::SetNoiseSuppression);
  boolKey("automaticGainControl", &VoiceLibrary::SetAutomaticGainControl);
  intKey("inputDevice", &VoiceLibrary::SetInputDeviceIndex);
  intKey("outputDevice", &VoiceLibrary::SetOutputDeviceIndex);
  volumeKey("inputVolume", &VoiceLibrary::SetInputVolume);
  volumeKey("outputVolume", &VoiceLibrary::SetOutputVolume);
  boolKey("idleJitterBufferFlush", &VoiceLibrary::SetIdleJitterBufferFlush);
}

// Unlike setTransportOptions, the volume setters go through tryCorvane, so before the library
// exists the value is queued instead of forcing the library to be built.
void CVNVoiceEngine::setInputVolume(double volume) {
  float v = 0;
  if (FiniteVolume("setInputVolume", volume, &v)) {
    tryCorvane([v](VoiceLibrary& c) { c.SetInputVolume(v); });
  }
}

void CVNVoiceEngine::setOutputVolume(double volume) {
  float v = 0;
  if (FiniteVolume("setOutputVolume", volume, &v)) {
    tryCorvane([v](VoiceLibrary& c) { c.SetOutputVolume(v); });
  }
}

void CVNVoiceEngine::setEmitVADLevel(bool enable, bool playback) {
  // With enable false an empty callback replaces the posting one; the third script argument is not
  // read.
  VoiceLibrary::C::LevelCallback callback;
  if (enable) {
    callback = [](float level, unsigned speaking) {
      Post(kVoiceEngineVoiceLevelChanged,
           MakeDictionary({{"level", level}, {"speaking", static_cast<uint32_t>(speaking)}}));
    };
  }
  corvane().SetEmitVADLevel(std::move(callback), playback);
}

namespace {
// A number selects by list position, a text by guid; anything else is refused.
void ChooseDevice(CVNVoiceEngine& module, const char* method, const Value& device,
                  void (VoiceLibrary::*byIndex)(int),
                  void (VoiceLibrary::*byGuid)(std::string)) {
  // A number that does not read as a 32-bit integer selects index 0. The guid is copied into the
  // block because it may run later from the deferred queue.
  if (device.isNumber()) {
    int index = device.toInt32().value_or(0);
    module.tryCorvane([byIndex, index](VoiceLibrary& c) { (c.*byIndex)(index); });
  } else if (device.isString()) {
    std::string guid = *device.string();
    module.tryCorvane([byGuid, guid](VoiceLibrary& c) { (c.*byGuid)(guid); });
  } else {
    Log(LogLevel::kError, std::string(method) + ": the device is neither a number nor a text");
  }
}
}  // namespace

void CVNVoiceEngine::setInputDevice(const Value& device) {
  ChooseDevice(*this, "setInputDevice", device, &VoiceLibrary::SetInputDeviceIndex,
               &VoiceLibrary::SetInputDevice);
}

void CVNVoiceEngine::setOutputDevice(const Value& device) {
  ChooseDevice(*this, "setOutputDevice", device, &VoiceLibrary::SetOutputDeviceIndex,
               &VoiceLibrary::SetOutputDevice);
}

void CVNVoiceEngine::setVideoInputDevice(int index) {
  tryCorvane([index](VoiceLibrary& c) { c.SetVideoInputDevice(index); });
}

// Calls corvane() directly, so it builds the library if needed; connectionInstanceDestroy calls it
// when the last connection goes.
void CVNVoiceEngine::setKeepAliveChannel(bool enabled) { corvane().SetKeepAliveChannel(enabled); }

void CVNVoiceEngine::setNoInputThreshold(double threshold) {
  corvane().SetNoInputThreshold(static_cast<float>(threshold));
}

void CVNVoiceEngine::setAVAudioSessionMode(const Value& mode) {
  // Anything but the two exported mode texts, a non-text included, is logged and ignored.
  std::string name = mode.toString().value_or("");
  media::AudioSessionMode chosen;
  if (name == kVoiceModeName) {
    chosen = media::AudioSessionMode::kVoiceChat;
  } else if (name == kVideoModeName) {
    chosen = media::AudioSessionMode::kVideoChat;
  } else {
    Log(LogLevel::kError, "setAVAudioSessionMode: unknown mode \"" + name + "\"");
    return;
  }
  media::AudioSession& session = media::AudioSession::Shared();
  // The default configuration is updated before SetMode and stays updated even when SetMode fails.
  session.SetDefaultConfigurationMode(chosen);
  if (!session.SetMode(chosen)) {
    Log(LogLevel::kError, "Error updating RTCAudioSession: could not set the mode " + name);
  }
}

void CVNVoiceEngine::createVoiceConnection(uint64_t connectionId, uint32_t ssrc,
                                           std::string userId, std::string serverIp,
                                           uint16_t port, bridge::Callback callback) {
  // The session is activated and the library built before the connection is created. The reply
  // gives null for no error, else the error text, with the connection info either way.
  FOUNDATION_CHECK(foundation::IsMainThread());
  SetAudioSessionActive(true);
  VoiceLibrary& library = corvane();
  auto reply = [callback](const corvane::ConnectionInfo& info, const std::string& error) {
    callback({error.empty() ? Value() : Value(error),
              MakeDictionary({{"protocol", info.protocol},
                              {"address", info.address},
                              {"port", info.port}})});
  };
  auto speaking = [connectionId](const std::string& user, corvane::SpeakingFlags flags, bool) {
    Post(kVoiceEngineSpeakingStatusChanged,
         MakeDictionary(
             {{"isSpeaking", flags != 0}, {"userId", user}, {"connectionId", connectionId}}));
  };
  auto attempt = [connectionId](int attempt, int nextAttemptIn,
                                corvane::ConnectionAttemptResult result) {
    Post(kVoiceEngineConnectionAttemptCallback,
         MakeDictionary({{"connectionId", connectionId},
                         {"attempt", attempt},
                         {"nextAttemptIn", nextAttemptIn},
                         {"result", static_cast<int32_t>(result)}}));
  };
  auto ping = [connectionId](int rtt, const std::string&, uint16_t) {
    Post(kVoiceEnginePingCallback, MakeDictionary({{"connectionId", connectionId}, {"ping", rtt}}));
  };
  // The on-video callback goes in with the connection rather than after it:
  // over loopback the attempt may end before a later task would install it,
  // and the script expects the users' video reports before the reply.
  std::shared_ptr<VoiceConnectionHandle> connection = library.CreateVoiceConnection(
      ssrc, std::move(userId), std::move(serverIp), port, std::move(reply),
      corvane::MakeConnectionCallbacksOptions(std::move(speaking), std::move(attempt),
                                              std::move(ping)),
      OnVideoCallback(connectionId));
  // A repeated connection id replaces the handle stored under it.
  connections_[connectionId] = std::move(connection);
}

void CVNVoiceEngine::connectionInstanceDestroy(uint64_t connectionId) {
  FOUNDATION_CHECK(foundation::IsMainThread());
  // Erasing an unknown id does nothing, yet the empty check still runs, so with no connections
  // left the keep-alive channel goes off (building the library if needed) and the session is
  // deactivated. The input mode is forgotten before the idle timer is recomputed.
  connections_.erase(connectionId);
  if (connections_.empty()) {
    setKeepAliveChannel(false);
    SetAudioSessionActive(false);
  }
  connectionInputModes_.erase(connectionId);
  updateIdleTimer();
}

// Returns a borrowed pointer; the handle stays owned by connections_ and is valid only until that
// entry is erased or replaced.
VoiceConnectionHandle* CVNVoiceEngine::find(uint64_t connectionId) const {
  auto it = connections_.find(connectionId);
  return it == connections_.end() ? nullptr : it->second.get();
}

void CVNVoiceEngine::connectionInstanceSetTransportOptions(uint64_t connectionId,
                                                           const Value& options) {
  VoiceConnectionHandle* connection = find(connectionId);
  if (!connection) return;
  corvane::TransportOptions record = TransportOptionsFromDictionary(options);
  connection->SetTransportOptions(record);
  // The options reach the connection whether or not they carry an input mode; only a present
  // inputMode is recorded, and it then feeds updateIdleTimer.
  if (record.inputMode) {
    connectionInputModes_[connectionId] = *record.inputMode;
    updateIdleTimer();
  }
}

void CVNVoiceEngine::connectionInstanceMergeUsers(uint64_t connectionId, const Value& users) {
  VoiceConnectionHandle* connection = find(connectionId);
  const foundation::Array* items = users.array();
  if (!connection || !items) return;
  for (const Value& user : *items) {
    // audioSsrc wins and ssrc is read only when audioSsrc is absent; a missing id reads as an
    // empty text and missing ssrcs and volume as 0.
    const Value* audio = user.dictionary() ? user.dictionary()->find("audioSsrc") : nullptr;
    const Value& audioSsrc = audio ? *audio : user["ssrc"];
    connection->MergeUsers(user["id"].toString().value_or(""), audioSsrc.toUInt32().value_or(0),
                           user["videoSsrc"].toUInt32().value_or(0),
                           user["rtxSsrc"].toUInt32().value_or(0), user["mute"].toBool(),
                           user["volume"].toFloat().value_or(0.0f));
  }
}

void CVNVoiceEngine::connectionInstanceTriggerOnVideoCallback(uint64_t connectionId) {
  if (VoiceConnectionHandle* connection = find(connectionId)) {
    // Installs a fresh callback for the same id in place of the one given at creation.
    connection->SetVideoCallback(OnVideoCallback(connectionId));
  }
}

void CVNVoiceEngine::connectionInstanceGetStats(uint64_t connectionId, bridge::Callback callback) {
  if (VoiceConnectionHandle* connection = find(connectionId)) {
    connection->GetStats(
        [callback](const std::string& json) { ReplyWithStats(callback, json); }, -1);
  }
}

void CVNVoiceEngine::exportConnectionMethod(
    std::string name, std::vector<Arg> args,
    std::function<void(VoiceConnectionHandle&, const Arguments&)> work) {
  // Prepends an any-typed slot for the connection id, so the work reads its own arguments from
  // index 1: connectionInstanceSetLocalPan, declared with text, number, number, is called as (id,
  // text, number, number) and reads a[1], a[2], a[3]. An id that is not a number is logged; an id
  // with no connection is ignored without a log.
  args.insert(args.begin(), Arg::kAny);
  exportMethod(name, std::move(args), [this, name, work](const Arguments& a) {
    std::optional<uint64_t> id = Id(name.c_str(), a, 0);
    if (!id) return;
    if (VoiceConnectionHandle* connection = find(*id)) work(*connection, a);
  });
}

template <typename List>
void CVNVoiceEngine::exportListQuery(std::string name,
                                     void (VoiceLibrary::*query)(std::function<void(const List&)>),
                                     Value (*convert)(const List&)) {
  // Before the library is ready the script gets an empty array at once and the library is not
  // built; afterwards the query's list is converted with the matching convert function.
  exportMethod(std::move(name), {Arg::kCallback}, [this, query, convert](const Arguments& a) {
    bridge::Callback cb = a.callback(0);
    tryCorvane(
        [cb, query, convert](VoiceLibrary& c) {
          (c.*query)([cb, convert](const List& list) { cb({convert(list)}); });
        },
        [cb] { cb({Value::NewArray()}); });
  });
}

void CVNVoiceEngine::exportMethods() {
  exportMethod("setTransportOptions", {Arg::kDictionary},
               [this](const Arguments& a) { setTransportOptions(a[0]); });
  // Its "encryptionSettings" hold the voice key.
  markCarriesSecrets("setTransportOptions");
  exportMethod("setInputVolume", {Arg::kNumber},
               [this](const Arguments& a) { setInputVolume(a.number(0)); });
  exportMethod("setOutputVolume", {Arg::kNumber},
               [this](const Arguments& a) { setOutputVolume(a.number(0)); });
  exportMethod("setEmitVADLevel", {Arg::kBoolean, Arg::kBoolean, Arg::kDictionary},
               [this](const Arguments& a) { setEmitVADLevel(a.boolean(0), a.boolean(1)); });
  exportListQuery("getInputDevices", &VoiceLibrary::GetInputDevices,
                  &CVNVoiceEngine::convertAudioInputDeviceDescriptions);
  exportMethod("setInputDevice", {Arg::kAny},
               [this](const Arguments& a) { setInputDevice(a[0]); });
  exportListQuery("getOutputDevices", &VoiceLibrary::GetOutputDevices,
                  &CVNVoiceEngine::convertAudioOutputDeviceDescriptions);
  exportMethod("setOutputDevice", {Arg::kAny},
               [this](const Arguments& a) { setOutputDevice(a[0]); });
  exportListQuery("getVideoInputDevices", &VoiceLibrary::GetVideoInputDevices,
                  &CVNVoiceEngine::convertVideoInputDeviceDescriptions);
  exportMethod("setVideoInputDevice", {Arg::kInteger}, [this](const Arguments& a) {
    setVideoInputDevice(static_cast<int>(a.integer(0)));
  });
  exportMethod("setKeepAliveChannel", {Arg::kBoolean},
               [this](const Arguments& a) { setKeepAliveChannel(a.boolean(0)); });
  exportMethod("setNoInputThreshold", {Arg::kNumber},
               [this](const Arguments& a) { setNoInputThreshold(a.number(0)); });
  exportMethod("setAVAudioSessionMode", {Arg::kAny},
               [this](const Arguments& a) { setAVAudioSessionMode(a[0]); });
  exportMethod("getAudioSubsystem", {Arg::kCallback}, [this](const Arguments& a) {
    bridge::Callback cb = a.callback(0);
    // Goes through corvane() directly, so unlike getSupportedVideoCodecs it builds the library
    // rather than answering from a fallback.
    corvane().GetAudioSubsystem(
        [cb](const std::string& mode, const std::string& layer) { cb({Value(mode), Value(layer)}); });
  });
  exportMethod("getSupportedVideoCodecs", {Arg::kCallback}, [this](const Arguments& a) {
    bridge::Callback cb = a.callback(0);
    tryCorvane(
        [cb](VoiceLibrary& c) {
          Value names = Value::NewArray();
          for (const std::string& name : c.GetSupportedVideoCodecs()) {
            names.array()->push_back(Value(name));
          }
          cb({names});
        },
        [cb] { cb({Value::NewArray()}); });
  });

  exportMethod("createVoiceConnection",
               {Arg::kAny, Arg::kAny, Arg::kString, Arg::kString, Arg::kAny, Arg::kCallback},
               [this](const Arguments& a) {
                 constexpr char kMethod[] = "createVoiceConnection";
                 bridge::Callback cb = a.callback(5);
                 // Each refusal still answers the callback, with the reason as the error and empty
                 // connection info, so the script is not left waiting.
                 auto refuse = [&cb](const std::string& why) {
                   Log(LogLevel::kWarning, why);
                   cb({why, MakeDictionary({{"protocol", ""}, {"address", ""}, {"port", 0}})});
                 };
                 // Checks run in the order id, port, ssrc; only the first two refuse, while a bad
                 // ssrc is logged and the connection goes ahead with 0.
                 std::optional<uint64_t> id = a[0].toUInt64();
                 if (!id) {
                   return refuse(std::string(kMethod) + ": the connection id " + Describe(a[0]) +
                                 " is not a number: the connection is refused");
                 }
                 // Port 0 reaches no server: the attempt would only time out.
                 std::optional<uint16_t> port = a[4].toUInt16();
                 // Port 0 is refused as reaching no server, and a value toUInt16 cannot read is
                 // refused as not a number; the log then shows the value through Describe.
                 if (!port || *port == 0) {
                   return refuse(std::string(kMethod) + ": the port " + Describe(a[4]) +
                                 (port ? " reaches no server" : " is not a number") +
                                 ": the connection is refused");
                 }
                 // A text number reads as 0, which would fail silently.
                 std::optional<uint32_t> ssrc = a[1].toUInt32();
                 if (!ssrc) {
                   Log(LogLevel::kWarning, std::string(kMethod) + ": the ssrc " + Describe(a[1]) +
                                               " is not a number, 0 is used: no audio is sent");
                 }
                 // The user id and server address read as empty texts when missing.
                 createVoiceConnection(*id, ssrc.value_or(0), Text(a, 2), Text(a, 3), *port,
                                       std::move(cb));
               });
  exportMethod("connectionInstanceDestroy", {Arg::kAny},
               [this](const Arguments& a) {
                 if (auto id = Id("connectionInstanceDestroy", a, 0)) {
                   connectionInstanceDestroy(*id);
                 }
               });
  exportConnectionMethod(
      "connectionInstanceConfigureConnectionRetries", {Arg::kInteger, Arg::kInteger, Arg::kInteger},
      [](VoiceConnectionHandle& c, const Arguments& a) {
        // The three integers follow the id at positions 1 to 3; if MakeConnectionRetriesOptions
        // yields nothing the connection is left unchanged.
        corvane::Optional<corvane::TransportOptions> options =
            corvane::MakeConnectionRetriesOptions(static_cast<int32_t>(a.integer(1)),
                                                  static_cast<int32_t>(a.integer(2)),
                                                  static_cast<int32_t>(a.integer(3)));
        if (options) c.SetTransportOptions(*options);
      });
  exportConnectionMethod(
      "connectionInstanceGetEncryptionModes", {Arg::kCallback},
      [](VoiceConnectionHandle& c, const Arguments& a) {
        bridge::Callback cb = a.callback(1);
        c.GetEncryptionModes([cb](const std::vector<std::string>& modes) {
          Value list = Value::NewArray();
          for (const std::string& mode : modes) list.array()->push_back(Value(mode));
          cb({list});
        });
      });
  exportConnectionMethod("connectionInstanceSetEncodingBitRate", {Arg::kInteger},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           c.SetTransportOptions(corvane::MakeEncodingBitRateOptions(
                               static_cast<int32_t>(a.integer(1))));
                         });
  exportMethod("connectionInstanceSetTransportOptions", {Arg::kAny, Arg::kDictionary},
               [this](const Arguments& a) {
                 if (auto id = Id("connectionInstanceSetTransportOptions", a, 0)) {
                   connectionInstanceSetTransportOptions(*id, a[1]);
                 }
               });
  exportMethod("connectionInstanceMergeUsers", {Arg::kAny, Arg::kArray},
               [this](const Arguments& a) {
                 if (auto id = Id("connectionInstanceMergeUsers", a, 0)) {
                   connectionInstanceMergeUsers(*id, a[1]);
                 }
               });
  exportConnectionMethod("connectionInstanceDestroyUser", {Arg::kString},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           c.DestroyUser(Text(a, 1));
                         });
  exportConnectionMethod("connectionInstanceSetVideoBroadcast", {Arg::kBoolean},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           c.SetVideoBroadcast(a.boolean(1));
                         });
  exportConnectionMethod(
      "connectionInstanceSetLocalPan", {Arg::kString, Arg::kNumber, Arg::kNumber},
      [](VoiceConnectionHandle& c, const Arguments& a) {
        c.SetLocalPan(Text(a, 1), static_cast<float>(a.number(2)),
                      static_cast<float>(a.number(3)));
      });
  exportConnectionMethod("connectionInstanceSetLocalVolume", {Arg::kString, Arg::kNumber},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           float volume = 0;
                           // The same finiteness check as the engine-wide volumes; a non-finite
                           // value is logged and the user's volume left as it was.
                           if (FiniteVolume("connectionInstanceSetLocalVolume", a.number(2),
                                            &volume)) {
                             c.SetLocalVolume(Text(a, 1), volume);
                           }
                         });
  exportConnectionMethod("connectionInstanceSetLocalMute", {Arg::kString, Arg::kBoolean},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           c.SetLocalMute(Text(a, 1), a.boolean(2));
                         });
  exportConnectionMethod("connectionInstanceSetSelfMute", {Arg::kBoolean},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           // Self mute and self deafen travel as transport options rather than
                           // through direct setters.
                           c.SetTransportOptions(corvane::MakeSelfMuteOptions(a.boolean(1)));
                         });
  exportConnectionMethod("connectionInstanceSetSelfDeafen", {Arg::kBoolean},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           c.SetTransportOptions(corvane::MakeSelfDeafenOptions(a.boolean(1)));
                         });
  exportConnectionMethod("connectionInstanceSetMinimumOutputDelay", {Arg::kInteger},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           c.SetTransportOptions(corvane::MakeMinimumOutputDelayOptions(
                               static_cast<int32_t>(a.integer(1))));
                         });
  // The engine-wide setNoInputThreshold sets the threshold.
  exportConnectionMethod("connectionInstanceSetNoInputThreshold", {Arg::kNumber},
                         [](VoiceConnectionHandle&, const Arguments&) {});
  exportMethod("connectionInstanceTriggerOnVideoCallback", {Arg::kAny},
               [this](const Arguments& a) {
                 if (auto id = Id("connectionInstanceTriggerOnVideoCallback", a, 0)) {
                   connectionInstanceTriggerOnVideoCallback(*id);
                 }
               });
  // Priority is accepted and not used.
  exportConnectionMethod("connectionInstanceSetPTTActive", {Arg::kBoolean, Arg::kBoolean},
                         [](VoiceConnectionHandle& c, const Arguments& a) {
                           c.SetPTTActive(a.boolean(1), false);
                         });
  exportMethod("connectionInstanceGetStats", {Arg::kAny, Arg::kCallback},
               [this](const Arguments& a) {
                 if (auto id = Id("connectionInstanceGetStats", a, 0)) {
                   connectionInstanceGetStats(*id, a.callback(1));
                 }
               });
  // The filter is accepted and not used: the full statistics come back.
  exportMethod("connectionInstanceGetFilteredStats", {Arg::kAny, Arg::kInteger, Arg::kCallback},
               [this](const Arguments& a) {
                 if (auto id = Id("connectionInstanceGetFilteredStats", a, 0)) {
                   // The integer at position 1 is skipped; the callback is read from position 2.
                   connectionInstanceGetStats(*id, a.callback(2));
                 }
               });
}

// Registers the class with the bridge under the script-visible name VoiceEngine.
CORVANE_REGISTER_MODULE(CVNVoiceEngine, "VoiceEngine");

}  // namespace cvn
