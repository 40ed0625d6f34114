/*
 * Gates recorded audio and meters captured frames for the capture observers. AudioTransportProxy
 * forwards a recorded block to the wrapped WebRTC transport only while some observer's
 * WantsCapture is true, and passes playout straight through. For each processed frame it feeds
 * AudioAnalyzer, keeps a 20-slot level ring and hands frame, average and level to every observer.
 * AudioPipeline holds the current proxy as a shared_ptr under a mutex, so the frame hook and the
 * silent pump each work on a copy that stays alive across Install or Uninstall. The pump is a
 * libuv timer that pushes zeroed stereo blocks through the same gate.
 */
#include "voice/audio/audio_pipeline.h"

#include <atomic>
#include <utility>

#include "api/audio/audio_frame.h"
#include "native/core/check.h"
#include "platform/media/audio_session.h"

namespace corvane::media {
namespace {

// Close callback: libuv needs the handle memory until the close completes, so the timer is deleted
// here rather than in StopSilentCapture.
void FreeTimer(uv_handle_t* handle) { delete reinterpret_cast<uv_timer_t*>(handle); }

}  // namespace

void SetAudioSessionCategoryOptions() {
  // Options already set stay set; other players of the process read them.
  ::media::AudioSession::Shared().AddCategoryOptions(
      kAudioSessionMixWithOthers | kAudioSessionAllowBluetooth | kAudioSessionDefaultToSpeaker);
}

uint32_t GetAudioSessionCategoryOptions() {
  return ::media::AudioSession::Shared().CategoryOptions();
}

AudioTransportProxy::AudioTransportProxy(webrtc::AudioTransport* transport)
    : transport_(transport) {
  // Starting at the floor keeps early averages low: after a first frame at -20 dB the average is
  // 0.05 * -20 + 19 * 0.05 * -100 = -96 dB, not -1.
  levelHistory_.fill(AudioAnalyzer::kFloorDb);
}

// The observer set waits for a gate question or an observer pass still under
// way.
AudioTransportProxy::~AudioTransportProxy() = default;

void AudioTransportProxy::AddObserver(CaptureObserver* observer, int32_t kind) {
  observers_.Add(observer, kind);
}

void AudioTransportProxy::RemoveObserver(CaptureObserver* observer) {
  observers_.Remove(observer);
}

// Asked for every block on the recording thread: every WantsCapture answers
// from atomics, and the sets are read without a lock.
bool AudioTransportProxy::GateOpen() {
  // The pass counts itself before reading the snapshot, so a Remove running on the worker waits
  // for this loop to finish.
  CaptureObserverSet::Pass pass(observers_);
  for (const auto& set : pass.kinds()) {
    for (CaptureObserver* observer : set) {
      if (observer->WantsCapture()) return true;
    }
  }
  return false;
}

void AudioTransportProxy::OnCapturedFrame(const webrtc::AudioFrame& frame) {
  // data() reads as zeros while the frame is muted.
  analyzer_.Process(frame.data(), frame.samples_per_channel(), frame.num_channels());
  const float level = analyzer_.GetLevel();
  // This is a 20-slot ring. The index moves before the write, so the first frame lands in slot 1,
  // and each write replaces the level from 20 frames earlier.
  levelIndex_ = (levelIndex_ + 1) % kLevelHistory;
  levelHistory_[levelIndex_] = level;
  float average = 0.0f;
  // Each slot weighs 1/20, so this is the plain mean of the last 20 levels in dB, with floor slots
  // counting until 20 frames have arrived.
  for (float slot : levelHistory_) average += slot * 0.05f;

  // No lock is held while observers run, so whatever they call (a level
  // callback, for one) never holds up the gate or the worker's changes to
  // other state; removing an observer waits for this pass to end.
  CaptureObserverSet::Pass pass(observers_);
  for (const auto& set : pass.kinds()) {
    for (CaptureObserver* observer : set) observer->OnCapturedFrame(frame, average, level);
  }
}

int32_t AudioTransportProxy::RecordedDataIsAvailable(
    const void* audioSamples, size_t nSamples, size_t nBytesPerSample, size_t nChannels,
    uint32_t samplesPerSec, uint32_t totalDelayMS, int32_t clockDrift, uint32_t currentMicLevel,
    bool keyPressed, uint32_t& newMicLevel) {
  // A closed gate drops the block: 0 is returned and the transport never sees it, leaving
  // newMicLevel as the caller set it.
  if (!GateOpen()) return 0;
  return transport_->RecordedDataIsAvailable(audioSamples, nSamples, nBytesPerSample, nChannels,
                                             samplesPerSec, totalDelayMS, clockDrift,
                                             currentMicLevel, keyPressed, newMicLevel);
}

int32_t AudioTransportProxy::RecordedDataIsAvailable(
    const void* audioSamples, size_t nSamples, size_t nBytesPerSample, size_t nChannels,
    uint32_t samplesPerSec, uint32_t totalDelayMS, int32_t clockDrift, uint32_t currentMicLevel,
    bool keyPressed, uint32_t& newMicLevel, int64_t estimatedCaptureTimeNS) {
  if (!GateOpen()) return 0;
  return transport_->RecordedDataIsAvailable(audioSamples, nSamples, nBytesPerSample, nChannels,
                                             samplesPerSec, totalDelayMS, clockDrift,
                                             currentMicLevel, keyPressed, newMicLevel,
                                             estimatedCaptureTimeNS);
}

int32_t AudioTransportProxy::NeedMorePlayData(size_t nSamples, size_t nBytesPerSample,
                                              size_t nChannels, uint32_t samplesPerSec,
                                              void* audioSamples, size_t& nSamplesOut,
                                              int64_t* elapsedTimeMs, int64_t* ntpTimeMs) {
  return transport_->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec,
                                      audioSamples, nSamplesOut, elapsedTimeMs, ntpTimeMs);
}

