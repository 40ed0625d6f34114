#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

// Runs the chat screen end to end: the scenario bundle in JavaScriptCore
// under a RootView, the chat view managers through the script view host, a
// 390 x 844 window, remote images from a loopback server, and a fake clock
// on main. A scenario file lists steps (script, user input, renders, dumps
// and expectations); each step prints one line. Used by the program
// corvane_chat_scenario and by the tests; the demo reuses it.
namespace corvane::tools {

enum class ChatScenarioMetric { kFixed, kPango };

struct ChatScenarioOptions {
  std::string scenarioPath;
  std::string outDir;
  // Pango: the text as it really draws. Fixed: deterministic layout for
  // tests, but its PNGs show glyphs at made-up advances (layout only).
  ChatScenarioMetric metric = ChatScenarioMetric::kPango;
  // The bundle; empty: "chat_scenario.js" beside the scenario file.
  std::string bundlePath;
};

// Exit codes of the program.
inline constexpr int kChatScenarioPassed = 0;
inline constexpr int kChatScenarioFailed = 1;
inline constexpr int kChatScenarioMalformed = 2;

struct ChatScenarioOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// One step as read from the file.
struct ChatScenarioStep {
  std::string kind;
  foundation::Value args;  // the whole step object
  // "step N (kind)", for messages.
  std::string name;
};

struct ChatScenarioFile {
  std::vector<ChatScenarioStep> steps;
  foundation::Value props;
  std::string fixturesDir;
  std::string imagesDir;
  std::string bundlePath;
};

// Reads and checks a scenario file: JSON, every step known with the
// arguments it needs, every fixture it names present. False with a message
// naming the step; `unreadable` (when given) tells a file that could not be
// read at all from a malformed one.
bool ReadChatScenario(const std::string& path, ChatScenarioFile* file, std::string* error,
                      bool* unreadable = nullptr);

// The whole run on the main thread; one of the exit codes above.
int RunChatScenario(const ChatScenarioOptions& options, const ChatScenarioOutput& output);

std::string ChatScenarioUsage();
bool ParseChatScenarioArguments(const std::vector<std::string>& args, ChatScenarioOptions* options,
                                bool* help, std::string* error);

// Whether `actual` holds everything `expected` says: dictionaries by key
// (extra keys allowed), arrays element by element with equal lengths,
// numbers within 0.01, everything else equal.
bool ValueContains(const foundation::Value& actual, const foundation::Value& expected);

}  // namespace corvane::tools
