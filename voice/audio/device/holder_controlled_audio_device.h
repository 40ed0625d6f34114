/*
 * Wraps another AudioDeviceModule and forwards every call to it unchanged, except the four start
 * and stop calls, which report success without reaching the wrapped module. WebRTC is handed the
 * wrapper while the engine keeps the inner module, so WebRTC's own starts and stops become no-ops.
 * Setup and teardown calls still pass through, and the state queries report what the wrapped
 * module is really doing, not what WebRTC last asked for.
 */
#pragma once

#include <utility>

#include "api/scoped_refptr.h"
#include "modules/audio_device/include/audio_device.h"

namespace corvane::media {

// The device module as WebRTC's AudioState sees it: everything is forwarded
// except starting and stopping recording and playout, which WebRTC would do
// by itself as send and receive streams come and go. Only the engine's device
// holders start and stop the device, on the module itself.
class HolderControlledAudioDevice : public webrtc::AudioDeviceModule {
 public:
  // Takes shared ownership of the wrapped module. Every call below dereferences adm_ without a
  // check, so the module passed here must not be null.
  explicit HolderControlledAudioDevice(
      rtc::scoped_refptr<webrtc::AudioDeviceModule> adm)
      : adm_(std::move(adm)) {}

  // Returns 0 so WebRTC treats the request as done, while the wrapped module's playout is left
  // exactly as it was.
  int32_t StartPlayout() override { return 0; }
  int32_t StopPlayout() override { return 0; }
  // Same for recording: a send stream appearing or going away changes nothing on the device.
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }

  // From here on, each call goes straight to adm_ with its arguments and return value untouched.
  // Pointer out-parameters are filled by the wrapped module.
  int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override {
    return adm_->ActiveAudioLayer(audioLayer);
  }
  // Registration passes through, so the transport WebRTC registers is the one the wrapped module
  // uses once something starts it.
  int32_t RegisterAudioCallback(
      webrtc::AudioTransport* audioCallback) override {
    return adm_->RegisterAudioCallback(audioCallback);
  }
  // Init and Terminate are not withheld. A Terminate from WebRTC reaches the wrapped module even
  // while it is playing or recording.
  int32_t Init() override { return adm_->Init(); }
  int32_t Terminate() override { return adm_->Terminate(); }
  bool Initialized() const override { return adm_->Initialized(); }
  int16_t PlayoutDevices() override { return adm_->PlayoutDevices(); }
  int16_t RecordingDevices() override { return adm_->RecordingDevices(); }
  int32_t PlayoutDeviceName(uint16_t index,
                            char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return adm_->PlayoutDeviceName(index, name, guid);
  }
  int32_t RecordingDeviceName(uint16_t index,
                              char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return adm_->RecordingDeviceName(index, name, guid);
  }
  int32_t SetPlayoutDevice(uint16_t index) override {
    return adm_->SetPlayoutDevice(index);
  }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override {
    return adm_->SetPlayoutDevice(device);
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    return adm_->SetRecordingDevice(index);
  }
  int32_t SetRecordingDevice(WindowsDeviceType device) override {
    return adm_->SetRecordingDevice(device);
  }
  int32_t PlayoutIsAvailable(bool* available) override {
    return adm_->PlayoutIsAvailable(available);
  }
  // Preparing playout passes through, so WebRTC can still initialise it; only the start is
  // withheld.
  int32_t InitPlayout() override { return adm_->InitPlayout(); }
  bool PlayoutIsInitialized() const override {
    return adm_->PlayoutIsInitialized();
  }
  int32_t RecordingIsAvailable(bool* available) override {
    return adm_->RecordingIsAvailable(available);
  }
  int32_t InitRecording() override { return adm_->InitRecording(); }
  bool RecordingIsInitialized() const override {
    return adm_->RecordingIsInitialized();
  }
  // Reports the wrapped module's state. This can be true after StopPlayout above returned 0, or
  // false after StartPlayout did.
  bool Playing() const override { return adm_->Playing(); }
  // Likewise for recording.
  bool Recording() const override { return adm_->Recording(); }
  int32_t InitSpeaker() override { return adm_->InitSpeaker(); }
  bool SpeakerIsInitialized() const override {
    return adm_->SpeakerIsInitialized();
  }
  int32_t InitMicrophone() override { return adm_->InitMicrophone(); }
  bool MicrophoneIsInitialized() const override {
    return adm_->MicrophoneIsInitialized();
  }
  int32_t SpeakerVolumeIsAvailable(bool* available) override {
    return adm_->SpeakerVolumeIsAvailable(available);
  }
  int32_t SetSpeakerVolume(uint32_t volume) override {
    return adm_->SetSpeakerVolume(volume);
  }
  int32_t SpeakerVolume(uint32_t* volume) const override {
    return adm_->SpeakerVolume(volume);
  }
  int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override {
    return adm_->MaxSpeakerVolume(maxVolume);
  }
  int32_t MinSpeakerVolume(uint32_t* minVolume) const override {
    return adm_->MinSpeakerVolume(minVolume);
  }
  int32_t MicrophoneVolumeIsAvailable(bool* available) override {
    return adm_->MicrophoneVolumeIsAvailable(available);
  }
  int32_t SetMicrophoneVolume(uint32_t volume) override {
    return adm_->SetMicrophoneVolume(volume);
  }
  int32_t MicrophoneVolume(uint32_t* volume) const override {
    return adm_->MicrophoneVolume(volume);
  }
  int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override {
    return adm_->MaxMicrophoneVolume(maxVolume);
  }
  int32_t MinMicrophoneVolume(uint32_t* minVolume) const override {
    return adm_->MinMicrophoneVolume(minVolume);
  }
  int32_t SpeakerMuteIsAvailable(bool* available) override {
    return adm_->SpeakerMuteIsAvailable(available);
  }
  int32_t SetSpeakerMute(bool enable) override {
    return adm_->SetSpeakerMute(enable);
  }
  int32_t SpeakerMute(bool* enabled) const override {
    return adm_->SpeakerMute(enabled);
  }
  int32_t MicrophoneMuteIsAvailable(bool* available) override {
    return adm_->MicrophoneMuteIsAvailable(available);
  }
  int32_t SetMicrophoneMute(bool enable) override {
    return adm_->SetMicrophoneMute(enable);
  }
  int32_t MicrophoneMute(bool* enabled) const override {
    return adm_->MicrophoneMute(enabled);
  }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return adm_->StereoPlayoutIsAvailable(available);
  }
  int32_t SetStereoPlayout(bool enable) override {
    return adm_->SetStereoPlayout(enable);
  }
  int32_t StereoPlayout(bool* enabled) const override {
    return adm_->StereoPlayout(enabled);
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return adm_->StereoRecordingIsAvailable(available);
  }
  int32_t SetStereoRecording(bool enable) override {
    return adm_->SetStereoRecording(enable);
  }
  int32_t StereoRecording(bool* enabled) const override {
    return adm_->StereoRecording(enabled);
  }
  // The delay comes from the wrapped module, so it reflects whatever that module is running.
  int32_t PlayoutDelay(uint16_t* delayMS) const override {
    return adm_->PlayoutDelay(delayMS);
  }
  // Built-in effect queries and switches pass through unchanged. Enabling or disabling an effect
  // acts directly on the wrapped module.
  bool BuiltInAECIsAvailable() const override {
    return adm_->BuiltInAECIsAvailable();
  }
  bool BuiltInAGCIsAvailable() const override {
    return adm_->BuiltInAGCIsAvailable();
  }
  bool BuiltInNSIsAvailable() const override {
    return adm_->BuiltInNSIsAvailable();
  }
  int32_t EnableBuiltInAEC(bool enable) override {
    return adm_->EnableBuiltInAEC(enable);
  }
  int32_t EnableBuiltInAGC(bool enable) override {
    return adm_->EnableBuiltInAGC(enable);
  }
  int32_t EnableBuiltInNS(bool enable) override {
    return adm_->EnableBuiltInNS(enable);
  }
  // Underruns are counted by the wrapped module, so they include playout started outside WebRTC.
  int32_t GetPlayoutUnderrunCount() const override {
    return adm_->GetPlayoutUnderrunCount();
  }

 private:
  // Keeps the wrapped module alive as long as this wrapper. No getter exposes it, so whoever
  // starts and stops the device needs its own reference.
  const rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
};

}  // namespace corvane::media