void AudioTransportProxy::PullRenderData(int bitsPerSample, int sampleRate,
                                         size_t numberOfChannels, size_t numberOfFrames,
                                         void* audioData, int64_t* elapsedTimeMs,
                                         int64_t* ntpTimeMs) {
  transport_->PullRenderData(bitsPerSample, sampleRate, numberOfChannels, numberOfFrames,
                             audioData, elapsedTimeMs, ntpTimeMs);
}

AudioPipeline::AudioPipeline(NanoClock clock, std::shared_ptr<uv::ThreadedEventLoop> loop)
    : clock_(OrMonotonic(std::move(clock))), loop_(std::move(loop)) {}

void AudioPipeline::CheckOnLoop() const {
  // The observer sets and the pump's timer belong to the worker loop.
  CORVANE_CHECK(!loop_ || loop_->IsCurrentThread());
}

AudioPipeline::~AudioPipeline() {
  // Both check the loop thread, so the pipeline must be destroyed on the worker loop when it was
  // given one.
  StopSilentCapture();
  Uninstall();
}

void AudioPipeline::Install(rtc::scoped_refptr<webrtc::AudioDeviceModule>& adm,
                            webrtc::AudioTransport* transport) {
  CheckOnLoop();
  SetAudioSessionCategoryOptions();
  // Observers added to an earlier proxy are not carried over: the new proxy starts with empty
  // sets.
  auto proxy = std::make_shared<AudioTransportProxy>(transport);
  // The device takes the new proxy before the old one goes, so it never
  // calls a destroyed one.
  if (adm) adm->RegisterAudioCallback(proxy.get());
  // Declared outside the locked block, so the previous proxy is released only after the mutex is,
  // or later if a frame callback still holds a copy.
  std::shared_ptr<AudioTransportProxy> old;
  {
    std::lock_guard<std::mutex> lock(proxyMutex_);
    old = std::exchange(proxy_, std::move(proxy));
  }
}

