/*
 * Adapts the legacy iOS device to WebRTC's AudioDeviceModule interface. The module owns the device
 * together with a WebRTC AudioDeviceBuffer, and the device is attached to that buffer when the
 * module is built. The initialized_ flag gates device setup, device naming and streaming calls,
 * which return -1 or false until Init succeeds. Volume, mute, stereo, delay and built-in effect
 * calls go straight to the device at any time. Start calls start the buffer before the device and
 * stop it again if the device fails, while Stop calls stop the device first and then the buffer.
 * Terminate does the same for both directions, and the destructor terminates before it releases
 * the device.
 */
#include "voice/audio/device/legacy_audio_device_module.h"

#include "api/make_ref_counted.h"
#include "rtc_base/logging.h"

namespace corvane::media {
namespace {

// Reads a yes/no answer of the device into the caller's out-parameter.
template <typename Query>
int32_t Answer(bool* out, Query query) {
  // A null out-parameter fails before the device is asked. The answer goes through a local, so the
  // caller's value is written only when the query succeeds.
  if (!out)
    return -1;
  bool value = false;
  // Only -1 counts as failure here: any other return is taken as success, and the value is
  // written.
  if (query(value) == -1)
    return -1;
  *out = value;
  return 0;
}

// The same pattern as Answer, for unsigned values such as volumes. It returns -1 on a null pointer
// or on -1 from the device, otherwise 0 with the value written.
template <typename Query>
int32_t Read(uint32_t* out, Query query) {
  if (!out)
    return -1;
  uint32_t value = 0;
  if (query(value) == -1)
    return -1;
  *out = value;
  return 0;
}

}  // namespace

// Logs which audio path is in use and returns a new ref-counted module, whose constructor builds
// the device from `config`.
rtc::scoped_refptr<LegacyAudioDeviceModule> CreateLegacyAudioDevice(
    webrtc::TaskQueueFactory* taskQueueFactory,
    const AudioDeviceIOSLegacy::Config& config) {
  RTC_LOG(LS_INFO) << "iPhone legacy Audio APIs will be utilized";
  return rtc::make_ref_counted<LegacyAudioDeviceModule>(taskQueueFactory, config);
}

// audioDeviceBuffer_ is declared before device_, so the buffer is constructed first and its
// address is valid when the device is attached.
LegacyAudioDeviceModule::LegacyAudioDeviceModule(
    webrtc::TaskQueueFactory* taskQueueFactory,
    const AudioDeviceIOSLegacy::Config& config)
    : audioDeviceBuffer_(taskQueueFactory),
      device_(std::make_unique<AudioDeviceIOSLegacy>(config)) {
  // Attaching here gives the device its buffer before any Init or Start call can reach it.
  device_->AttachAudioBuffer(&audioDeviceBuffer_);
}

LegacyAudioDeviceModule::~LegacyAudioDeviceModule() {
  // Terminate stops the device and both buffer directions only if Init had succeeded. Its result
  // is ignored here.
  Terminate();
  // The device's threads use the buffer: the device goes first.
  device_.reset();
}

// The device answers into a local, so *audioLayer is left untouched when the device returns -1.
int32_t LegacyAudioDeviceModule::ActiveAudioLayer(AudioLayer* audioLayer) const {
  if (!audioLayer)
    return -1;
  AudioLayer layer;
  if (device_->ActiveAudioLayer(layer) == -1)
    return -1;
  *audioLayer = layer;
  return 0;
}

int32_t LegacyAudioDeviceModule::RegisterAudioCallback(
    webrtc::AudioTransport* transport) {
  // The transport is held by the buffer, not the device. No initialized_ check applies, so it can
  // be registered before Init.
  return audioDeviceBuffer_.RegisterAudioCallback(transport);
}

int32_t LegacyAudioDeviceModule::Init() {
  // A repeated Init is a no-op that returns 0, so the device's Init runs at most once per
  // Init/Terminate cycle.
  if (initialized_)
    return 0;
  // Any status other than OK fails and leaves initialized_ false, so a later Init retries the
  // device.
  if (device_->Init() != webrtc::AudioDeviceGeneric::InitStatus::OK)
    return -1;
  initialized_ = true;
  return 0;
}

int32_t LegacyAudioDeviceModule::Terminate() {
  // Terminate before Init, or a second Terminate, returns 0 without touching the device or the
  // buffer.
  if (!initialized_)
    return 0;
  // If the device fails to terminate, the module stays initialized and the buffer keeps its state.
  if (device_->Terminate() == -1)
    return -1;
  // The device stopped both directions; so does the buffer.
  audioDeviceBuffer_.StopPlayout();
  audioDeviceBuffer_.StopRecording();
  initialized_ = false;
  return 0;
}

bool LegacyAudioDeviceModule::Initialized() const {
  return initialized_;
}

int16_t LegacyAudioDeviceModule::PlayoutDevices() {
  // Before Init the count is -1, and the device is not asked.
  return initialized_ ? device_->PlayoutDevices() : -1;
}

int16_t LegacyAudioDeviceModule::RecordingDevices() {
  return initialized_ ? device_->RecordingDevices() : -1;
}

int32_t LegacyAudioDeviceModule::PlayoutDeviceName(
    uint16_t index,
    char name[webrtc::kAdmMaxDeviceNameSize],
    char guid[webrtc::kAdmMaxGuidSize]) {
  // `name` must be non-null, but `guid` is handed to the device as given, null or not.
  if (!initialized_ || !name)
    return -1;
  return device_->PlayoutDeviceName(index, name, guid);
}

int32_t LegacyAudioDeviceModule::RecordingDeviceName(
    uint16_t index,
    char name[webrtc::kAdmMaxDeviceNameSize],
    char guid[webrtc::kAdmMaxGuidSize]) {
  if (!initialized_ || !name)
    return -1;
  return device_->RecordingDeviceName(index, name, guid);
}

int32_t LegacyAudioDeviceModule::SetPlayoutDevice(uint16_t index) {
  return initialized_ ? device_->SetPlayoutDevice(index) : -1;
}

int32_t LegacyAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType device) {
  return initialized_ ? device_->SetPlayoutDevice(device) : -1;
}

