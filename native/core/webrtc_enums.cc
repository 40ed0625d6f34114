/*
 * Converts the script's degradation-preference number to WebRTC's enum by matching each named
 * case, since the two number them differently.
 */
#include "native/core/webrtc_enums.h"

#include "native/core/options.h"

namespace corvane {

webrtc::DegradationPreference DegradationPreferenceToWebRtc(int32_t option) {
  switch (option) {
    case kDegradationDisabled:
      return webrtc::DegradationPreference::DISABLED;
    case kDegradationMaintainResolution:
      return webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    case kDegradationMaintainFrameRate:
      return webrtc::DegradationPreference::MAINTAIN_FRAMERATE;
    // kDegradationBalanced and every unknown value, e.g. 0 or 7, give BALANCED.
    default:
      return webrtc::DegradationPreference::BALANCED;
  }
}

}  // namespace corvane
