/*
 * Implements an AudioDeviceModule with no hardware. Capture blocks come from ToneBurstGenerator
 * and go to the registered transport; render blocks are pulled from the transport and then
 * measured, counted and optionally written to a WAV file. Blocks of 480 mono 16-bit samples at 48
 * kHz move in one of two ways: on one clock thread per direction, started by StartPlayout or
 * StartRecording when the config is clock driven, or on the caller's thread through PumpCapture
 * and PumpPlayout. mutex_ guards the init flags and the clock stop flags, transportMutex_ is held
 * across each hand-over to the transport, and levelsMutex_ guards the RMS list. The call order is
 * Init, then InitPlayout or InitRecording, then Start; Stop clears the matching init flag, so
 * every restart needs that Init call again.
 */
#include "voice/audio/device/synthetic_audio_device.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <utility>

#include "api/make_ref_counted.h"
#include "common_audio/wav_file.h"
#include "native/core/check.h"
#include "platform/media/grid_clock.h"
#include "rtc_base/logging.h"
#include "rtc_base/system/file_wrapper.h"

namespace corvane::media {
namespace {

// Fixed name and guid of the single input and single output, reported only for index 0.
constexpr char kInputName[] = "Synthetic microphone";
constexpr char kInputGuid[] = "synthetic-input";
constexpr char kOutputName[] = "Synthetic speaker";
constexpr char kOutputGuid[] = "synthetic-output";

// The product is taken in 64 bits at 48 kHz: for example, 500 ms gives 500 * 48000 / 1000 = 24000
// samples.
uint64_t MsToSamples(int ms) {
  return static_cast<uint64_t>(ms) * kSyntheticSampleRateHz / 1000;
}

int32_t NameDevice(uint16_t index,
                   const char* name,
                   const char* guid,
                   char nameOut[webrtc::kAdmMaxDeviceNameSize],
                   char guidOut[webrtc::kAdmMaxGuidSize]) {
  // Only index 0 exists, so any other index or a null name buffer fails. snprintf truncates an
  // over-long name to the buffer size and terminates it; a null guid buffer is simply skipped.
  if (index != 0 || !nameOut)
    return -1;
  std::snprintf(nameOut, webrtc::kAdmMaxDeviceNameSize, "%s", name);
  if (guidOut)
    std::snprintf(guidOut, webrtc::kAdmMaxGuidSize, "%s", guid);
  return 0;
}

// Writes a yes/no answer the ADM way: -1 for a missing out-parameter.
int32_t Answer(bool* out, bool value) {
  if (!out)
    return -1;
  *out = value;
  return 0;
}

}  // namespace

// Amplitude is the peak derived from dBFS: -20 dBFS gives 32767 * 10^(-20/20) = 3276.7. With the
// default 500 ms on and 500 ms off, onSamples_ is 24000 and periodSamples_ is 48000.
ToneBurstGenerator::ToneBurstGenerator(const ToneBurstPattern& pattern)
    : pattern_(pattern),
      amplitude_(32767.0 * std::pow(10.0, pattern.levelDbfs / 20.0)),
      onSamples_(MsToSamples(pattern.onMs)),
      periodSamples_(MsToSamples(pattern.onMs + pattern.offMs)) {
  // The tone must lie strictly between 0 Hz and 24000 Hz, and the level may not exceed 0 dBFS,
  // which keeps the amplitude at or below 32767 so it fits int16_t.
  CORVANE_CHECK(pattern.frequencyHz > 0 &&
                pattern.frequencyHz < kSyntheticSampleRateHz / 2);
  CORVANE_CHECK(pattern.levelDbfs <= 0);
  // Negative durations are rejected. onMs 0 with a positive offMs gives constant silence, which is
  // how kSilentPattern works.
  CORVANE_CHECK(pattern.onMs >= 0 && pattern.offMs >= 0);
}

void ToneBurstGenerator::NextBlock(int16_t* samples) {
  const double cycle = pattern_.frequencyHz / kSyntheticSampleRateHz;
  for (size_t i = 0; i < kSyntheticSamplesPerBlock; ++i, ++sample_) {
    // offMs 0 means always on, whatever onMs is. Otherwise the position within the period decides:
    // with the defaults, sample 30000 gives 30000 % 48000 = 30000, which is not below 24000, so
    // that sample is silent. The periodSamples_ test keeps the modulo from dividing by zero.
    bool on = pattern_.offMs == 0 ||
              (periodSamples_ > 0 && sample_ % periodSamples_ < onSamples_);
    if (!on) {
      samples[i] = 0;
      continue;
    }
    // The phase from the sample count keeps the tone exact over long runs.
    double phase = std::fmod(static_cast<double>(sample_) * cycle, 1.0);
    // lround followed by the cast stays in int16_t range because the level check caps the peak at
    // 32767.
    samples[i] = static_cast<int16_t>(
        std::lround(amplitude_ * std::sin(2 * std::numbers::pi * phase)));
  }
}

// Empty input gives 0 instead of dividing by zero. Dividing by 32768 scales the result so a
// constant -32768 block reads 1.0, and the default -20 dBFS sine reads about 3276.7 / sqrt(2) /
// 32768 ≈ 0.0707.
double BlockRms(const int16_t* samples, size_t count) {
  if (count == 0)
    return 0;
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / count) / 32768.0;
}

