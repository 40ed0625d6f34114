#pragma once

#include <cstdint>

#include "api/rtp_parameters.h"

namespace corvane {

// Our option numbers follow the script's names; WebRTC's enum is ordered
// differently (it swaps the two "maintain" values), so map by name.
// Unknown values give BALANCED.
webrtc::DegradationPreference DegradationPreferenceToWebRtc(int32_t option);

}  // namespace corvane