void AudioPipeline::Uninstall() {
  CheckOnLoop();
  std::shared_ptr<AudioTransportProxy> old;
  // old is declared before the lock, so it is destroyed after the mutex is released.
  std::lock_guard<std::mutex> lock(proxyMutex_);
  old = std::move(proxy_);
}

bool AudioPipeline::IsInstalled() const { return CurrentProxy() != nullptr; }

std::shared_ptr<AudioTransportProxy> AudioPipeline::CurrentProxy() const {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  return proxy_;
}

void AudioPipeline::AddObserver(CaptureObserver* observer, int32_t kind) {
  CheckOnLoop();
  if (auto proxy = CurrentProxy()) proxy->AddObserver(observer, kind);
}

void AudioPipeline::RemoveObserver(CaptureObserver* observer) {
  CheckOnLoop();
  if (auto proxy = CurrentProxy()) proxy->RemoveObserver(observer);
}

std::function<void(const webrtc::AudioFrame&)> AudioPipeline::TakeCapturedFrameHook() {
  CORVANE_CHECK(!hookTaken_ && "the captured-frame hook is installed once, by the engine");
  hookTaken_ = true;
  return [this](const webrtc::AudioFrame& frame) {
    if (auto proxy = CurrentProxy()) proxy->OnCapturedFrame(frame);
  };
}

void AudioPipeline::StartSilentCapture(uv_loop_t* loop) {
  CheckOnLoop();
  if (silentTimer_) return;
  silentTimer_ = new uv_timer_t;
  uv_timer_init(loop, silentTimer_);
  silentTimer_->data = this;
  // Start time and count are reset only here, past the early return, so the pacing below counts
  // from this start.
  silentStartNs_ = clock_();
  silentFramesPushed_ = 0;
  uv_timer_start(silentTimer_, &AudioPipeline::OnSilentTick, kSilentTickMs, kSilentTickMs);
}

void AudioPipeline::StopSilentCapture() {
  CheckOnLoop();
  if (!silentTimer_) return;
  // OnSilentTick ignores a timer whose data is null, so no tick can reach this pipeline once
  // stopping begins.
  silentTimer_->data = nullptr;
  uv_timer_stop(silentTimer_);
  uv_close(reinterpret_cast<uv_handle_t*>(silentTimer_), &FreeTimer);
  silentTimer_ = nullptr;
}

void AudioPipeline::OnSilentTick(uv_timer_t* timer) {
  if (auto* pipeline = static_cast<AudioPipeline*>(timer->data)) pipeline->PumpSilentCapture();
}

void AudioPipeline::PumpSilentCapture() {
  auto proxy = CurrentProxy();
  if (!proxy) return;
  const int64_t elapsedMs = (clock_() - silentStartNs_) / 1'000'000;
  // Frame k may go once elapsed ms / 10 reaches k. At 0 ms count 0 sends, at 5 ms 0 < 1 skips, and
  // at 10 ms 1 >= 1 sends, so one frame runs ahead and a late loop catches up one frame per tick.
  // A clock reading before the start sends nothing.
  if (elapsedMs < 0 || static_cast<uint64_t>(elapsedMs) / 10 < silentFramesPushed_) return;
  ++silentFramesPushed_;
  const int16_t silence[kSilentSamplesPerChannel * kSilentChannels] = {};
  uint32_t newMicLevel = 0;
  // nBytesPerSample is 4, the two 16-bit channels of one interleaved sample. The block passes the
  // gate like device audio, so it reaches WebRTC only while an observer wants capture.
  proxy->RecordedDataIsAvailable(silence, kSilentSamplesPerChannel,
                                 kSilentChannels * sizeof(int16_t), kSilentChannels,
                                 kSilentSampleRateHz, 0, 0, 0, false, newMicLevel);
}

}  // namespace corvane::media