rtc::scoped_refptr<SyntheticAudioDevice> SyntheticAudioDevice::Create(
    const SyntheticAudioDeviceConfig& config) {
  return rtc::make_ref_counted<SyntheticAudioDevice>(config);
}

SyntheticAudioDevice::SyntheticAudioDevice(
    const SyntheticAudioDeviceConfig& config)
    : config_(config),
      generator_(config.capture),
      captureBuffer_(kSyntheticSamplesPerBlock),
      renderBuffer_(kSyntheticSamplesPerBlock) {
  if (!config.renderWavPath.empty()) {
    // WebRTC's writer aborts on a file it cannot open: open it here first.
    webrtc::FileWrapper file =
        webrtc::FileWrapper::OpenWriteOnly(config.renderWavPath);
    // When the file cannot be opened, the device still works: only the WAV copy is dropped, and
    // the error is logged.
    if (file.is_open()) {
      // Mono at the device's 48 kHz, matching the blocks that RenderBlock writes.
      wav_ = std::make_unique<webrtc::WavWriter>(
          std::move(file), kSyntheticSampleRateHz, 1);
    } else {
      RTC_LOG(LS_ERROR) << "Cannot write rendered audio to "
                        << config.renderWavPath;
    }
  }
}

SyntheticAudioDevice::~SyntheticAudioDevice() {
  // Stops and joins both clock threads before the members are destroyed, because those threads run
  // member functions on this object.
  Terminate();
}

int SyntheticAudioDevice::PumpCapture(int blocks) {
  // Pumping a clock-driven device is a fatal check failure, so blocks only ever come from one
  // source.
  CORVANE_CHECK(!config_.clockDriven);
  int delivered = 0;
  // The loop stops early once recording is off, including when a block callback stops it, and the
  // return value counts only the blocks actually delivered.
  for (; delivered < blocks && recording_.load(); ++delivered)
    CaptureBlock();
  return delivered;
}

int SyntheticAudioDevice::PumpPlayout(int blocks) {
  CORVANE_CHECK(!config_.clockDriven);
  int delivered = 0;
  for (; delivered < blocks && playing_.load(); ++delivered)
    RenderBlock();
  return delivered;
}

std::vector<double> SyntheticAudioDevice::RenderedRms() const {
  std::lock_guard lock(levelsMutex_);
  // Returns a copy taken under the lock, so callers can read the levels while the render thread
  // keeps appending.
  return renderedRms_;
}

void SyntheticAudioDevice::CaptureBlock() {
  // The block is generated even without a transport, so the tone pattern keeps advancing block by
  // block and the counter still rises.
  generator_.NextBlock(captureBuffer_.data());
  {
    std::lock_guard lock(transportMutex_);
    if (transport_) {
      uint32_t newMicLevel = 0;
      // Passes mono 16-bit audio at 48 kHz with zero delay, zero clock drift, mic level 0 and no
      // key press. The new mic level the transport writes back is ignored.
      transport_->RecordedDataIsAvailable(
          captureBuffer_.data(), kSyntheticSamplesPerBlock, sizeof(int16_t), 1,
          kSyntheticSampleRateHz, 0, 0, 0, false, newMicLevel);
    }
  }
  capturedBlocks_.fetch_add(1);
}

