/*
 * A synthetic audio device driven by hand that reports scripted device counts, names and stereo
 * support. On request it fails `Init`, `InitRecording` or `InitPlayout`. Most overrides append a
 * call string to a log guarded by a mutex and then forward to the base, so the base device's state
 * still follows every call. Tests read the log with `Calls()` and reset it with `ClearCalls()`.
 * `Terminate` is not logged; instead it increments `terminated`.
 */
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "voice/audio/device/synthetic_audio_device.h"

namespace corvane::media::testing {

// The synthetic device (hand-pumped) with scripted device lists, failures
// and a log of the calls the device layer makes.
class FakeAudioDevice : public SyntheticAudioDevice {
 public:
  // One device's name and guid, returned for an index by both name queries.
  struct Entry {
    std::string name;  // written with memcpy: 128 characters leave no NUL
    std::string guid;
  };

  static rtc::scoped_refptr<FakeAudioDevice> Create() {
    SyntheticAudioDeviceConfig config;
    // With the clock off, audio moves only when the test pumps the device.
    config.clockDriven = false;
    return rtc::make_ref_counted<FakeAudioDevice>(config);
  }
  explicit FakeAudioDevice(const SyntheticAudioDeviceConfig& config)
      : SyntheticAudioDevice(config) {}

  // These counts are independent of `devices`, so a count larger than `devices.size()` still makes
  // name lookups past the list return -1.
  int16_t recordingCount = 1;
  int16_t playoutCount = 1;
  std::vector<Entry> devices = {{"Synthetic microphone", "synthetic-input"}};
  // This one flag answers both the recording and the playout stereo queries.
  bool stereoAvailable = false;
  // `Init` logs, then returns -1 without calling the base `Init`.
  bool failInit = false;
  bool failInitRecording = false;
  bool failInitPlayout = false;
  // Incremented by every `Terminate` call, which never appears in the call log.
  int terminated = 0;

  // Returns a copy taken under the lock, so it can be read while other threads keep logging.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

  // The comma operator runs `Log` first, then yields the count.
  int16_t RecordingDevices() override { return Log("RecordingDevices"), recordingCount; }
  int16_t PlayoutDevices() override { return Log("PlayoutDevices"), playoutCount; }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    Log("RecordingDeviceName " + std::to_string(index));
    return Name(index, name, guid);
  }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    Log("PlayoutDeviceName " + std::to_string(index));
    return Name(index, name, guid);
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    return Log("SetRecordingDevice " + std::to_string(index)), 0;
  }
  int32_t SetPlayoutDevice(uint16_t index) override {
    return Log("SetPlayoutDevice " + std::to_string(index)), 0;
  }
  // Logging from a const method works because `mutex_` and `calls_` are mutable.
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    Log("StereoRecordingIsAvailable");
    *available = stereoAvailable;
    return 0;
  }
  int32_t SetStereoRecording(bool enable) override {
    return Log(std::string("SetStereoRecording ") + (enable ? "1" : "0")), 0;
  }
  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    Log("StereoPlayoutIsAvailable");
    *available = stereoAvailable;
    return 0;
  }
  int32_t SetStereoPlayout(bool enable) override {
    return Log(std::string("SetStereoPlayout ") + (enable ? "1" : "0")), 0;
  }
  int32_t Init() override {
    Log("Init");
    return failInit ? -1 : SyntheticAudioDevice::Init();
  }
  int32_t Terminate() override {
    ++terminated;
    return SyntheticAudioDevice::Terminate();
  }
  int32_t InitMicrophone() override { return Log("InitMicrophone"), SyntheticAudioDevice::InitMicrophone(); }
  // The attempt is logged before the scripted failure, so tests see it.
  int32_t InitRecording() override {
    Log("InitRecording");
    return failInitRecording ? -1 : SyntheticAudioDevice::InitRecording();
  }
  int32_t StartRecording() override {
    return Log("StartRecording"), SyntheticAudioDevice::StartRecording();
  }
  int32_t StopRecording() override {
    return Log("StopRecording"), SyntheticAudioDevice::StopRecording();
  }
  int32_t InitSpeaker() override { return Log("InitSpeaker"), SyntheticAudioDevice::InitSpeaker(); }
  int32_t InitPlayout() override {
    Log("InitPlayout");
    return failInitPlayout ? -1 : SyntheticAudioDevice::InitPlayout();
  }
  int32_t StartPlayout() override { return Log("StartPlayout"), SyntheticAudioDevice::StartPlayout(); }
  int32_t StopPlayout() override { return Log("StopPlayout"), SyntheticAudioDevice::StopPlayout(); }

 private:
  void Log(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  // An index past `devices` returns -1 and leaves both buffers untouched. Otherwise at most
  // `kAdmMaxDeviceNameSize` and `kAdmMaxGuidSize` bytes are copied, so a longer string is cut at
  // the buffer size.
  int32_t Name(uint16_t index, char* name, char* guid) const {
    if (index >= devices.size()) return -1;
    const Entry& e = devices[index];
    std::memcpy(name, e.name.data(), std::min<size_t>(e.name.size(), webrtc::kAdmMaxDeviceNameSize));
    std::memcpy(guid, e.guid.data(), std::min<size_t>(e.guid.size(), webrtc::kAdmMaxGuidSize));
    return 0;
  }

  // This guards only `calls_`; the public fields above are read without it.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace corvane::media::testing
