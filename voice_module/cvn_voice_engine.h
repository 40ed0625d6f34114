#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "platform/bridge/module.h"
#include "voice_module/voice_library.h"

namespace cvn {

// One decoded frame as a renderer gets it: I420 unless the source's buffer is
// platform-native, its rotation not yet applied, no timestamp.
struct RtcVideoFrame {
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer;
  int32_t rotation = 0;
  int64_t timeStampNs = 0;
};

// Whatever shows a video stream (the renderer view). Called on the thread
// that delivers the stream's frames.
class VideoRenderer {
 public:
  virtual ~VideoRenderer() = default;
  virtual void renderFrame(const RtcVideoFrame& frame) = 0;
};

// The application's idle timer: disabled keeps the screen on. The flag is
// process-wide; the handler (the app host wires it to the screen) runs on
// each change request. Main thread.
void SetIdleTimerHandler(std::function<void(bool disabled)> handler);
bool IdleTimerDisabled();

// Activates or deactivates the shared audio session unless the last request
// that succeeded already did; a failed request is logged and tried again
// next time. Main thread.
void SetAudioSessionActive(bool active);
// The state last reached, for tests: platform::media's session may be reset
// under it, so tests put it back with ResetAudioSessionFlagForTesting.
bool AudioSessionFlag();
void ResetAudioSessionFlagForTesting();

inline constexpr char kVoiceEngineSpeakingStatusChanged[] = "CVNVoiceEngineSpeakingStatusChanged";
inline constexpr char kVoiceEngineVoiceLevelChanged[] = "CVNVoiceEngineVoiceLevelChanged";
inline constexpr char kVoiceEngineDeviceChangedChanged[] = "CVNVoiceEngineDeviceChangedChanged";
inline constexpr char kVoiceEnginePingCallback[] = "CVNVoiceEnginePingCallback";
inline constexpr char kVoiceEngineConnectionAttemptCallback[] =
    "CVNVoiceEngineConnectionAttemptCallback";
inline constexpr char kVoiceEngineNoInputCallback[] = "CVNVoiceEngineNoInputCallback";
inline constexpr char kVoiceEngineOnVideoCallback[] = "CVNVoiceEngineOnVideoCallback";

// "VoiceEngine": the script's road into the voice library. Owns the engine
// (made on first use through MakeVoiceLibrary), the voice connections under
// the script's ids, their last input modes and the video renderers. Library
// callbacks post application notifications on the thread they run on; the
// module re-emits each as an event. Everything else runs on the main thread.
class CVNVoiceEngine : public bridge::EventEmitter {
 public:
  using Block = std::function<void(VoiceLibrary&)>;
  using DeviceList = std::vector<corvane::media::DeviceDescription>;
  using CameraList = std::vector<corvane::media::VideoInputDeviceDescription>;

  CVNVoiceEngine();
  ~CVNVoiceEngine() override;

  std::vector<std::string> supportedEvents() const override;
  std::shared_ptr<foundation::Queue> methodQueue() override;
  bool requiresMainQueueSetup() const override { return true; }
  foundation::Value constantsToExport() override;
  void invalidate() override;

  // The engine, made on first use; the first use after creation (or after
  // invalidation) runs the deferred blocks and registers for device changes.
  VoiceLibrary& corvane();
  // Runs `block` now when the engine is ready; else runs `fallback` when
  // given, else keeps `block` until the engine is made. Never makes it.
  void tryCorvane(Block block, std::function<void()> fallback = nullptr);
  bool corvaneReady() const { return corvaneReady_; }
  bool hasCorvane() const { return corvane_ != nullptr; }

  void setRenderer(std::shared_ptr<VideoRenderer> renderer, const std::string& streamId);
  void clearRenderer(const std::shared_ptr<VideoRenderer>& renderer, const std::string& streamId);
  void updateIdleTimer();

  static foundation::Value convertAudioInputDeviceDescriptions(const DeviceList& devices);
  static foundation::Value convertAudioOutputDeviceDescriptions(const DeviceList& devices);
  static foundation::Value convertVideoInputDeviceDescriptions(const CameraList& devices);

  // Script methods, as the bridge calls them.
  void setTransportOptions(const foundation::Value& options);
  void setInputVolume(double volume);
  void setOutputVolume(double volume);
  void setEmitVADLevel(bool enable, bool playback);
  void setInputDevice(const foundation::Value& device);
  void setOutputDevice(const foundation::Value& device);
  void setVideoInputDevice(int index);
  void setKeepAliveChannel(bool enabled);
  void setNoInputThreshold(double threshold);
  void setAVAudioSessionMode(const foundation::Value& mode);
  void createVoiceConnection(uint64_t connectionId, uint32_t ssrc, std::string userId,
                             std::string serverIp, uint16_t port, bridge::Callback callback);
  void connectionInstanceDestroy(uint64_t connectionId);
  void connectionInstanceSetTransportOptions(uint64_t connectionId,
                                             const foundation::Value& options);
  void connectionInstanceMergeUsers(uint64_t connectionId, const foundation::Value& users);
  void connectionInstanceTriggerOnVideoCallback(uint64_t connectionId);
  void connectionInstanceGetStats(uint64_t connectionId, bridge::Callback callback);

 private:
  void exportMethods();
  void subscribe();
  // The connection under `connectionId`, or null (the caller then does nothing).
  VoiceConnectionHandle* find(uint64_t connectionId) const;
  // A device-list query: the converted list once the engine is ready, an
  // empty one before.
  template <typename List>
  void exportListQuery(std::string name,
                       void (VoiceLibrary::*query)(std::function<void(const List&)>),
                       foundation::Value (*convert)(const List&));
  void exportConnectionMethod(std::string name, std::vector<bridge::Arg> args,
                              std::function<void(VoiceConnectionHandle&, const bridge::Arguments&)>
                                  work);

  // Main thread only.
  std::unordered_map<std::string, std::shared_ptr<VideoRenderer>> videoRenderers_;
  std::map<uint64_t, std::shared_ptr<VoiceConnectionHandle>> connections_;
  std::map<uint64_t, int32_t> connectionInputModes_;
  std::unique_ptr<VoiceLibrary> corvane_;
  bool corvaneReady_ = false;
  std::vector<Block> corvaneDeferredBlocks_;
};

}  // namespace cvn
