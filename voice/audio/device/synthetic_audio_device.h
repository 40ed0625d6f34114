#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"

namespace webrtc {
class WavWriter;
}

namespace corvane::media {

// The synthetic device's one format: 48 kHz mono, 16-bit, 10 ms blocks.
inline constexpr int kSyntheticSampleRateHz = 48000;
inline constexpr size_t kSyntheticSamplesPerBlock = 480;
inline constexpr int kSyntheticBlockMs = 10;

// A sine tone switched on and off: `onMs` of tone, then `offMs` of silence.
// `offMs` 0 gives a continuous tone. `levelDbfs` is the peak level.
struct ToneBurstPattern {
  double frequencyHz = 1000.0;
  double levelDbfs = -20.0;
  int onMs = 500;
  int offMs = 500;
};

// No tone at all: every capture block is digital silence.
inline constexpr ToneBurstPattern kSilentPattern{.onMs = 0, .offMs = 1000};

// Makes the capture blocks from a running sample count, so the pattern does
// not depend on when the blocks are asked for.
class ToneBurstGenerator {
 public:
  explicit ToneBurstGenerator(const ToneBurstPattern& pattern);

  // Writes the next kSyntheticSamplesPerBlock samples.
  void NextBlock(int16_t* samples);

 private:
  const ToneBurstPattern pattern_;
  const double amplitude_;
  const uint64_t onSamples_;
  const uint64_t periodSamples_;
  uint64_t sample_ = 0;
};

// Root mean square of 16-bit samples, as a fraction of full scale.
double BlockRms(const int16_t* samples, size_t count);

struct SyntheticAudioDeviceConfig {
  ToneBurstPattern capture;
  // Keep the RMS of every rendered block (readable with RenderedRms).
  bool recordRenderLevels = false;
  // When set, rendered audio is also written to this WAV file.
  std::string renderWavPath;
  // True: the device's own threads capture and render one block every 10 ms
  // of the monotonic clock. False: nothing moves until PumpCapture and
  // PumpPlayout are called.
  bool clockDriven = true;
};

// An audio device module without a sound card: it records tone bursts and
// renders into counters, levels and optionally a WAV file. It reports one
// input and one output device.
class SyntheticAudioDevice : public webrtc::AudioDeviceModule {
 public:
  static rtc::scoped_refptr<SyntheticAudioDevice> Create(
      const SyntheticAudioDeviceConfig& config);

  // Delivers up to `blocks` capture (or render) blocks on the calling thread;
  // returns how many went out (none while not recording or playing). Only for
  // a device that is not clock driven.
  int PumpCapture(int blocks);
  int PumpPlayout(int blocks);

  uint64_t CapturedBlocks() const { return capturedBlocks_.load(); }
  uint64_t RenderedBlocks() const { return renderedBlocks_.load(); }
  std::vector<double> RenderedRms() const;

  // webrtc::AudioDeviceModule
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  int32_t Init() override;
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
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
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
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
  int32_t MinSpeakerVolume(uint32_t* minVolume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
  int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delayMS) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;

 protected:
  explicit SyntheticAudioDevice(const SyntheticAudioDeviceConfig& config);
  ~SyntheticAudioDevice() override;

 private:
  // One direction's clock thread: a block every 10 ms until stopped.
  struct Clock {
    std::thread thread;
    bool stop = false;
  };

  void CaptureBlock();
  void RenderBlock();
  void StartClock(Clock& clock, const char* name, void (SyntheticAudioDevice::*tick)());
  void StopClock(Clock& clock);
  void RunClock(Clock& clock, void (SyntheticAudioDevice::*tick)());

  const SyntheticAudioDeviceConfig config_;

  // Guards the device state and the clocks' stop flags.
  mutable std::mutex mutex_;
  std::condition_variable clockWake_;
  bool initialized_ = false;
  bool playoutInitialized_ = false;
  bool recordingInitialized_ = false;
  bool speakerInitialized_ = false;
  bool microphoneInitialized_ = false;
  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
  Clock captureClock_;
  Clock playoutClock_;

  // Guards the transport; held while a block is handed over, so a new
  // transport never sees a block of the old one.
  mutable std::mutex transportMutex_;
  webrtc::AudioTransport* transport_ = nullptr;

  // Used only by the direction's one delivering thread at a time.
  ToneBurstGenerator generator_;
  std::vector<int16_t> captureBuffer_;
  std::vector<int16_t> renderBuffer_;
  std::unique_ptr<webrtc::WavWriter> wav_;

  std::atomic<uint64_t> capturedBlocks_{0};
  std::atomic<uint64_t> renderedBlocks_{0};
  mutable std::mutex levelsMutex_;
  std::vector<double> renderedRms_;
};

}  // namespace corvane::media
