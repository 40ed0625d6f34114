// The demo program end to end: the loopback servers and two launches of the
// host as child processes, the summary it prints, and how it ends when a
// port is taken or a flag is unknown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <jsoncpp/json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DemoRun {
  int exit = -1;
  std::string out;
  std::string err;
};

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The view holding `className` among its subviews, depth first.
const Json::Value* ParentOf(const Json::Value& view, const std::string& className) {
  for (const Json::Value& child : view["subviews"]) {
    if (child["class"].asString() == className) return &view;
    if (const Json::Value* found = ParentOf(child, className)) return found;
  }
  return nullptr;
}

// Siblings drawn after the call bar (the blur view) are drawn over it where
// they reach: each must clip to its bounds and keep out of the bar's frame.
void ExpectNothingDrawnOverTheCallBar(const Json::Value& dump) {
  const Json::Value* screen = ParentOf(dump, "CVNVisualEffectView");
  ASSERT_NE(screen, nullptr) << "no call bar in the view tree";
  const Json::Value& siblings = (*screen)["subviews"];
  Json::ArrayIndex bar = 0;
  while (siblings[bar]["class"].asString() != "CVNVisualEffectView") ++bar;
  const Json::Value& barFrame = siblings[bar]["frame"];
  for (Json::ArrayIndex i = bar + 1; i < siblings.size(); ++i) {
    const Json::Value& view = siblings[i];
    const Json::Value& frame = view["frame"];
    const std::string name = view["class"].asString();
    EXPECT_TRUE(view["layer"]["masksToBounds"].asBool()) << name << " may draw over the call bar";
    const bool apart = frame[1].asDouble() >= barFrame[1].asDouble() + barFrame[3].asDouble() ||
                       frame[1].asDouble() + frame[3].asDouble() <= barFrame[1].asDouble() ||
                       frame[0].asDouble() >= barFrame[0].asDouble() + barFrame[2].asDouble() ||
                       frame[0].asDouble() + frame[2].asDouble() <= barFrame[0].asDouble();
    EXPECT_TRUE(apart) << name << " overlaps the call bar";
  }
}

// The first view of `className`, depth first.
const Json::Value* Find(const Json::Value& view, const std::string& className) {
  if (view["class"].asString() == className) return &view;
  for (const Json::Value& child : view["subviews"]) {
    if (const Json::Value* found = Find(child, className)) return found;
  }
  return nullptr;
}

// The shown views with text under `view`: class, text, and the top and
// bottom of each in `view`'s coordinates.
struct Shown {
  std::string className, text;
  double top = 0, bottom = 0;
};
void CollectShown(const Json::Value& view, double top, std::vector<Shown>* out) {
  if (view["hidden"].asBool()) return;
  const Json::Value& frame = view["frame"];
  const double y = top + frame[1].asDouble();
  if (!view["text"].asString().empty() || view["class"].asString() == "CVNAvatarView") {
    out->push_back({view["class"].asString(), view["text"].asString(), y, y + frame[3].asDouble()});
  }
  for (const Json::Value& child : view["subviews"]) CollectShown(child, y, out);
}

// The conversation is what a person sees: message rows whose author and
// text lie inside the part of the list the window shows. The list is
// inverted (flipped, its cells flipped back), so a cell's point at height
// `y` sits at content offset cellTop + cellHeight - y.
void ExpectMessagesInView(const Json::Value& dump) {
  const Json::Value* chat = Find(dump, "CVNChat");
  ASSERT_NE(chat, nullptr) << "no chat in the view tree";
  const Json::Value* table = Find(*chat, "UITableView");
  ASSERT_NE(table, nullptr) << "no list in the chat";
  const Json::Value& bounds = (*table)["bounds"];
  const double from = bounds[1].asDouble(), to = from + bounds[3].asDouble();
  ASSERT_GT((*chat)["frame"][3].asDouble(), 0.0);
  int withText = 0, whole = 0;
  std::string seen;
  for (const Json::Value& cell : (*table)["subviews"]) {
    if (cell["class"].asString() != "CVNMessageTableViewCell") continue;
    const double top = cell["frame"][1].asDouble(), height = cell["frame"][3].asDouble();
    std::vector<Shown> shown;
    CollectShown(cell, -top, &shown);
    // The row's own avatar, author and text come first (an embed's follow).
    auto inView = [&](const char* className) {
      auto s = std::find_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.className == className; });
      return s != shown.end() && top + height - s->bottom >= from - 0.5 && top + height - s->top <= to + 0.5;
    };
    const bool text = inView("RichLabel"), author = inView("CVNLabel"), avatar = inView("CVNAvatarView");
    if (text) seen += "\n  " + std::find_if(shown.begin(), shown.end(), [](const Shown& s) {
                                 return s.className == "RichLabel";
                               })->text;
    withText += text;
    whole += text && author && avatar;
  }
  EXPECT_GE(withText, 3) << "message texts in view:" << seen;
  EXPECT_GE(whole, 2) << "messages in view with author and avatar:" << seen;
}

