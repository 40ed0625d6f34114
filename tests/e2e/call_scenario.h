#pragma once

#include <jsoncpp/json/value.h>

#include <cstdint>
#include <string>
#include <vector>

// Two clients through the loopback relay, end to end: A plays 440 Hz bursts
// (1 s on, 1 s off) into voice activity, B listens in silence; the relay
// captures what A sends, B's playout, speaking reports and counters show
// what arrived. Used by the program corvane_call_scenario and by ctest.
namespace corvane::e2e {

struct CallScenarioOptions {
  int seconds = 6;  // of A's microphone, 3 to 60
  double lossPercent = 0.0;
  int jitterMs = 0;
  uint64_t seed = 1;
  bool ptt = false;     // A pushes to talk for each burst instead of voice activity
  bool video = false;   // A also sends its camera
  bool deafen = false;  // B deafens itself across one burst
  // With N > 0 instead of the call: A holds push to talk while the relay
  // replays N speakers to it, merges N video users with their sources as the
  // voice module does (N posted merges), then destroys them; prints A's
  // longest gap between sent packets and its receive drops.
  int mergeBurst = 0;
  // Instead of the call: B mutes A in a burst and unmutes it in the pause
  // after; B must play nothing until the next burst, then that burst.
  bool unmute = false;
  // A fault put in on purpose, for the checks to find: B plays A at volume
  // 0, or at volume 0 for half the second burst (the stream stays whole),
  // or the relay forwards none of A's primary video source.
  enum class Fault { kNone, kBVolumeZero, kBVolumeZeroHalf, kRelayDropsVideo };
  Fault fault = Fault::kNone;
};

struct CallScenarioResult {
  bool ok = false;
  // Not ok, yet no stream fault: only checks on timing failed, while the
  // machine fell behind by more than they allow. The run tells nothing.
  bool inconclusive = false;
  std::string why;  // the first failure, on one line
  Json::Value summary;
};

// Runs the scenario (with --jitter-ms a plain baseline leg first) and checks
// it; every wait is bounded.
CallScenarioResult RunCallScenario(const CallScenarioOptions& options);

std::string CallScenarioUsage();
// The arguments after the program name; false with a message naming the
// argument and what it allows.
bool ParseCallScenarioArguments(const std::vector<std::string>& args, CallScenarioOptions* options,
                                bool* help, std::string* error);

}  // namespace corvane::e2e