int32_t LegacyAudioDeviceModule::SetRecordingDevice(uint16_t index) {
  return initialized_ ? device_->SetRecordingDevice(index) : -1;
}

int32_t LegacyAudioDeviceModule::SetRecordingDevice(WindowsDeviceType device) {
  return initialized_ ? device_->SetRecordingDevice(device) : -1;
}

int32_t LegacyAudioDeviceModule::PlayoutIsAvailable(bool* available) {
  if (!initialized_)
    return -1;
  // Before Init this returns -1 without touching *available.
  return Answer(available, [&](bool& v) { return device_->PlayoutIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::InitPlayout() {
  if (!initialized_)
    return -1;
  // If playout is already initialized, this returns 0 without asking the device again.
  if (PlayoutIsInitialized())
    return 0;
  return device_->InitPlayout();
}

bool LegacyAudioDeviceModule::PlayoutIsInitialized() const {
  // False before Init, whatever the device itself would report.
  return initialized_ && device_->PlayoutIsInitialized();
}

int32_t LegacyAudioDeviceModule::RecordingIsAvailable(bool* available) {
  if (!initialized_)
    return -1;
  return Answer(available, [&](bool& v) { return device_->RecordingIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::InitRecording() {
  if (!initialized_)
    return -1;
  if (RecordingIsInitialized())
    return 0;
  return device_->InitRecording();
}

bool LegacyAudioDeviceModule::RecordingIsInitialized() const {
  return initialized_ && device_->RecordingIsInitialized();
}

int32_t LegacyAudioDeviceModule::StartPlayout() {
  if (!initialized_)
    return -1;
  // A second Start while playing returns 0 and leaves the buffer as it is.
  if (Playing())
    return 0;
  // The buffer is started before the device, so it is running by the time the device's audio can
  // reach it. If the device then fails, the buffer is stopped again so both agree.
  audioDeviceBuffer_.StartPlayout();
  int32_t result = device_->StartPlayout();
  if (result != 0)
    audioDeviceBuffer_.StopPlayout();
  // The device's own result is returned, including non-zero codes other than -1.
  return result;
}

int32_t LegacyAudioDeviceModule::StopPlayout() {
  if (!initialized_)
    return -1;
  // The device stops first and the buffer after it. The buffer is stopped even when the device
  // reports failure, and the device's result is what is returned.
  int32_t result = device_->StopPlayout();
  audioDeviceBuffer_.StopPlayout();
  return result;
}

bool LegacyAudioDeviceModule::Playing() const {
  return initialized_ && device_->Playing();
}

int32_t LegacyAudioDeviceModule::StartRecording() {
  if (!initialized_)
    return -1;
  if (Recording())
    return 0;
  // Same order as playout: the buffer starts first and is stopped again if the device does not
  // return 0.
  audioDeviceBuffer_.StartRecording();
  int32_t result = device_->StartRecording();
  if (result != 0)
    audioDeviceBuffer_.StopRecording();
  return result;
}

int32_t LegacyAudioDeviceModule::StopRecording() {
  if (!initialized_)
    return -1;
  // The device stops before the buffer, and the buffer stops whatever the device returned.
  int32_t result = device_->StopRecording();
  audioDeviceBuffer_.StopRecording();
  return result;
}

bool LegacyAudioDeviceModule::Recording() const {
  return initialized_ && device_->Recording();
}

int32_t LegacyAudioDeviceModule::InitSpeaker() {
  // Speaker and microphone setup are gated like the other setup calls: -1 or false before Init.
  return initialized_ ? device_->InitSpeaker() : -1;
}

bool LegacyAudioDeviceModule::SpeakerIsInitialized() const {
  return initialized_ && device_->SpeakerIsInitialized();
}

int32_t LegacyAudioDeviceModule::InitMicrophone() {
  return initialized_ ? device_->InitMicrophone() : -1;
}

bool LegacyAudioDeviceModule::MicrophoneIsInitialized() const {
  return initialized_ && device_->MicrophoneIsInitialized();
}

int32_t LegacyAudioDeviceModule::SpeakerVolumeIsAvailable(bool* available) {
  // From here on, calls are not gated by initialized_. They reach the device whether or not Init
  // has succeeded.
  return Answer(available, [&](bool& v) { return device_->SpeakerVolumeIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::SetSpeakerVolume(uint32_t volume) {
  // The volume is passed through unchecked, so its valid range is whatever the device reports
  // through MinSpeakerVolume and MaxSpeakerVolume.
  return device_->SetSpeakerVolume(volume);
}

int32_t LegacyAudioDeviceModule::SpeakerVolume(uint32_t* volume) const {
  return Read(volume, [&](uint32_t& v) { return device_->SpeakerVolume(v); });
}

int32_t LegacyAudioDeviceModule::MaxSpeakerVolume(uint32_t* maxVolume) const {
  return Read(maxVolume, [&](uint32_t& v) { return device_->MaxSpeakerVolume(v); });
}

int32_t LegacyAudioDeviceModule::MinSpeakerVolume(uint32_t* minVolume) const {
  return Read(minVolume, [&](uint32_t& v) { return device_->MinSpeakerVolume(v); });
}

int32_t LegacyAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* available) {
  return Answer(available,
                [&](bool& v) { return device_->MicrophoneVolumeIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::SetMicrophoneVolume(uint32_t volume) {
  return device_->SetMicrophoneVolume(volume);
}

int32_t LegacyAudioDeviceModule::MicrophoneVolume(uint32_t* volume) const {
  return Read(volume, [&](uint32_t& v) { return device_->MicrophoneVolume(v); });
}

int32_t LegacyAudioDeviceModule::MaxMicrophoneVolume(uint32_t* maxVolume) const {
  return Read(maxVolume, [&](uint32_t& v) { return device_->MaxMicrophoneVolume(v); });
}

int32_t LegacyAudioDeviceModule::MinMicrophoneVolume(uint32_t* minVolume) const {
  return Read(minVolume, [&](uint32_t& v) { return device_->MinMicrophoneVolume(v); });
}

int32_t LegacyAudioDeviceModule::SpeakerMuteIsAvailable(bool* available) {
  return Answer(available, [&](bool& v) { return device_->SpeakerMuteIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::SetSpeakerMute(bool enable) {
  return device_->SetSpeakerMute(enable);
}

int32_t LegacyAudioDeviceModule::SpeakerMute(bool* enabled) const {
  return Answer(enabled, [&](bool& v) { return device_->SpeakerMute(v); });
}

int32_t LegacyAudioDeviceModule::MicrophoneMuteIsAvailable(bool* available) {
  return Answer(available,
                [&](bool& v) { return device_->MicrophoneMuteIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::SetMicrophoneMute(bool enable) {
  return device_->SetMicrophoneMute(enable);
}

int32_t LegacyAudioDeviceModule::MicrophoneMute(bool* enabled) const {
  return Answer(enabled, [&](bool& v) { return device_->MicrophoneMute(v); });
}

int32_t LegacyAudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
  return Answer(available, [&](bool& v) { return device_->StereoPlayoutIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::SetStereoPlayout(bool enable) {
  return device_->SetStereoPlayout(enable);
}

int32_t LegacyAudioDeviceModule::StereoPlayout(bool* enabled) const {
  return Answer(enabled, [&](bool& v) { return device_->StereoPlayout(v); });
}

int32_t LegacyAudioDeviceModule::StereoRecordingIsAvailable(bool* available) const {
  return Answer(available,
                [&](bool& v) { return device_->StereoRecordingIsAvailable(v); });
}

int32_t LegacyAudioDeviceModule::SetStereoRecording(bool enable) {
  return device_->SetStereoRecording(enable);
}

int32_t LegacyAudioDeviceModule::StereoRecording(bool* enabled) const {
  return Answer(enabled, [&](bool& v) { return device_->StereoRecording(v); });
}

int32_t LegacyAudioDeviceModule::PlayoutDelay(uint16_t* delayMS) const {
  if (!delayMS)
    return -1;
  // Unlike the Answer and Read helpers, the device writes into the caller's value directly, not
  // through a local.
  return device_->PlayoutDelay(*delayMS);
}

bool LegacyAudioDeviceModule::BuiltInAECIsAvailable() const {
  // Built-in effect queries and switches go straight to the device, before or after Init.
  return device_->BuiltInAECIsAvailable();
}

bool LegacyAudioDeviceModule::BuiltInAGCIsAvailable() const {
  return device_->BuiltInAGCIsAvailable();
}

bool LegacyAudioDeviceModule::BuiltInNSIsAvailable() const {
  return device_->BuiltInNSIsAvailable();
}

int32_t LegacyAudioDeviceModule::EnableBuiltInAEC(bool enable) {
  return device_->EnableBuiltInAEC(enable);
}

int32_t LegacyAudioDeviceModule::EnableBuiltInAGC(bool enable) {
  return device_->EnableBuiltInAGC(enable);
}

int32_t LegacyAudioDeviceModule::EnableBuiltInNS(bool enable) {
  return device_->EnableBuiltInNS(enable);
}

int32_t LegacyAudioDeviceModule::GetPlayoutUnderrunCount() const {
  // The underrun count comes from the device unchanged.
  return device_->GetPlayoutUnderrunCount();
}

}  // namespace corvane::media
