// corvane_chat_scenario: the chat screen driven by a scenario file (script
// calls, touches, keys and keyboard frames), checked by its events, dumps and
// counters, with PNG renders. One line per step, then the verdict; exit 0
// when every expectation held, 1 when one failed, 2 for a malformed
// scenario or bad arguments.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/chat_scenario/lib/chat_scenario.h"
#include "tools/program_support.h"

int main(int argc, char** argv) {
  corvane::tools::ChatScenarioOptions options;
  bool help = false;
  std::string error;
  if (!corvane::tools::ParseChatScenarioArguments(std::vector<std::string>(argv + 1, argv + argc), &options,
                                                  &help, &error)) {
    std::fprintf(stderr, "corvane_chat_scenario: %s\n%s", error.c_str(),
                 corvane::tools::ChatScenarioUsage().c_str());
    return corvane::tools::kChatScenarioMalformed;
  }
  if (help) {
    std::fputs(corvane::tools::ChatScenarioUsage().c_str(), stdout);
    return 0;
  }
  return corvane::tools::RunChatScenario(
      options, {.out = [](std::string_view line) { corvane::tools::PrintLine(stdout, line); },
                .err = [](std::string_view line) { corvane::tools::PrintLine(stderr, line); }});
}
