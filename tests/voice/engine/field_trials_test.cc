// The engine's field trials: its own defaults under whatever the process's
// trial string says.
#include "voice/engine/field_trials.h"

#include <gtest/gtest.h>

#include "system_wrappers/include/field_trial.h"

namespace corvane::media {
namespace {

// The trials object is built before the process string is cleared and then changed, yet its
// answers follow each change.
TEST(EngineFieldTrialsTest, ProcessTrialsWinOverTheEngineDefaults) {
  const char* saved = webrtc::field_trial::GetFieldTrialString();
  EngineFieldTrials trials;
  // With an empty process string, only the engine's own defaults answer.
  webrtc::field_trial::InitFieldTrialsFromString("");
  EXPECT_TRUE(trials.IsEnabled("WebRTC-SendPacketsOnWorkerThread"));
  EXPECT_EQ(trials.Lookup("WebRTC-Audio-Red-For-Opus"), "");

  static const char kDisabled[] =
      "WebRTC-SendPacketsOnWorkerThread/Disabled/WebRTC-Audio-Red-For-Opus/Enabled/";
  // Process entries override the engine's defaults.
  webrtc::field_trial::InitFieldTrialsFromString(kDisabled);
  EXPECT_TRUE(trials.IsDisabled("WebRTC-SendPacketsOnWorkerThread"));
  EXPECT_TRUE(trials.IsEnabled("WebRTC-Audio-Red-For-Opus"));
  // Restores the saved process-wide string; a failed EXPECT above still reaches this line.
  webrtc::field_trial::InitFieldTrialsFromString(saved);
}

}  // namespace
}  // namespace corvane::media
