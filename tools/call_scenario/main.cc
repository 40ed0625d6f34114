// corvane_call_scenario: two clients through the loopback relay, end to end.
// Prints a JSON summary, then "RESULT ok" (exit 0), "RESULT fail: <why>"
// (exit 1) or "RESULT inconclusive: <why>" (exit 3) when the machine fell
// behind the checks on timing; 2 for bad arguments.
#include <jsoncpp/json/writer.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtc_base/logging.h"
#include "tests/e2e/call_scenario.h"

namespace {
// A run only a loaded machine failed: ctest runs it again.
constexpr int kInconclusive = 3;
}  // namespace

int main(int argc, char** argv) {
  corvane::e2e::CallScenarioOptions options;
  bool help = false;
  std::string error;
  if (!corvane::e2e::ParseCallScenarioArguments(std::vector<std::string>(argv + 1, argv + argc), &options,
                                                &help, &error)) {
    std::fprintf(stderr, "corvane_call_scenario: %s\n%s", error.c_str(),
                 corvane::e2e::CallScenarioUsage().c_str());
    return 2;
  }
  if (help) {
    std::fputs(corvane::e2e::CallScenarioUsage().c_str(), stdout);
    return 0;
  }
  rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
  const corvane::e2e::CallScenarioResult result = corvane::e2e::RunCallScenario(options);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  std::printf("%s\n", Json::writeString(writer, result.summary).c_str());
  if (result.ok) {
    std::printf("RESULT ok\n");
    return 0;
  }
  if (result.inconclusive) {
    std::printf("RESULT inconclusive: %s\n", result.why.c_str());
    return kInconclusive;
  }
  std::printf("RESULT fail: %s\n", result.why.c_str());
  return 1;
}