class DemoTest : public ::testing::Test {
 protected:
  // A folder of its own: another checkout's suite may run the same test
  // at the same time.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvane-demo-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    if (!root_.empty())
      fs::remove_all(root_);
  }

  // Runs the demo; a run past its bound is killed by its pid and fails.
  DemoRun Run(std::vector<std::string> extra) {
    std::vector<std::string> args = {CORVANE_DEMO_PROGRAM};
    args.insert(args.end(), extra.begin(), extra.end());
    DemoRun run;
    run.exit = corvane::testing::WaitForChild(
        corvane::testing::SpawnChild(args, root_ / "out.txt", root_ / "err.txt", "/dev/null"), 180s,
        "the demo");
    run.out = Read(root_ / "out.txt");
    run.err = Read(root_ / "err.txt");
    return run;
  }

  fs::path root_;
};

TEST_F(DemoTest, PrintsEachStepAndTheSummary) {
  const fs::path out = root_ / "out";
  DemoRun run = Run({"--out", out.string()});
  ASSERT_EQ(run.exit, 0) << run.out << run.err;
  const std::string& o = run.out;
  EXPECT_TRUE(o.ends_with("\ndemo: OK\n")) << o;
  for (const char* step : {"1/7 keys", "2/7 voice server", "3/7 update server", "4/7 first launch",
                           "5/7 chat drawn", "6/7 second launch", "7/7 servers stopped"}) {
    EXPECT_NE(o.find(std::string("demo: ") + step), std::string::npos) << step << "\n" << o;
  }
  const std::vector<std::pair<const char*, const char*>> fields = {
      {"call", "\n  call: connected in [0-9]+ ms, xsalsa20_poly1305_lite, [1-9][0-9]* packets sent, "
               "[1-9][0-9]* received, 0 decryption failures, [1-9][0-9]* speaking events, round trip "
               "(<1|[1-9][0-9]*) ms, video remote and local\n"},
      {"update", "\n  update: applied 1 file, etag \"[^\"]+\", then the cached bundle started "
                 "\\(data/caches/main.jsbundle[^ ]* in the work folder, removed at exit\\)\n"},
      {"chat", "\n  chat: 61 rows shown, [^ ]*chat.png \\(view tree [^ ]*chat.json\\); user search: \"a\" "
               "found [A-Z][a-z]+.*; gateway: 3 messages inflated\n"},
      {"modules", "\n  modules called: [0-9]+ in all, the chat's, the call's and the update's besides the "
                  "service modules \\(.*CVNChatManager.*UserSearchWorkerManager.*VoiceEngine.*"
                  "CVNVideoRendererManager.*\\)\n"},
      {"exceptions", "\n  script exceptions: 0\n"},
      {"second launch", "\ndemo: 6/7 second launch: the cached bundle started \\(Corvane started "
                        "\\(update 2\\)\\), update check: not modified; it was data/caches/main.jsbundle[^ ]* "
                        "in the work folder, removed at exit\n"},
  };
  for (const auto& [name, pattern] : fields) {
    EXPECT_TRUE(std::regex_search(o, std::regex(pattern))) << name << "\n" << o;
  }

  // The picture and the tree beside it; the work folder with the keys is gone.
  const std::string png = Read(out / "chat.png");
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << png.size();
  Json::Value dump;
  EXPECT_TRUE(Json::Reader().parse(Read(out / "chat.json"), dump)) << "the view tree is no JSON";
  ExpectNothingDrawnOverTheCallBar(dump);
  ExpectMessagesInView(dump);
  // An upload's name and progress stand apart: the bundle separates them.
  std::vector<Shown> shown;
  CollectShown(dump, 0, &shown);
  EXPECT_NE(std::find_if(shown.begin(), shown.end(),
                         [](const Shown& s) { return s.text == " \u00b7 10 KB of 40 KB"; }),
            shown.end());
  std::smatch work;
  ASSERT_TRUE(std::regex_search(o, work, std::regex("in the work folder (/[^ ]+), removed at exit")));
  EXPECT_FALSE(fs::exists(work[1].str()));
}

