/*
 * Implements a WebRTC audio device on the platform's voice-processing unit with one fixed device
 * per direction and the shared audio session. The unit is set up by whichever direction
 * initialises first and torn down when the other no longer runs. Its input callback renders mono
 * 16-bit samples into a fixed set of 10 ms blocks, which a capture worker polling every 5 ms hands
 * to the AudioDeviceBuffer oldest first. The render callback pulls 10 ms blocks from the buffer
 * and keeps any overflow for the next call. Generation counters bumped on each start let both
 * paths discard state from an earlier run.
 */
#include "voice/audio/device/audio_device_ios_legacy.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace corvane::media {
namespace {

using ::media::AudioBufferView;
using ::media::AudioBus;
using ::media::AudioSession;
using ::media::StreamFormat;
using ::media::VoiceProcessingUnit;

// Measurements of the delays are taken once in this many calls.
constexpr uint32_t kMeasureEvery = 100;
// Any start at or above kMeasureEvery makes the first call after a reset measure at once: ++9999
// gives 10000, which is not below 100.
constexpr uint32_t kCounterStart = 9999;
// Half a millisecond, so truncating the sum gives the nearest millisecond.
constexpr double kRoundingSeconds = 0.0005;

// Copies UTF-8 text into a zeroed buffer of `size` bytes, cut before a
// character that does not fit whole, so the text stays terminated.
void CopyName(const std::string& text, char* out, size_t size) {
  std::memset(out, 0, size);
  // `size` must be at least 1. One byte is kept for the terminator; a cut steps back over
  // continuation bytes: with size 4 and "ab" followed by a two-byte character, length 3 lands on a
  // continuation byte, drops to 2, and "ab" is copied.
  size_t length = std::min(text.size(), size - 1);
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
      --length;
  }
  std::memcpy(out, text.data(), length);
}

void SleepFiveMs() {
  timespec delay{0, 5'000'000};
  nanosleep(&delay, nullptr);
}

// Keeps the hardware format's other fields and forces mono, signed 16-bit, non-interleaved at the
// given rate, the layout the callbacks' int16_t buffers assume.
StreamFormat DeviceFormat(StreamFormat format, uint32_t rate) {
  format.sampleRateHz = rate;
  format.channels = 1;
  format.bitsPerChannel = 16;
  format.signedInteger = true;
  format.nonInterleaved = true;
  return format;
}

}  // namespace

AudioDeviceIOSLegacy::AudioDeviceIOSLegacy() : AudioDeviceIOSLegacy(Config{}) {}

AudioDeviceIOSLegacy::AudioDeviceIOSLegacy(const Config& config)
    : config_(config), captureScratch_(kMaxCaptureFrames) {}

AudioDeviceIOSLegacy::~AudioDeviceIOSLegacy() {
  Terminate();
  StopCaptureThread();
}

int32_t AudioDeviceIOSLegacy::ActiveAudioLayer(
    webrtc::AudioDeviceModule::AudioLayer& audioLayer) const {
  // WebRTC's enum has no value for our layer 401; to WebRTC this is the
  // platform's own audio.
  audioLayer = webrtc::AudioDeviceModule::kPlatformDefaultAudio;
  return 0;
}

webrtc::AudioDeviceGeneric::InitStatus AudioDeviceIOSLegacy::Init() {
  std::lock_guard lock(lock_);
  if (initialized_)
    return InitStatus::OK;
  // After StopCaptureThread finalizes the thread it is empty again, so the next Init spawns a new
  // one; a thread that still exists is never doubled.
  if (captureThread_.empty() && config_.captureThread) {
    // Cleared before spawning; otherwise the flag left by an earlier stop would end the new loop
    // at once.
    captureStop_ = false;
    captureThread_ = rtc::PlatformThread::SpawnJoinable(
        [this] {
          while (!captureStop_.load()) {
            DeliverCapturedBlocks();
            // A full block can wait up to about 5 ms plus delivery time before it is handed on.
            SleepFiveMs();
          }
        },
        "CaptureWorkerThread",
        rtc::ThreadAttributes().SetPriority(rtc::ThreadPriority::kRealtime));
  }
  initialized_ = true;
  return InitStatus::OK;
}

void AudioDeviceIOSLegacy::StopCaptureThread() {
  captureStop_ = true;
  captureThread_.Finalize();
}

