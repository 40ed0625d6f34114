#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/key_leak/key_leak_scanner.h"

namespace bridge {
class Bridge;
}

// Runs a JavaScript file in JavaScriptCore against the "VoiceEngine" module
// and the loopback relay: the road a voice call takes from the script down to
// the network, with nothing in between replaced. Used by the program
// corvane_voice_script and by the tests.
namespace corvane::tools {

// The two users of the call, one per relay peer.
inline constexpr uint32_t kVoiceScriptSsrcs[] = {1111, 2222};
// The relay outlives the script's deadline by this much; together they stay
// within the voice server's longest lifetime (checked where both are known).
inline constexpr int kVoiceScriptRelayGraceSeconds = 60;
inline constexpr int kMaxVoiceScriptSeconds = 540;

struct VoiceScriptOptions {
  std::string scriptPath;
  // The relay answers nothing (no IP discovery, no pings).
  bool relaySilent = false;
  // Handed to the script as __scenario.video.
  bool video = false;
  // The script must print its RESULT line within this time (1 to
  // kMaxVoiceScriptSeconds).
  int seconds = 20;
  // Bridge modules to make besides "VoiceEngine".
  std::vector<std::string> extraModules;
  // Runs on the main thread once the bridge has started, before the script.
  std::function<void(const std::shared_ptr<bridge::Bridge>&)> onBridgeStarted;
};

struct VoiceScriptResult {
  bool ok = false;
  // Every failed check, in the order checked; `ok` only when empty.
  std::vector<std::string> failures;
  // The script's console lines up to and with its RESULT line.
  std::vector<std::string> transcript;
};

// Where the run's lines go: `out` gets the transcript as it comes, the
// script's exceptions and the verdict lines; `err` gets every other log line.
// Either may be called from any thread (never two at once).
struct VoiceScriptOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// The whole run, on the main thread: relay, bridge and script runtime, the
// script until its RESULT line or the deadline, invalidation, then the checks
// (no script exception, the script's own result, the audio session
// inactive, the relay's counters, no key in anything printed or logged).
// Prints "key-leak-check: ..." and "RESULT ok" or "RESULT fail: <why>" last.
VoiceScriptResult RunVoiceScript(const VoiceScriptOptions& options, const VoiceScriptOutput& output);

std::string VoiceScriptUsage();
// The arguments after the program name; false with a message naming the
// argument and what it allows.
bool ParseVoiceScriptArguments(const std::vector<std::string>& args, VoiceScriptOptions* options,
                               bool* help, std::string* error);

}  // namespace corvane::tools