// Ctrl-C while the host runs, as it starts and once the chat has content:
// the demo says so, exits 130, leaves no work folder behind and the last
// good picture and tree as they were (the host draws on any exit).
TEST_F(DemoTest, InterruptIsNoFailure) {
  const fs::path out = root_ / "out";
  fs::create_directories(out);
  const std::string lastPng = "the last good picture", lastDump = "{\"last\": \"good\"}";
  for (const char* moment : {"demo: 4/7 first launch", "demo:     gateway: "}) {
    Write(out / "chat.png", lastPng);
    Write(out / "chat.json", lastDump);
    const pid_t pid = corvane::testing::SpawnChild({CORVANE_DEMO_PROGRAM, "--out", out.string()},
                                                   root_ / "out.txt", root_ / "err.txt", "/dev/null");
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (Read(root_ / "out.txt").find(moment) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (pid > 0) kill(pid, SIGINT);
    const int exit = corvane::testing::WaitForChild(pid, 60s, "the demo");
    const std::string o = Read(root_ / "out.txt");
    EXPECT_NE(o.find(moment), std::string::npos) << o;
    EXPECT_EQ(exit, 130) << moment << "\n" << o;
    EXPECT_TRUE(o.ends_with("\ndemo: interrupted\n")) << o;
    EXPECT_EQ(o.find("FAILED"), std::string::npos) << o;
    // Compared whole, never printed: a PNG's bytes would drown the report.
    EXPECT_TRUE(Read(out / "chat.png") == lastPng) << "the last good picture changed: " << moment;
    EXPECT_TRUE(Read(out / "chat.json") == lastDump) << "the last good tree changed: " << moment;
    EXPECT_FALSE(fs::exists(out / "chat.new.png")) << moment;
    EXPECT_FALSE(fs::exists(out / "chat.new.json")) << moment;
    std::smatch work;
    ASSERT_TRUE(std::regex_search(o, work, std::regex("in the work folder (/[^ ]+), removed at exit")));
    EXPECT_FALSE(fs::exists(work[1].str()));
  }
}

// A bound socket makes the server's port unusable; an unknown flag stops
// the demo before it starts anything.
TEST_F(DemoTest, TakenPortsAndUnknownFlags) {
  auto bound = [](int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    if (type == SOCK_STREAM) listen(fd, 1);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return std::make_pair(fd, std::to_string(ntohs(address.sin_port)));
  };
  auto [udp, udpPort] = bound(SOCK_DGRAM);
  auto [tcp, tcpPort] = bound(SOCK_STREAM);
  const std::string out = (root_ / "out").string();
  struct Case {
    std::vector<std::string> args;
    int exit;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{"--out", out, "--voice-port", udpPort}, 1, "\ndemo: FAILED: voice server: "},
      {{"--out", out, "--voice-port", udpPort}, 1, "Address already in use); choose another --voice-port"},
      {{"--out", out, "--update-port", tcpPort}, 1, "\ndemo: FAILED: update server: "},
      {{"--out", out, "--update-port", tcpPort}, 1,
       "Address already in use); choose another --update-port (0: a free one)"},
      {{"--bogus"}, 2, "usage: corvane_demo"},
      {{"--voice-port", "70000"}, 2, "--voice-port takes a whole number from 0 to 65535, not 70000"},
  };
  for (const Case& c : cases) {
    DemoRun run = Run(c.args);
    EXPECT_EQ(run.exit, c.exit) << c.expected << "\n" << run.out << run.err;
    EXPECT_NE(("\n" + run.out + run.err).find(c.expected), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("demo: OK"), std::string::npos);
  }
  close(udp);
  close(tcp);
}

}  // namespace
