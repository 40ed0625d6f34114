/*
 * Translates between the script's audio layer numbers, their names and WebRTC's layer enum through
 * the single table kLayers, and picks the layer for the running device from its model string. Each
 * lookup scans the table in order and stops at the first matching row. Rows without a WebRTC layer
 * can be found by number but never by FromWebRtcAudioLayer.
 */
#include "voice/audio/device/audio_layer.h"

#include <sys/utsname.h>

#include <string>

namespace corvane::media {
namespace {

using WebRtcLayer = webrtc::AudioDeviceModule::AudioLayer;

struct LayerEntry {
  AudioLayer layer;
  std::string_view name;
  std::optional<WebRtcLayer> webrtc;
};

// One row per script layer. A nullopt WebRTC value marks a layer WebRTC has no counterpart for, so
// converting it either way gives nothing.
constexpr LayerEntry kLayers[] = {
    {AudioLayer::platformDefaultAudio, "platformDefaultAudio",
     webrtc::AudioDeviceModule::kPlatformDefaultAudio},
    {AudioLayer::windowsWaveAudio, "windowsWaveAudio", std::nullopt},
    {AudioLayer::windowsCoreAudio, "windowsCoreAudio",
     webrtc::AudioDeviceModule::kWindowsCoreAudio},
    {AudioLayer::linuxAlsaAudio, "linuxAlsaAudio",
     webrtc::AudioDeviceModule::kLinuxAlsaAudio},
    {AudioLayer::linuxPulseAudio, "linuxPulseAudio",
     webrtc::AudioDeviceModule::kLinuxPulseAudio},
    {AudioLayer::androidJavaAudio, "androidJavaAudio",
     webrtc::AudioDeviceModule::kAndroidJavaAudio},
    {AudioLayer::androidOpenSLESAudio, "androidOpenSLESAudio",
     webrtc::AudioDeviceModule::kAndroidOpenSLESAudio},
    {AudioLayer::androidJavaInputAndOpenSLESOutputAudio,
     "androidJavaInputAndOpenSLESOutputAudio",
     webrtc::AudioDeviceModule::kAndroidJavaInputAndOpenSLESOutputAudio},
    {AudioLayer::dummyAudio, "dummyAudio",
     webrtc::AudioDeviceModule::kDummyAudio},
    {AudioLayer::iOSLegacyAudio, "iOSLegacyAudio", std::nullopt},
};

// Linear scan on the enum's underlying number. Any number not in the table, such as 9 or 400,
// gives nullptr, which callers turn into an empty name or nullopt.
const LayerEntry* FindLayer(int32_t layer) {
  for (const LayerEntry& entry : kLayers) {
    if (static_cast<int32_t>(entry.layer) == layer)
      return &entry;
  }
  return nullptr;
}

}  // namespace

int32_t GetAudioLayerForDevice(bool legacyMode) {
  utsname info{};
  // Without a model name the device is treated as a current one.
  if (uname(&info) != 0)
    return static_cast<int32_t>(AudioLayer::platformDefaultAudio);
  // machine holds the hardware model string that the prefix table is matched against.
  return GetAudioLayerForDevice(legacyMode, info.machine);
}

int32_t GetAudioLayerForDevice(bool /*legacyMode*/,
                               std::string_view deviceModel) {
  // Prefix match, first hit wins. For example, "iPhone3,1" starts with "iPhone3," and gives 401.
  // "iPad3,4" matches none of the "iPad3," entries, which list only ",1" to ",3", so it gives 0.
  for (std::string_view prefix : kLegacyAudioDeviceModels) {
    if (deviceModel.starts_with(prefix))
      return static_cast<int32_t>(AudioLayer::iOSLegacyAudio);
  }
  return static_cast<int32_t>(AudioLayer::platformDefaultAudio);
}

std::string_view AudioLayerName(int32_t layer) {
  const LayerEntry* entry = FindLayer(layer);
  return entry ? entry->name : std::string_view();
}

std::optional<webrtc::AudioDeviceModule::AudioLayer> ToWebRtcAudioLayer(
    int32_t layer) {
  const LayerEntry* entry = FindLayer(layer);
  // A found row can still yield nullopt, for windowsWaveAudio and iOSLegacyAudio.
  return entry ? entry->webrtc : std::nullopt;
}

std::optional<int32_t> FromWebRtcAudioLayer(
    webrtc::AudioDeviceModule::AudioLayer layer) {
  for (const LayerEntry& entry : kLayers) {
    // Compares an optional with a plain value. Rows holding nullopt never compare equal, so the
    // result is never 1 or 401.
    if (entry.webrtc == layer)
      return static_cast<int32_t>(entry.layer);
  }
  return std::nullopt;
}

}  // namespace corvane::media
