// The scenario runner's command line: the text metric it picks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/chat_scenario/lib/chat_scenario.h"

namespace corvane::tools {
namespace {

// Without --metric the metric is pango, and "fixed" selects fixed. An unknown value or a missing
// value fails, and the error names the flag.
TEST(ChatScenarioArgumentsTest, MetricIsPangoUnlessFixedIsAsked) {
  struct Case {
    std::vector<std::string> extra;
    bool parses;
    // The metric is left as {} and is not checked where parsing fails.
    ChatScenarioMetric metric;
  } cases[] = {
      {{}, true, ChatScenarioMetric::kPango},
      {{"--metric", "fixed"}, true, ChatScenarioMetric::kFixed},
      {{"--metric", "pango"}, true, ChatScenarioMetric::kPango},
      {{"--metric", "exact"}, false, {}},
      {{"--metric"}, false, {}},
  };
  for (const Case& c : cases) {
    // The required flags come first and the case's extras last, so a bare "--metric" is the final
    // argument and has no value.
    std::vector<std::string> args = {"--scenario", "s.json", "--out", "out"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ChatScenarioOptions options;
    bool help = false;
    std::string error;
    // Each case is traced by its last extra argument, such as "exact", or by "none".
    SCOPED_TRACE(c.extra.empty() ? "none" : c.extra.back());
    ASSERT_EQ(ParseChatScenarioArguments(args, &options, &help, &error), c.parses) << error;
    if (c.parses) {
      EXPECT_EQ(options.metric, c.metric);
    } else {
      EXPECT_NE(error.find("--metric"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace corvane::tools
