// corvane_voice_script: a JavaScript file drives a voice call through the
// "VoiceEngine" module against the loopback relay. Prints the script's
// transcript as it comes, then "key-leak-check: ..." and "RESULT ok" or
// "RESULT fail: <why>" (exit 0 or 1; 2 for bad arguments).
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "rtc_base/logging.h"
#include "tools/program_support.h"
#include "tools/voice_script/lib/voice_script.h"

int main(int argc, char** argv) {
  corvane::tools::KeepSecretsOutOfCoreDumps();  // the media keys
  corvane::tools::VoiceScriptOptions options;
  bool help = false;
  std::string error;
  if (!corvane::tools::ParseVoiceScriptArguments(std::vector<std::string>(argv + 1, argv + argc),
                                                 &options, &help, &error)) {
    std::fprintf(stderr, "corvane_voice_script: %s\n%s", error.c_str(),
                 corvane::tools::VoiceScriptUsage().c_str());
    return 2;
  }
  if (help) {
    std::fputs(corvane::tools::VoiceScriptUsage().c_str(), stdout);
    return 0;
  }
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  const corvane::tools::VoiceScriptResult result = corvane::tools::RunVoiceScript(
      options, {.out = [](std::string_view line) { corvane::tools::PrintLine(stdout, line); },
                .err = [](std::string_view line) { corvane::tools::PrintLine(stderr, line); }});
  return result.ok ? 0 : 1;
}