int32_t AudioDeviceIOSLegacy::Terminate() {
  std::lock_guard lock(lock_);
  if (!initialized_)
    return 0;
  // The worker stops first, so it cannot deliver while the unit and flags are being reset.
  StopCaptureThread();
  // Both directions stop with the unit, so no flag claims audio that no
  // longer runs and a later start really starts.
  StopRecording();
  StopPlayout();
  TearDownVoiceUnit();
  initialized_ = false;
  // Clearing the selections means a later Init needs the devices selected again before InitPlayout
  // or InitRecording succeed.
  recordingDeviceSpecified_ = false;
  playoutDeviceSpecified_ = false;
  micIsInitialized_ = false;
  speakerIsInitialized_ = false;
  return 0;
}

bool AudioDeviceIOSLegacy::Initialized() const {
  return initialized_;
}

int16_t AudioDeviceIOSLegacy::PlayoutDevices() {
  return 1;
}

int16_t AudioDeviceIOSLegacy::RecordingDevices() {
  return 1;
}

int32_t AudioDeviceIOSLegacy::NameDevice(
    uint16_t index,
    char name[webrtc::kAdmMaxDeviceNameSize],
    char guid[webrtc::kAdmMaxGuidSize]) const {
  // Only index 0 exists, matching the count of 1 both directions report; a route without outputs
  // gives -1.
  if (index != 0 || !name)
    return -1;
  std::vector<::media::AudioSessionPort> outputs =
      AudioSession::Shared().CurrentRouteOutputs();
  if (outputs.empty())
    return -1;
  CopyName(outputs.front().name, name, webrtc::kAdmMaxDeviceNameSize);
  // A null guid is accepted; only the name is filled then.
  if (guid)
    CopyName(outputs.front().uid, guid, webrtc::kAdmMaxGuidSize);
  return 0;
}

int32_t AudioDeviceIOSLegacy::PlayoutDeviceName(
    uint16_t index,
    char name[webrtc::kAdmMaxDeviceNameSize],
    char guid[webrtc::kAdmMaxGuidSize]) {
  return NameDevice(index, name, guid);
}

// The route's first output names the microphone too.
int32_t AudioDeviceIOSLegacy::RecordingDeviceName(
    uint16_t index,
    char name[webrtc::kAdmMaxDeviceNameSize],
    char guid[webrtc::kAdmMaxGuidSize]) {
  return NameDevice(index, name, guid);
}

