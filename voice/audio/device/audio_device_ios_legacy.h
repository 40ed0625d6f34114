#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "modules/audio_device/audio_device_generic.h"
#include "platform/media/audio_session.h"
#include "platform/media/voice_processing_unit.h"
#include "rtc_base/platform_thread.h"

namespace corvane::media {

// The legacy audio device of old device models: one voice-processing I/O
// unit running microphone and speaker at 16 kHz mono. The unit's input
// callback cuts recorded audio into 10 ms blocks in a ring of 20; the
// "CaptureWorkerThread" hands full blocks to WebRTC every 5 ms. Playout is
// pulled from WebRTC in 10 ms steps inside the render callback, keeping what
// does not fit for the next callback.
class AudioDeviceIOSLegacy : public webrtc::AudioDeviceGeneric {
 public:
  static constexpr uint32_t kSampleRateHz = 16000;
  static constexpr size_t kRecordBlocks = 20;
  // Room for 10 ms at up to 44 kHz.
  static constexpr size_t kMaxBlockSamples = 440;
  // The largest input callback the device takes; larger ones are dropped.
  static constexpr uint32_t kMaxCaptureFrames = 4096;

  struct Config {
    // False: no "CaptureWorkerThread"; full blocks go out only through
    // DeliverCapturedBlocks called by the test.
    bool captureThread = true;
    // The rate the unit is set up for. Always kSampleRateHz in the product;
    // tests pick rates whose 10 ms block the ring cannot hold.
    uint32_t sampleRateHz = kSampleRateHz;
  };

  AudioDeviceIOSLegacy();
  explicit AudioDeviceIOSLegacy(const Config& config);
  ~AudioDeviceIOSLegacy() override;

  // One pass of the capture worker: hands every full block to WebRTC, oldest
  // first.
  void DeliverCapturedBlocks();

  // webrtc::AudioDeviceGeneric
  int32_t ActiveAudioLayer(
      webrtc::AudioDeviceModule::AudioLayer& audioLayer) const override;
  InitStatus Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index,
                            char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index,
                              char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(
      webrtc::AudioDeviceModule::WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(
      webrtc::AudioDeviceModule::WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool& available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t& volume) const override;
  int32_t MaxSpeakerVolume(uint32_t& maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t& minVolume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool& available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t& volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t& minVolume) const override;
  int32_t SpeakerMuteIsAvailable(bool& available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool& enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool& available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool& enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool& available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool& enabled) const override;
  int32_t StereoRecordingIsAvailable(bool& available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool& enabled) const override;
  int32_t PlayoutDelay(uint16_t& delayMS) const override;
  void AttachAudioBuffer(webrtc::AudioDeviceBuffer* audioBuffer) override;

 private:
  // What the interruption handler reaches the device through. Teardown
  // clears `device` under `mutex`, so a handler that was already on its way
  // finds nothing to act on.
  struct InterruptionTarget {
    std::mutex mutex;
    AudioDeviceIOSLegacy* device = nullptr;
  };

  int32_t SetUpVoiceUnit();
  void TearDownVoiceUnit();
  void OnInterruption(uint64_t type);
  void OnRecordedAudio(::media::VoiceProcessingUnit& unit,
                       ::media::AudioBus bus,
                       uint32_t frames);
  void OnRenderAudio(::media::VoiceProcessingUnit& unit,
                     ::media::AudioBufferView buffer);
  void MeasurePlayoutDelay(const ::media::VoiceProcessingUnit& unit);
  // The audio threads' halves of a start: reset what they own when a new
  // generation shows.
  void ResetPlayoutIfRestarted();
  void FreePartialBlocksIfRestarted(uint32_t full, uint32_t generation);
  // Worker: hands a full block back to the input callback.
  void ReleaseBlock(size_t block, uint32_t full);
  void MeasureRecordingDelay();
  uint32_t FullBlock() const;
  int32_t NameDevice(uint16_t index,
                     char name[webrtc::kAdmMaxDeviceNameSize],
                     char guid[webrtc::kAdmMaxGuidSize]) const;
  void StopCaptureThread();

  const Config config_;
  webrtc::AudioDeviceBuffer* audioBuffer_ = nullptr;
  // Recursive: InitPlayout calls InitSpeaker, Terminate calls the stops.
  std::recursive_mutex lock_;
  rtc::PlatformThread captureThread_;
  std::atomic<bool> captureStop_{false};
  // The capture worker reads the unit under unitMutex_; everyone else under
  // lock_ (or, for the interruption handler, while the target names us).
  std::mutex unitMutex_;
  std::shared_ptr<::media::VoiceProcessingUnit> voiceUnit_;
  std::optional<::media::AudioSession::ObserverId> interruptionObserver_;
  std::shared_ptr<InterruptionTarget> interruptionTarget_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> recIsInitialized_{false};
  std::atomic<bool> playIsInitialized_{false};
  std::atomic<bool> recordingDeviceSpecified_{false};
  std::atomic<bool> playoutDeviceSpecified_{false};
  std::atomic<bool> micIsInitialized_{false};
  std::atomic<bool> speakerIsInitialized_{false};
  std::atomic<uint32_t> sampleRate_{0};

  std::atomic<uint32_t> recordingDelayMs_{0};
  std::atomic<uint32_t> playoutDelayMs_{0};

  // A start bumps its direction's generation; the audio thread that owns the
  // direction's state resets it when it first sees the new one. One
  // direction restarts while the other keeps the unit (and its callbacks)
  // running, so the control thread must not write that state itself.
  std::atomic<uint32_t> playoutGeneration_{0};
  std::atomic<uint32_t> recordGeneration_{0};

  // Render thread only.
  uint32_t playoutGenerationSeen_ = 0;
  uint32_t playoutDelayCounter_ = 9999;
  std::array<int16_t, kMaxBlockSamples> playoutRemainder_{};
  uint32_t playoutRemainderLength_ = 0;
  std::array<int16_t, kMaxBlockSamples> playoutScratch_{};

  // Capture worker only.
  uint32_t deliverGenerationSeen_ = 0;
  uint32_t hardwareRecordingDelayMs_ = 0;
  uint32_t recordingDelayCounter_ = 9999;

  // The recording ring. A block's length hands it over: the input callback
  // stores it after the samples, the sequence number and the generation
  // (release), the worker stores 0 after delivering or dropping them. The
  // input callback owns free and partly filled blocks (and frees partly
  // filled ones of an earlier run), the worker full ones (and drops full
  // ones of an earlier run).
  std::array<std::array<int16_t, kMaxBlockSamples>, kRecordBlocks> recordBlocks_{};
  std::array<std::atomic<uint32_t>, kRecordBlocks> recordBlockLength_{};
  std::array<uint32_t, kRecordBlocks> recordBlockSequence_{};
  std::array<uint32_t, kRecordBlocks> recordBlockGeneration_{};
  // Input callback only.
  uint32_t recordGenerationSeen_ = 0;
  uint32_t nextSequence_ = 0;
  std::atomic<uint32_t> bufferedSamples_{0};
  // Input callback only; sized once so the real-time thread never allocates.
  std::vector<int16_t> captureScratch_;
};

}  // namespace corvane::media
