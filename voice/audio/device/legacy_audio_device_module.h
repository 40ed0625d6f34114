/*
 * Declares the module that puts WebRTC's AudioDeviceBuffer in front of AudioDeviceIOSLegacy and
 * implements the webrtc::AudioDeviceModule calls by forwarding them to one of the two. The module
 * owns both objects, and the device holds the buffer's address from construction on. An
 * initialized_ flag, set by Init and cleared by Terminate, decides whether setup and streaming
 * calls reach the device. CreateLegacyAudioDevice builds a ref-counted instance.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/include/audio_device.h"
#include "voice/audio/device/audio_device_ios_legacy.h"

namespace corvane::media {

// The audio device module of audio layer 401: WebRTC's audio device buffer
// in front of the legacy device, driven the way WebRTC's own module drives
// its platform devices. Control calls come from one thread (the one that
// created the module).
class LegacyAudioDeviceModule : public webrtc::AudioDeviceModule {
 public:
  // `taskQueueFactory` must outlive the module.
  LegacyAudioDeviceModule(webrtc::TaskQueueFactory* taskQueueFactory,
                          const AudioDeviceIOSLegacy::Config& config);
  // Runs Terminate first, so a module destroyed while playing or recording stops both directions
  // before the device is released.
  ~LegacyAudioDeviceModule() override;

  // Gives direct access to the owned device. The reference is valid only while the module lives,
  // and calls made through it bypass the initialized_ checks and the buffer start/stop pairing.
  AudioDeviceIOSLegacy& device() { return *device_; }

  // webrtc::AudioDeviceModule
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override;
  // Idempotent: returns 0 if already initialized, and fails while the device's Init status is not
  // OK.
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
  // Starts the buffer, then the device, and undoes the buffer start if the device does not return
  // 0.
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
  int32_t GetPlayoutUnderrunCount() const override;

 private:
  // Declared before device_, so it is constructed first and its address can be handed to the
  // device in the constructor.
  webrtc::AudioDeviceBuffer audioDeviceBuffer_;
  // Created in the constructor and reset explicitly in the destructor after Terminate, before the
  // buffer is destroyed.
  std::unique_ptr<AudioDeviceIOSLegacy> device_;
  // Set only by a successful Init and cleared only by a successful Terminate. Most setup and
  // streaming calls check it.
  bool initialized_ = false;
};

// The module for audio layer 401, for the audio subsystem to create.
// `taskQueueFactory` must outlive the module.
rtc::scoped_refptr<LegacyAudioDeviceModule> CreateLegacyAudioDevice(
    webrtc::TaskQueueFactory* taskQueueFactory,
    const AudioDeviceIOSLegacy::Config& config = {});

}  // namespace corvane::media
