#pragma once

#include <string>

namespace corvane::media {

// Lowers other users' playout while someone speaks. This system attenuates
// nothing: the operations accept what the users report and do nothing.
class AttenuationController {
 public:
  // flags: 1 attenuate while others speak, 2 while the local user speaks.
  void SetAttenuation(bool /*enabled*/, float /*factor*/, int /*flags*/, int /*localAudioId*/) {}
  void UpdateSpeaking(int /*audioId*/, bool /*speaking*/) {}
  void SetOutputDevice(const std::string& /*guid*/) {}
};

}  // namespace corvane::media