int32_t AudioDeviceIOSLegacy::SetPlayoutDevice(uint16_t index) {
  // A device can be selected only before its direction is initialised; afterwards this returns -1.
  if (index != 0 || playIsInitialized_)
    return -1;
  playoutDeviceSpecified_ = true;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetPlayoutDevice(
    webrtc::AudioDeviceModule::WindowsDeviceType) {
  return -1;
}

int32_t AudioDeviceIOSLegacy::SetRecordingDevice(uint16_t index) {
  if (index != 0 || recIsInitialized_)
    return -1;
  recordingDeviceSpecified_ = true;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetRecordingDevice(
    webrtc::AudioDeviceModule::WindowsDeviceType) {
  return -1;
}

int32_t AudioDeviceIOSLegacy::PlayoutIsAvailable(bool& available) {
  std::lock_guard lock(lock_);
  // Probing a direction that is in use would stop it.
  if (playIsInitialized_ || playing_) {
    available = true;
    return 0;
  }
  available = false;
  // The probe leaves playout uninitialised afterwards, and the unit is torn down unless recording
  // is running; only a -1 from InitPlayout means unavailable.
  int32_t result = InitPlayout();
  StopPlayout();
  available = result != -1;
  return 0;
}

int32_t AudioDeviceIOSLegacy::RecordingIsAvailable(bool& available) {
  std::lock_guard lock(lock_);
  if (recIsInitialized_ || recording_) {
    available = true;
    return 0;
  }
  available = false;
  int32_t result = InitRecording();
  StopRecording();
  available = result != -1;
  return 0;
}

int32_t AudioDeviceIOSLegacy::InitPlayout() {
  std::lock_guard lock(lock_);
  // Fails when not initialised or while playing; a second call after success returns 0 with no
  // change.
  if (!initialized_ || playing_)
    return -1;
  if (playIsInitialized_)
    return 0;
  if (!playoutDeviceSpecified_)
    return -1;
  // Its result is not checked: the conditions InitSpeaker tests have all passed above.
  InitSpeaker();
  playIsInitialized_ = true;
  // A failed set-up shows when the start fails.
  if (!recIsInitialized_)
    SetUpVoiceUnit();
  return 0;
}

bool AudioDeviceIOSLegacy::PlayoutIsInitialized() const {
  return playIsInitialized_;
}

int32_t AudioDeviceIOSLegacy::InitRecording() {
  std::lock_guard lock(lock_);
  if (!initialized_ || recording_)
    return -1;
  if (recIsInitialized_)
    return 0;
  if (!recordingDeviceSpecified_)
    return -1;
  InitMicrophone();
  recIsInitialized_ = true;
  // The unit is set up by the first direction to initialise; SetUpVoiceUnit also returns at once
  // when a unit exists.
  if (!playIsInitialized_)
    SetUpVoiceUnit();
  return 0;
}

bool AudioDeviceIOSLegacy::RecordingIsInitialized() const {
  return recIsInitialized_;
}

int32_t AudioDeviceIOSLegacy::StartPlayout() {
  std::lock_guard lock(lock_);
  if (!playIsInitialized_)
    return -1;
  if (playing_)
    return 0;
  playoutDelayMs_ = 0;
  // The render callback resets the remainder and the delay counter.
  playoutGeneration_.fetch_add(1, std::memory_order_release);
  // The unit is started only if recording is not already running it; without a unit the start
  // fails and playing_ stays false.
  if (!recording_ && !(voiceUnit_ && voiceUnit_->Start()))
    return -1;
  playing_ = true;
  return 0;
}

int32_t AudioDeviceIOSLegacy::StopPlayout() {
  std::lock_guard lock(lock_);
  // Stopping an uninitialised direction does nothing. The unit is torn down unless recording is
  // running, and the init flags drop, so playout must be initialised again before the next start.
  if (playIsInitialized_) {
    playing_ = false;
    if (!recording_)
      TearDownVoiceUnit();
    playIsInitialized_ = false;
    speakerIsInitialized_ = false;
  }
  return 0;
}

bool AudioDeviceIOSLegacy::Playing() const {
  return playing_;
}

int32_t AudioDeviceIOSLegacy::StartRecording() {
  std::lock_guard lock(lock_);
  if (!recIsInitialized_)
    return -1;
  if (recording_)
    return 0;
  recordingDelayMs_ = 0;
  // The input callback and the worker empty the ring and reset the delay
  // measurement; audio left from an earlier run is never delivered.
  recordGeneration_.fetch_add(1, std::memory_order_release);
  // As for playout: the unit starts only if playout is not running it.
  if (!playing_ && !(voiceUnit_ && voiceUnit_->Start()))
    return -1;
  recording_ = true;
  return 0;
}

int32_t AudioDeviceIOSLegacy::StopRecording() {
  std::lock_guard lock(lock_);
  if (recIsInitialized_) {
    recording_ = false;
    if (!playing_)
      TearDownVoiceUnit();
    recIsInitialized_ = false;
    micIsInitialized_ = false;
  }
  return 0;
}

bool AudioDeviceIOSLegacy::Recording() const {
  return recording_;
}

int32_t AudioDeviceIOSLegacy::InitSpeaker() {
  std::lock_guard lock(lock_);
  // Needs Init and a selected device, and fails while playing.
  if (!initialized_ || playing_ || !playoutDeviceSpecified_)
    return -1;
  speakerIsInitialized_ = true;
  return 0;
}

bool AudioDeviceIOSLegacy::SpeakerIsInitialized() const {
  return speakerIsInitialized_;
}

int32_t AudioDeviceIOSLegacy::InitMicrophone() {
  std::lock_guard lock(lock_);
  if (!initialized_ || recording_ || !recordingDeviceSpecified_)
    return -1;
  micIsInitialized_ = true;
  return 0;
}

bool AudioDeviceIOSLegacy::MicrophoneIsInitialized() const {
  return micIsInitialized_;
}

// The unit offers no volume, mute or stereo: answered as unavailable.

int32_t AudioDeviceIOSLegacy::SpeakerVolumeIsAvailable(bool& available) {
  available = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetSpeakerVolume(uint32_t) {
  return -1;
}

int32_t AudioDeviceIOSLegacy::SpeakerVolume(uint32_t&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MaxSpeakerVolume(uint32_t&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MinSpeakerVolume(uint32_t&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MicrophoneVolumeIsAvailable(bool& available) {
  available = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetMicrophoneVolume(uint32_t) {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MicrophoneVolume(uint32_t&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MaxMicrophoneVolume(uint32_t&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MinMicrophoneVolume(uint32_t&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::SpeakerMuteIsAvailable(bool& available) {
  available = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetSpeakerMute(bool) {
  return -1;
}

int32_t AudioDeviceIOSLegacy::SpeakerMute(bool&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MicrophoneMuteIsAvailable(bool& available) {
  available = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetMicrophoneMute(bool) {
  return -1;
}

int32_t AudioDeviceIOSLegacy::MicrophoneMute(bool&) const {
  return -1;
}

int32_t AudioDeviceIOSLegacy::StereoPlayoutIsAvailable(bool& available) {
  available = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetStereoPlayout(bool enable) {
  // Only mono is accepted: disabling succeeds, enabling returns -1; the same holds for recording.
  return enable ? -1 : 0;
}

int32_t AudioDeviceIOSLegacy::StereoPlayout(bool& enabled) const {
  enabled = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::StereoRecordingIsAvailable(bool& available) {
  available = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::SetStereoRecording(bool enable) {
  return enable ? -1 : 0;
}

int32_t AudioDeviceIOSLegacy::StereoRecording(bool& enabled) const {
  enabled = false;
  return 0;
}

int32_t AudioDeviceIOSLegacy::PlayoutDelay(uint16_t& delayMS) const {
  // The value the render path measured last, 0 right after a start.
  delayMS = static_cast<uint16_t>(playoutDelayMs_.load());
  return 0;
}

void AudioDeviceIOSLegacy::AttachAudioBuffer(
    webrtc::AudioDeviceBuffer* audioBuffer) {
  std::lock_guard lock(lock_);
  audioBuffer_ = audioBuffer;
  // The unit's set-up replaces these rates before any audio flows.
  audioBuffer_->SetRecordingSampleRate(440);
  audioBuffer_->SetPlayoutSampleRate(440);
  audioBuffer_->SetRecordingChannels(1);
  audioBuffer_->SetPlayoutChannels(1);
}

int32_t AudioDeviceIOSLegacy::SetUpVoiceUnit() {
  // A unit already in place is kept, so the second direction's init changes nothing here.
  if (voiceUnit_)
    return 0;
  std::shared_ptr<VoiceProcessingUnit> unit = VoiceProcessingUnit::Create();
  if (!unit)
    return -1;

  AudioSession& session = AudioSession::Shared();
  session.SetPreferredSampleRate(config_.sampleRateHz);
  if (session.Mode() != ::media::AudioSessionMode::kVoiceChat)
    session.SetMode(::media::AudioSessionMode::kVoiceChat);
  if (session.Category() != ::media::AudioSessionCategory::kPlayAndRecord)
    session.SetCategory(::media::AudioSessionCategory::kPlayAndRecord);

  unit->EnableIO(AudioBus::kMicrophone, true);
  unit->EnableIO(AudioBus::kSpeaker, true);
  // The callbacks live inside the unit, so the unit outlives their use of it.
  VoiceProcessingUnit* rawUnit = unit.get();
  unit->SetInputCallback([this, rawUnit](AudioBus bus, uint32_t frames) {
    OnRecordedAudio(*rawUnit, bus, frames);
  });
  unit->SetRenderCallback([this, rawUnit](uint32_t, AudioBufferView buffer) {
    OnRenderAudio(*rawUnit, buffer);
  });

  // Sets the rate FullBlock divides by 100, e.g. 48000 Hz makes 480-sample blocks of 10 ms, and
  // gives the attached buffer the same rate.
  sampleRate_ = config_.sampleRateHz;
  if (audioBuffer_) {
    audioBuffer_->SetRecordingSampleRate(config_.sampleRateHz);
    audioBuffer_->SetPlayoutSampleRate(config_.sampleRateHz);
  }
  unit->SetClientFormat(AudioBus::kSpeaker,
                        DeviceFormat(unit->HardwareFormat(AudioBus::kSpeaker), config_.sampleRateHz));
  unit->SetClientFormat(AudioBus::kMicrophone,
                        DeviceFormat(unit->HardwareFormat(AudioBus::kMicrophone), config_.sampleRateHz));
  unit->Initialize();

  {
    // Published under unitMutex_, the same mutex MeasureRecordingDelay copies it under on the
    // worker thread.
    std::lock_guard unitLock(unitMutex_);
    voiceUnit_ = std::move(unit);
  }
  // The observer holds only a weak pointer to the target, and teardown clears the target's device
  // under its mutex, so a handler either runs wholly before teardown or finds no device.
  interruptionTarget_ = std::make_shared<InterruptionTarget>();
  interruptionTarget_->device = this;
  interruptionObserver_ = session.AddInterruptionObserver(
      [target = std::weak_ptr<InterruptionTarget>(interruptionTarget_)](uint64_t type) {
        std::shared_ptr<InterruptionTarget> alive = target.lock();
        if (!alive)
          return;
        std::lock_guard targetLock(alive->mutex);
        if (alive->device)
          alive->device->OnInterruption(type);
      });
  session.SetActive(true);
  return 0;
}

void AudioDeviceIOSLegacy::TearDownVoiceUnit() {
  if (interruptionTarget_) {
    // Waits for a handler that is running now; later ones find no device.
    std::lock_guard targetLock(interruptionTarget_->mutex);
    interruptionTarget_->device = nullptr;
  }
  interruptionTarget_.reset();
  if (interruptionObserver_) {
    AudioSession::Shared().RemoveInterruptionObserver(*interruptionObserver_);
    interruptionObserver_.reset();
  }
  std::shared_ptr<VoiceProcessingUnit> unit;
  {
    // The unit is moved out under the mutex and stopped outside it, so the worker's copy is never
    // held up behind Stop and Dispose.
    std::lock_guard unitLock(unitMutex_);
    unit = std::move(voiceUnit_);
  }
  if (unit) {
    unit->Stop();
    unit->Dispose();
  }
  // The audio session stays active.
}

void AudioDeviceIOSLegacy::OnInterruption(uint64_t type) {
  // Only the end of an interruption is handled: the session is made active again and the unit is
  // stopped and started.
  if (type != ::media::kAudioSessionInterruptionEnded)
    return;
  AudioSession::Shared().SetActive(true);
  // The unit exists while the target names this device.
  voiceUnit_->Stop();
  voiceUnit_->Start();
}

uint32_t AudioDeviceIOSLegacy::FullBlock() const {
  // One block is 10 ms of mono samples: 16000 Hz gives 160; a rate above 100 times
  // kMaxBlockSamples gives 0 and both callbacks then do nothing.
  uint32_t full = sampleRate_.load() / 100;
  // No rate yet, or one the blocks cannot hold: nothing to cut.
  return full <= kMaxBlockSamples ? full : 0;
}

void AudioDeviceIOSLegacy::OnRecordedAudio(VoiceProcessingUnit& unit,
                                           AudioBus bus,
                                           uint32_t frames) {
  // A callback with more frames than the scratch holds is dropped whole.
  if (frames > captureScratch_.size())
    return;
  // Zeroed so the buffer never carries the previous callback's samples.
  std::fill_n(captureScratch_.begin(), frames, 0);
  AudioBufferView buffer{captureScratch_.data(),
                         static_cast<uint32_t>(frames * sizeof(int16_t)), 1};
  // Audio is pulled from the unit even when not recording, then dropped below.
  if (!unit.Render(bus, frames, buffer))
    return;
  if (!recording_)
    return;
  const uint32_t full = FullBlock();
  if (full == 0)
    return;
  const uint32_t generation = recordGeneration_.load(std::memory_order_acquire);
  // Runs before filling, so partial blocks from before the latest start are discarded and sequence
  // numbers restart.
  FreePartialBlocksIfRestarted(full, generation);

  uint32_t p = 0;
  while (p < frames) {
    // A partly filled block is continued before any empty one, and the lowest empty index is taken
    // otherwise: with full 480, lengths {480, 0, 200, 0} continue block 2 and {480, 0, 480, 0}
    // start block 1.
    size_t chosen = kRecordBlocks;
    for (size_t i = 0; i < kRecordBlocks; ++i) {
      uint32_t length = recordBlockLength_[i].load(std::memory_order_acquire);
      if (length > 0 && length < full) {
        chosen = i;
        break;
      }
      if (length == 0 && chosen == kRecordBlocks)
        chosen = i;
    }
    // All blocks full: the rest of this callback's audio is lost.
    if (chosen == kRecordBlocks)
      return;
    uint32_t length = recordBlockLength_[chosen].load(std::memory_order_relaxed);
    // Fills up to the block's end: 1024 frames at full 480 go 480 into one block, 480 into the
    // next, then 64 into a third.
    uint32_t n = std::min(frames - p, full - length);
    std::memcpy(recordBlocks_[chosen].data() + length, captureScratch_.data() + p,
                n * sizeof(int16_t));
    // Sequence and generation are stamped when a block is started and written before the release
    // store of its length, which is what makes the block visible to the worker.
    if (length == 0) {
      recordBlockSequence_[chosen] = nextSequence_++;
      recordBlockGeneration_[chosen] = generation;
    }
    // Counts every held sample, partial or full; MeasureRecordingDelay turns the excess over one
    // block into delay.
    bufferedSamples_.fetch_add(n);
    recordBlockLength_[chosen].store(length + n, std::memory_order_release);
    p += n;
  }
}

void AudioDeviceIOSLegacy::FreePartialBlocksIfRestarted(uint32_t full, uint32_t generation) {
  if (generation == recordGenerationSeen_)
    return;
  recordGenerationSeen_ = generation;
  // Full blocks are left for the worker, which releases those of an older generation; only partial
  // ones are freed here.
  for (auto& length : recordBlockLength_) {
    const uint32_t held = length.load(std::memory_order_acquire);
    if (held > 0 && held < full) {
      bufferedSamples_.fetch_sub(held);
      length.store(0, std::memory_order_release);
    }
  }
  // Sequences restart at 0; full blocks still carrying older numbers are of an older generation,
  // which the worker releases without delivering.
  nextSequence_ = 0;
}

void AudioDeviceIOSLegacy::ReleaseBlock(size_t block, uint32_t full) {
  // The length is zeroed last, with release order, so the input callback reuses the block only
  // after its sequence is cleared and the count lowered.
  recordBlockSequence_[block] = 0;
  bufferedSamples_.fetch_sub(full);
  recordBlockLength_[block].store(0, std::memory_order_release);
}

void AudioDeviceIOSLegacy::DeliverCapturedBlocks() {
  if (!recording_)
    return;
  const uint32_t full = FullBlock();
  if (full == 0)
    return;
  const uint32_t generation = recordGeneration_.load(std::memory_order_acquire);
  // A new start resets the hardware delay and sets the counter so the next delivery measures at
  // once.
  if (generation != deliverGenerationSeen_) {
    deliverGenerationSeen_ = generation;
    hardwareRecordingDelayMs_ = 0;
    recordingDelayCounter_ = kCounterStart;
  }
  for (;;) {
    size_t oldest = kRecordBlocks;
    for (size_t i = 0; i < kRecordBlocks; ++i) {
      if (recordBlockLength_[i].load(std::memory_order_acquire) != full)
        continue;
      // Filled before the last start (an input callback under way then may
      // still complete one): never delivered.
      if (static_cast<int32_t>(recordBlockGeneration_[i] - generation) < 0) {
        ReleaseBlock(i, full);
        continue;
      }
      // Oldest by sequence among current full blocks; the outer loop repeats until none is full,
      // so one poll delivers every ready block.
      if (oldest == kRecordBlocks ||
          recordBlockSequence_[i] < recordBlockSequence_[oldest]) {
        oldest = i;
      }
    }
    if (oldest == kRecordBlocks)
      return;
    // Measured per delivered block before it is handed on, so SetVQEData carries a delay that
    // includes the blocks still waiting.
    MeasureRecordingDelay();
    if (audioBuffer_) {
      audioBuffer_->SetRecordedBuffer(recordBlocks_[oldest].data(), full);
      audioBuffer_->SetVQEData(static_cast<int>(playoutDelayMs_.load()),
                               static_cast<int>(recordingDelayMs_.load()));
      audioBuffer_->DeliverRecordedData();
    }
    // Released only after delivery, so the input callback cannot overwrite the block while the
    // buffer reads it.
    ReleaseBlock(oldest, full);
  }
}

void AudioDeviceIOSLegacy::OnRenderAudio(VoiceProcessingUnit& unit,
                                         AudioBufferView buffer) {
  auto* out = static_cast<int16_t*>(buffer.data);
  if (!out)
    return;
  const uint32_t total = buffer.byteSize / sizeof(int16_t);
  // Silenced first, so every early return below plays silence.
  std::fill_n(out, total, 0);
  if (!playing_)
    return;
  const uint32_t full = FullBlock();
  if (full == 0)
    return;
  // Runs before the remainder is used, so audio left from an earlier run is never played.
  ResetPlayoutIfRestarted();

  uint32_t p = 0;
  if (playoutRemainderLength_ > 0) {
    uint32_t n = std::min(total, playoutRemainderLength_);
    std::copy_n(playoutRemainder_.begin(), n, out);
    // What this buffer had no room for waits for the next one.
    std::copy(playoutRemainder_.begin() + n,
              playoutRemainder_.begin() + playoutRemainderLength_,
              playoutRemainder_.begin());
    playoutRemainderLength_ -= n;
    p = n;
  }
  // Each pass asks the buffer for one 10 ms block; with total 1024 and full 480 it copies 480,
  // 480, then 64, keeping 416 for the next callback.
  while (p < total) {
    MeasurePlayoutDelay(unit);
    std::fill_n(playoutScratch_.begin(), full, 0);
    if (audioBuffer_) {
      // Without an attached buffer the block stays zero, so the output is silent while timing goes
      // on.
      audioBuffer_->RequestPlayoutData(full);
      audioBuffer_->GetPlayoutData(playoutScratch_.data());
    }
    uint32_t copied = std::min(full, total - p);
    std::copy_n(playoutScratch_.begin(), copied, out + p);
    if (copied < full) {
      std::copy(playoutScratch_.begin() + copied, playoutScratch_.begin() + full,
                playoutRemainder_.begin());
      playoutRemainderLength_ = full - copied;
    }
    p += copied;
  }
}

void AudioDeviceIOSLegacy::ResetPlayoutIfRestarted() {
  const uint32_t generation = playoutGeneration_.load(std::memory_order_acquire);
  if (generation == playoutGenerationSeen_)
    return;
  playoutGenerationSeen_ = generation;
  playoutRemainder_.fill(0);
  playoutRemainderLength_ = 0;
  playoutDelayCounter_ = kCounterStart;
}

void AudioDeviceIOSLegacy::MeasurePlayoutDelay(const VoiceProcessingUnit& unit) {
  if (++playoutDelayCounter_ < kMeasureEvery)
    return;
  AudioSession& session = AudioSession::Shared();
  // Adds half a millisecond so the truncation below rounds to the nearest millisecond: a sum of
  // 0.0108 s becomes 0.0113 s and 11 ms.
  double seconds = session.OutputLatency() + kRoundingSeconds +
                   session.IOBufferDuration() + unit.Latency().value_or(0.0);
  playoutDelayMs_ = static_cast<uint32_t>(seconds * 1000);
  playoutDelayCounter_ = 0;
}

void AudioDeviceIOSLegacy::MeasureRecordingDelay() {
  if (++recordingDelayCounter_ >= kMeasureEvery) {
    // Copied under unitMutex_ so teardown on another thread cannot free the unit during Latency;
    // without a unit its latency counts as 0.
    std::shared_ptr<VoiceProcessingUnit> unit;
    {
      std::lock_guard unitLock(unitMutex_);
      unit = voiceUnit_;
    }
    AudioSession& session = AudioSession::Shared();
    double seconds = session.InputLatency() + kRoundingSeconds +
                     session.IOBufferDuration() +
                     (unit ? unit->Latency().value_or(0.0) : 0.0);
    hardwareRecordingDelayMs_ = static_cast<uint32_t>(seconds * 1000);
    recordingDelayCounter_ = 0;
  }
  uint32_t delay = hardwareRecordingDelayMs_;
  const uint32_t rate = sampleRate_.load();
  const uint32_t full = rate / 100;
  const uint32_t buffered = bufferedSamples_.load();
  // Audio queued beyond one block adds to the delay: at 48000 Hz with 1440 samples buffered, (1440
  // - 480) / 48 adds 20 ms. Rates below 1000 Hz skip this, since rate / 1000 would be 0.
  if (buffered > full && rate >= 1000)
    delay += (buffered - full) / (rate / 1000);
  recordingDelayMs_ = delay;
}

}  // namespace corvane::media