void SyntheticAudioDevice::RenderBlock() {
  size_t samplesOut = 0;
  // Both times start at -1 so the pointers handed over point at defined values; they are not read
  // after the call.
  int64_t elapsedMs = -1;
  int64_t ntpMs = -1;
  {
    std::lock_guard lock(transportMutex_);
    if (transport_) {
      transport_->NeedMorePlayData(kSyntheticSamplesPerBlock, sizeof(int16_t),
                                   1, kSyntheticSampleRateHz,
                                   renderBuffer_.data(), samplesOut,
                                   &elapsedMs, &ntpMs);
    }
  }
  // Whatever the transport did not fill is silence.
  if (samplesOut < kSyntheticSamplesPerBlock) {
    // For example, if the transport fills 300 samples, samples 300 to 479 are zeroed; with no
    // transport the whole block is zero.
    std::fill(renderBuffer_.begin() + samplesOut, renderBuffer_.end(), 0);
  }
  if (config_.recordRenderLevels) {
    // Measured after the silence fill, so a block rendered without a transport records 0.
    double rms = BlockRms(renderBuffer_.data(), renderBuffer_.size());
    std::lock_guard lock(levelsMutex_);
    renderedRms_.push_back(rms);
  }
  // The WAV copy gets the same padded block, so the file holds back-to-back 480-sample blocks.
  if (wav_)
    wav_->WriteSamples(renderBuffer_.data(), renderBuffer_.size());
  renderedBlocks_.fetch_add(1);
}

void SyntheticAudioDevice::StartClock(Clock& clock,
                                      const char* name,
                                      void (SyntheticAudioDevice::*tick)()) {
  // stop is written without taking mutex_ here because both callers already hold mutex_ when they
  // start a clock.
  clock.stop = false;
  // The thread captures `clock` by reference, so the Clock member must stay in place until
  // StopClock joins the thread.
  clock.thread = std::thread([this, &clock, name, tick] {
    pthread_setname_np(pthread_self(), name);
    RunClock(clock, tick);
  });
}

void SyntheticAudioDevice::StopClock(Clock& clock) {
  // The thread is moved out under the lock but joined only after the lock is released, because the
  // clock thread needs mutex_ to see the stop flag and return.
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    clock.stop = true;
    thread = std::move(clock.thread);
  }
  // Wakes any waiter on clockWake_ so the stop is seen without waiting out the rest of the current
  // block.
  clockWake_.notify_all();
  // Not joinable when the clock never started, for example on a pump-driven device or on a second
  // Stop.
  if (thread.joinable()) {
    // A block callback that stops its own device would wait for itself.
    CORVANE_CHECK(thread.get_id() != std::this_thread::get_id());
    thread.join();
  }
}

void SyntheticAudioDevice::RunClock(Clock& clock,
                                    void (SyntheticAudioDevice::*tick)()) {
  static constexpr auto kBlock = std::chrono::milliseconds(kSyntheticBlockMs);
  // mutex_ is held while the clock waits and released around each tick, so control calls can take
  // it while a block is being delivered.
  std::unique_lock lock(mutex_);
  ::media::RunGridClock(lock, clockWake_, [&clock] { return !clock.stop; },
                        [this, tick, &lock]() -> std::chrono::nanoseconds {
                          lock.unlock();
                          (this->*tick)();
                          lock.lock();
                          // The returned step is one block length, 10 ms.
                          return kBlock;
                        });
}

int32_t SyntheticAudioDevice::ActiveAudioLayer(AudioLayer* audioLayer) const {
  if (!audioLayer)
    return -1;
  *audioLayer = kPlatformDefaultAudio;
  return 0;
}

int32_t SyntheticAudioDevice::RegisterAudioCallback(
    webrtc::AudioTransport* transport) {
  std::lock_guard lock(transportMutex_);
  // Taking transportMutex_ makes the swap wait until any block being handed over has finished.
  transport_ = transport;
  return 0;
}

int32_t SyntheticAudioDevice::Init() {
  std::lock_guard lock(mutex_);
  // Init cannot fail and may be called any number of times.
  initialized_ = true;
  return 0;
}

int32_t SyntheticAudioDevice::Terminate() {
  // Stops recording and playout without holding mutex_, because StopClock takes mutex_ itself and
  // joins threads that need it.
  StopRecording();
  StopPlayout();
  std::lock_guard lock(mutex_);
  initialized_ = false;
  playoutInitialized_ = false;
  recordingInitialized_ = false;
  speakerInitialized_ = false;
  microphoneInitialized_ = false;
  return 0;
}

