#pragma once

#include <uv.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"
#include "native/uv/threaded_event_loop.h"
#include "platform/media/audio_session.h"
#include "voice/audio/audio_analyzer.h"
#include "voice/audio/capture_observer.h"
#include "voice/audio/capture_observer_set.h"
#include "voice/audio/media_clock.h"

namespace webrtc {
class AudioFrame;
}

namespace corvane::media {

// Stands between the audio device module and WebRTC's audio transport: a
// recorded block goes on to WebRTC (audio processing, send streams) only while
// a registered observer wants capture; playout passes untouched. It also
// meters each processed capture frame for the observers.
//
// Threads: the transport calls come from the device's recording and playout
// threads (and the worker loop while silence is pumped); OnCapturedFrame from
// the one queue that hands processed frames on; observers are added and
// removed on the worker loop. Neither the gate nor the frame pass takes a
// lock: both read the observer sets lock-free, so the recording thread never
// waits for an observer, a level callback or the worker.
class AudioTransportProxy : public webrtc::AudioTransport {
 public:
  static constexpr int kObserverKinds = CaptureObserverSet::kKinds;
  static constexpr size_t kLevelHistory = 20;

  explicit AudioTransportProxy(webrtc::AudioTransport* transport);
  ~AudioTransportProxy() override;

  AudioTransportProxy(const AudioTransportProxy&) = delete;
  AudioTransportProxy& operator=(const AudioTransportProxy&) = delete;

  // Kind 0 or 1; a null observer or another kind is ignored. Adding one that
  // is in that set already changes nothing.
  void AddObserver(CaptureObserver* observer, int32_t kind);
  // From both sets; once this returns the observer is no longer called.
  void RemoveObserver(CaptureObserver* observer);

  // One processed capture frame: level, 20-frame average, then the observers.
  // Frames come one at a time.
  void OnCapturedFrame(const webrtc::AudioFrame& frame);

  // webrtc::AudioTransport. Both recorded-data forms are gated and each is
  // forwarded to its own counterpart.
  int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                  size_t nBytesPerSample, size_t nChannels,
                                  uint32_t samplesPerSec, uint32_t totalDelayMS,
                                  int32_t clockDrift, uint32_t currentMicLevel,
                                  bool keyPressed, uint32_t& newMicLevel) override;
  int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                  size_t nBytesPerSample, size_t nChannels,
                                  uint32_t samplesPerSec, uint32_t totalDelayMS,
                                  int32_t clockDrift, uint32_t currentMicLevel,
                                  bool keyPressed, uint32_t& newMicLevel,
                                  int64_t estimatedCaptureTimeNS) override;
  int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                           uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                           int64_t* elapsedTimeMs, int64_t* ntpTimeMs) override;
  void PullRenderData(int bitsPerSample, int sampleRate, size_t numberOfChannels,
                      size_t numberOfFrames, void* audioData, int64_t* elapsedTimeMs,
                      int64_t* ntpTimeMs) override;

 private:
  // Whether any observer wants capture (kind 0 first, stops at the first yes).
  bool GateOpen();

  CaptureObserverSet observers_;
  // Touched only by OnCapturedFrame.
  AudioAnalyzer analyzer_;
  std::array<float, kLevelHistory> levelHistory_;
  uint64_t levelIndex_ = 0;
  webrtc::AudioTransport* const transport_;
};

// The engine's one capture pipeline: installs the transport proxy on the
// audio device module, keeps the capture observers, makes the captured-frame
// callback and runs the silent-capture pump.
//
// Install, Uninstall, observer changes and the pump run on the worker loop
// (fatal elsewhere when the pipeline is given that loop, as the engine's
// is); the captured-frame callback runs on the queue that hands processed
// frames on. While nothing is installed, observer changes, frames and pumped
// silence are ignored.
class AudioPipeline {
 public:
  // 10 ms of 16-bit stereo silence at 44.1 kHz.
  static constexpr size_t kSilentSamplesPerChannel = 441;
  static constexpr size_t kSilentChannels = 2;
  static constexpr uint32_t kSilentSampleRateHz = 44100;
  static constexpr uint64_t kSilentTickMs = 5;

  explicit AudioPipeline(NanoClock clock = {}, std::shared_ptr<uv::ThreadedEventLoop> loop = nullptr);
  // Stops a running pump (its handle is freed when its loop completes the
  // close) and drops the proxy.
  ~AudioPipeline();

  AudioPipeline(const AudioPipeline&) = delete;
  AudioPipeline& operator=(const AudioPipeline&) = delete;

  // Sets the audio-session options, then puts a new proxy around `transport`
  // between the device and WebRTC; a proxy installed before is replaced.
  void Install(rtc::scoped_refptr<webrtc::AudioDeviceModule>& adm,
               webrtc::AudioTransport* transport);
  // Drops the proxy. Call once the device no longer calls it.
  void Uninstall();
  bool IsInstalled() const;

  void AddObserver(CaptureObserver* observer, int32_t kind);
  void RemoveObserver(CaptureObserver* observer);

  // The function that consumes each processed capture frame. Handed out
  // once (a second call is fatal): the engine installs it on WebRTC's
  // frame-processor hook, which sees every captured frame once. A send stream
  // or local channel installing it too would count each frame again.
  std::function<void(const webrtc::AudioFrame&)> TakeCapturedFrameHook();

  // Pushes silent 10 ms frames through the gate from a timer on `loop`
  // (every 5 ms, at most one frame a tick, one frame ahead of the clock). A
  // second start while running keeps the start time and the count.
  void StartSilentCapture(uv_loop_t* loop);
  void StopSilentCapture();
  // One tick of the pump; its timer calls it.
  void PumpSilentCapture();
  uint64_t SilentFramesPushed() const { return silentFramesPushed_; }

  // The device poll asks these; nothing in this system reopens or refreshes.
  bool ShouldReopenDefaultAudioDevices() const { return false; }
  bool ShouldRefreshAudioDeviceLists() const { return false; }

 private:
  static void OnSilentTick(uv_timer_t* timer);
  std::shared_ptr<AudioTransportProxy> CurrentProxy() const;
  void CheckOnLoop() const;

  const NanoClock clock_;
  // The worker loop; null: the caller keeps to one thread itself.
  const std::shared_ptr<uv::ThreadedEventLoop> loop_;
  uv_timer_t* silentTimer_ = nullptr;
  int64_t silentStartNs_ = 0;
  uint64_t silentFramesPushed_ = 0;
  bool hookTaken_ = false;

  // The proxy is replaced on the worker loop and read by the frame callback.
  mutable std::mutex proxyMutex_;
  std::shared_ptr<AudioTransportProxy> proxy_;
};

// Adds the audio-session category options this system wants (mix with
// others, allow Bluetooth, default to speaker) to the shared session's.
void SetAudioSessionCategoryOptions();

// The audio-session category options recorded so far (bits 1, 4, 8).
uint32_t GetAudioSessionCategoryOptions();

inline constexpr uint32_t kAudioSessionMixWithOthers = ::media::kAudioSessionCategoryOptionMixWithOthers;
inline constexpr uint32_t kAudioSessionAllowBluetooth =
    ::media::kAudioSessionCategoryOptionAllowBluetooth;
inline constexpr uint32_t kAudioSessionDefaultToSpeaker =
    ::media::kAudioSessionCategoryOptionDefaultToSpeaker;

}  // namespace corvane::media
