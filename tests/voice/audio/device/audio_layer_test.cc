/*
 * These tests check how an iOS model string maps to an audio layer number, and how layer numbers
 * map to names and to WebRTC's `AudioLayer` values in both directions. Each table row is checked
 * under `SCOPED_TRACE`, so a failure names its case.
 */
#include "voice/audio/device/audio_layer.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::media {
namespace {

// The table expects 401 for "iPad3,10" but 0 for "iPad3,4", because "iPad3,1" is a prefix of
// "iPad3,10". The comma-less "iPhone4" and the empty string both give 0.
TEST(AudioLayerTest, LegacyModelsByPrefix) {
  struct Case {
    const char* model;
    int32_t layer;
  } cases[] = {
      {"iPhone4,1", 401}, {"iPhone5,2", 0}, {"iPad3,1", 401},
      {"iPad3,3", 401},   {"iPad3,4", 0},   {"iPad3,10", 401},
      {"iPad2,7", 401},   {"iPod5,1", 401}, {"iPod6,1", 0},
      {"iPhone10,1", 0},  {"iPhone4", 0},   {"x86_64", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // Both values of the flag must give the same layer for every model.
    EXPECT_EQ(GetAudioLayerForDevice(false, c.model), c.layer);
    EXPECT_EQ(GetAudioLayerForDevice(true, c.model), c.layer);
  }
}

// The overload without a model string is expected to give 0 on the machine running the tests.
TEST(AudioLayerTest, ThisMachineIsNotALegacyModel) {
  EXPECT_EQ(GetAudioLayerForDevice(false), 0);
  EXPECT_EQ(GetAudioLayerForDevice(true), 0);
}

// Layer numbers 1 and 401 have names but no WebRTC layer. Out-of-range numbers (9, -1) give an
// empty name and `nullopt`.
TEST(AudioLayerTest, NamesAndWebRtcLayersGoByName) {
  using W = webrtc::AudioDeviceModule;
  struct Case {
    int32_t number;
    const char* name;
    std::optional<W::AudioLayer> webrtc;
  } cases[] = {
      {0, "platformDefaultAudio", W::kPlatformDefaultAudio},
      {1, "windowsWaveAudio", std::nullopt},
      {2, "windowsCoreAudio", W::kWindowsCoreAudio},
      {3, "linuxAlsaAudio", W::kLinuxAlsaAudio},
      {4, "linuxPulseAudio", W::kLinuxPulseAudio},
      {5, "androidJavaAudio", W::kAndroidJavaAudio},
      {6, "androidOpenSLESAudio", W::kAndroidOpenSLESAudio},
      {7, "androidJavaInputAndOpenSLESOutputAudio",
       W::kAndroidJavaInputAndOpenSLESOutputAudio},
      {8, "dummyAudio", W::kDummyAudio},
      {401, "iOSLegacyAudio", std::nullopt},
      {9, "", std::nullopt},
      {-1, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(AudioLayerName(c.number), c.name);
    EXPECT_EQ(ToWebRtcAudioLayer(c.number), c.webrtc);
    // The round trip is checked only for rows that have a WebRTC layer.
    if (c.webrtc) {
      EXPECT_EQ(FromWebRtcAudioLayer(*c.webrtc), c.number);
    }
  }
  // These WebRTC layers have no number in this mapping, so they convert back to `nullopt`.
  EXPECT_EQ(FromWebRtcAudioLayer(W::kWindowsCoreAudio2), std::nullopt);
  EXPECT_EQ(FromWebRtcAudioLayer(W::kAndroidAAudioAudio), std::nullopt);
}

}  // namespace
}  // namespace corvane::media