bool SyntheticAudioDevice::Initialized() const {
  std::lock_guard lock(mutex_);
  return initialized_;
}

int16_t SyntheticAudioDevice::PlayoutDevices() {
  // One playout and one recording device are reported, whatever the init state.
  return 1;
}

int16_t SyntheticAudioDevice::RecordingDevices() {
  return 1;
}

int32_t SyntheticAudioDevice::PlayoutDeviceName(
    uint16_t index,
    char name[webrtc::kAdmMaxDeviceNameSize],
    char guid[webrtc::kAdmMaxGuidSize]) {
  return NameDevice(index, kOutputName, kOutputGuid, name, guid);
}

int32_t SyntheticAudioDevice::RecordingDeviceName(
    uint16_t index,
    char name[webrtc::kAdmMaxDeviceNameSize],
    char guid[webrtc::kAdmMaxGuidSize]) {
  return NameDevice(index, kInputName, kInputGuid, name, guid);
}

int32_t SyntheticAudioDevice::SetPlayoutDevice(uint16_t index) {
  // Only index 0 is accepted; the overload taking a Windows device type accepts any value and
  // ignores it.
  return index == 0 ? 0 : -1;
}

int32_t SyntheticAudioDevice::SetPlayoutDevice(WindowsDeviceType) {
  return 0;
}

int32_t SyntheticAudioDevice::SetRecordingDevice(uint16_t index) {
  return index == 0 ? 0 : -1;
}

int32_t SyntheticAudioDevice::SetRecordingDevice(WindowsDeviceType) {
  return 0;
}

int32_t SyntheticAudioDevice::PlayoutIsAvailable(bool* available) {
  return Answer(available, true);
}

int32_t SyntheticAudioDevice::InitPlayout() {
  std::lock_guard lock(mutex_);
  // InitPlayout fails until Init has run.
  if (!initialized_)
    return -1;
  playoutInitialized_ = true;
  return 0;
}

bool SyntheticAudioDevice::PlayoutIsInitialized() const {
  std::lock_guard lock(mutex_);
  return playoutInitialized_;
}

int32_t SyntheticAudioDevice::RecordingIsAvailable(bool* available) {
  return Answer(available, true);
}

int32_t SyntheticAudioDevice::InitRecording() {
  std::lock_guard lock(mutex_);
  if (!initialized_)
    return -1;
  recordingInitialized_ = true;
  return 0;
}

bool SyntheticAudioDevice::RecordingIsInitialized() const {
  std::lock_guard lock(mutex_);
  return recordingInitialized_;
}

int32_t SyntheticAudioDevice::StartPlayout() {
  std::lock_guard lock(mutex_);
  // Needs InitPlayout first, and because StopPlayout clears that flag, each restart needs a new
  // InitPlayout.
  if (!playoutInitialized_)
    return -1;
  // The exchange makes a second Start return 0 without starting a second clock thread.
  if (playing_.exchange(true))
    return 0;
  // In pump mode only the flag is set, and PumpPlayout delivers the blocks.
  if (config_.clockDriven)
    StartClock(playoutClock_, "SyntheticPlay", &SyntheticAudioDevice::RenderBlock);
  return 0;
}

int32_t SyntheticAudioDevice::StopPlayout() {
  // The clock is joined before playing_ drops, so once this returns no render block is in flight
  // on the clock thread. Calling it from a render callback on that thread fails the check in
  // StopClock.
  StopClock(playoutClock_);
  std::lock_guard lock(mutex_);
  playing_ = false;
  playoutInitialized_ = false;
  return 0;
}

bool SyntheticAudioDevice::Playing() const {
  return playing_.load();
}

int32_t SyntheticAudioDevice::StartRecording() {
  std::lock_guard lock(mutex_);
  if (!recordingInitialized_)
    return -1;
  // A second StartRecording returns 0, and a clock thread is started only the first time.
  if (recording_.exchange(true))
    return 0;
  if (config_.clockDriven) {
    StartClock(captureClock_, "SyntheticRecord",
               &SyntheticAudioDevice::CaptureBlock);
  }
  return 0;
}

int32_t SyntheticAudioDevice::StopRecording() {
  // Joins the capture clock first and then clears recording_ and recordingInitialized_, so the
  // next start needs InitRecording again.
  StopClock(captureClock_);
  std::lock_guard lock(mutex_);
  recording_ = false;
  recordingInitialized_ = false;
  return 0;
}

