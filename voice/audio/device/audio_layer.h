#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "modules/audio_device/include/audio_device.h"

namespace corvane::media {

// Audio layer numbers as the script knows them. After layer 0 they no longer
// match WebRTC's own enum, so conversions always go by name.
enum class AudioLayer : int32_t {
  platformDefaultAudio = 0,
  windowsWaveAudio = 1,
  windowsCoreAudio = 2,
  linuxAlsaAudio = 3,
  linuxPulseAudio = 4,
  androidJavaAudio = 5,
  androidOpenSLESAudio = 6,
  androidJavaInputAndOpenSLESOutputAudio = 7,
  dummyAudio = 8,
  iOSLegacyAudio = 401,
};

// Device-model prefixes that get the legacy audio device.
inline constexpr std::string_view kLegacyAudioDeviceModels[] = {
    "iPad1,",   "iPad2,",   "iPad3,1",  "iPad3,2", "iPad3,3",
    "iPhone1,", "iPhone2,", "iPhone3,", "iPhone4,", "iPod1,",
    "iPod2,",   "iPod3,",   "iPod4,",   "iPod5,",
};

// 401 when the machine's model (uname) begins with a legacy prefix, else 0.
// `legacyMode` does not take part in the choice.
int32_t GetAudioLayerForDevice(bool legacyMode);
int32_t GetAudioLayerForDevice(bool legacyMode, std::string_view deviceModel);

// The script's name for a layer number; empty for an unknown number.
std::string_view AudioLayerName(int32_t layer);

// WebRTC's layer of the same name; none for layers WebRTC does not have
// (windowsWaveAudio, iOSLegacyAudio) and for unknown numbers.
std::optional<webrtc::AudioDeviceModule::AudioLayer> ToWebRtcAudioLayer(
    int32_t layer);

// The script's number for a WebRTC layer; none for WebRTC layers the script
// has no name for.
std::optional<int32_t> FromWebRtcAudioLayer(
    webrtc::AudioDeviceModule::AudioLayer layer);

}  // namespace corvane::media