bool SyntheticAudioDevice::Recording() const {
  return recording_.load();
}

int32_t SyntheticAudioDevice::InitSpeaker() {
  std::lock_guard lock(mutex_);
  // Unlike InitPlayout and InitRecording, speaker and microphone setup need no prior Init.
  speakerInitialized_ = true;
  return 0;
}

bool SyntheticAudioDevice::SpeakerIsInitialized() const {
  std::lock_guard lock(mutex_);
  return speakerInitialized_;
}

int32_t SyntheticAudioDevice::InitMicrophone() {
  std::lock_guard lock(mutex_);
  microphoneInitialized_ = true;
  return 0;
}

bool SyntheticAudioDevice::MicrophoneIsInitialized() const {
  std::lock_guard lock(mutex_);
  return microphoneInitialized_;
}

// No volume, mute, stereo or built-in effects: answered as unavailable.

int32_t SyntheticAudioDevice::SpeakerVolumeIsAvailable(bool* available) {
  return Answer(available, false);
}

int32_t SyntheticAudioDevice::SetSpeakerVolume(uint32_t) {
  return -1;
}

int32_t SyntheticAudioDevice::SpeakerVolume(uint32_t*) const {
  return -1;
}

int32_t SyntheticAudioDevice::MaxSpeakerVolume(uint32_t*) const {
  return -1;
}

int32_t SyntheticAudioDevice::MinSpeakerVolume(uint32_t*) const {
  return -1;
}

int32_t SyntheticAudioDevice::MicrophoneVolumeIsAvailable(bool* available) {
  return Answer(available, false);
}

int32_t SyntheticAudioDevice::SetMicrophoneVolume(uint32_t) {
  return -1;
}

int32_t SyntheticAudioDevice::MicrophoneVolume(uint32_t*) const {
  return -1;
}

int32_t SyntheticAudioDevice::MaxMicrophoneVolume(uint32_t*) const {
  return -1;
}

int32_t SyntheticAudioDevice::MinMicrophoneVolume(uint32_t*) const {
  return -1;
}

int32_t SyntheticAudioDevice::SpeakerMuteIsAvailable(bool* available) {
  return Answer(available, false);
}

int32_t SyntheticAudioDevice::SetSpeakerMute(bool) {
  return -1;
}

int32_t SyntheticAudioDevice::SpeakerMute(bool*) const {
  return -1;
}

int32_t SyntheticAudioDevice::MicrophoneMuteIsAvailable(bool* available) {
  return Answer(available, false);
}

int32_t SyntheticAudioDevice::SetMicrophoneMute(bool) {
  return -1;
}

int32_t SyntheticAudioDevice::MicrophoneMute(bool*) const {
  return -1;
}

int32_t SyntheticAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
  return Answer(available, false);
}

int32_t SyntheticAudioDevice::SetStereoPlayout(bool enable) {
  // Mono only: disabling stereo succeeds and enabling it fails.
  return enable ? -1 : 0;
}

int32_t SyntheticAudioDevice::StereoPlayout(bool* enabled) const {
  return Answer(enabled, false);
}

int32_t SyntheticAudioDevice::StereoRecordingIsAvailable(
    bool* available) const {
  return Answer(available, false);
}

int32_t SyntheticAudioDevice::SetStereoRecording(bool enable) {
  return enable ? -1 : 0;
}

int32_t SyntheticAudioDevice::StereoRecording(bool* enabled) const {
  return Answer(enabled, false);
}

int32_t SyntheticAudioDevice::PlayoutDelay(uint16_t* delayMS) const {
  if (!delayMS)
    return -1;
  *delayMS = 0;
  return 0;
}

bool SyntheticAudioDevice::BuiltInAECIsAvailable() const {
  return false;
}

bool SyntheticAudioDevice::BuiltInAGCIsAvailable() const {
  return false;
}

bool SyntheticAudioDevice::BuiltInNSIsAvailable() const {
  return false;
}

int32_t SyntheticAudioDevice::EnableBuiltInAEC(bool) {
  // The built-in effects cannot be switched either way: both enable and disable return -1.
  return -1;
}

int32_t SyntheticAudioDevice::EnableBuiltInAGC(bool) {
  return -1;
}

int32_t SyntheticAudioDevice::EnableBuiltInNS(bool) {
  return -1;
}

}  // namespace corvane::media
