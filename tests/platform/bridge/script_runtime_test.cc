#include "platform/bridge/script_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "platform/bridge/framework_modules.h"
#include "platform/bridge/root_view.h"
#include "platform/foundation/file_manager.h"
#include "platform/bridge/ui_manager.h"
#include "tests/support/platform_log_capture.h"
#include "tests/platform/bridge/test_modules.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using namespace bridge::testing;
namespace fs = std::filesystem;

constexpr foundation::Duration kRuntimeLimit = 10s;

const char kBundle[] = R"JS(
var ticks = new NativeEventEmitter('Ticks');
var subscription = ticks.addListener('tick', function (body) {
  NativeModules.Recorder.record({event: body.n});
  subscription.remove();
});
AppRegistry.registerComponent('TestApp', function () {
  return function (props, rootTag) {
    var R = NativeModules.Recorder;
    R.record({props: props, rootTag: rootTag, answer: NativeModules.Echo.answer});
    NativeModules.Echo.echo({x: [1, 'two']}, function (v) { R.record({callback: v}); });
    NativeModules.Echo.resolve('yes').then(function (v) { R.record({resolved: v}); });
    NativeModules.Echo.reject('nope').catch(function (e) {
      R.record({rejected: e.code + ':' + e.message});
    });
    NativeModules.Ticks.burst(1, function () {});
    UIManager.createView(2, 'View', rootTag, {});
    UIManager.setChildren(rootTag, [2]);
    throw new Error('boom after drawing');
  };
});
)JS";

class ScriptRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_TRUE(foundation::WriteFileAtomically(root_ / "main.jsbundle", kBundle,
                                                fs::perms::owner_read | fs::perms::owner_write));
    Recorder::Clear();
  }
  void TearDown() override {
    if (runtime_) runtime_->invalidate();
    if (bridge_) {
      bridge_->invalidate();
      EXPECT_TRUE(bridge_->waitUntilInvalidated(kRuntimeLimit));
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A bridge with `modules` and a runtime over it, without a root view.
  void StartRuntime(std::vector<std::string> modules, ScriptRuntimeOptions options = {}) {
    bridge_ = Bridge::Create({"", Value(), std::move(modules)});
    bridge_->start();
    runtime_ = ScriptRuntime::Start(bridge_, std::move(options));
  }
  static bool WaitUntil(const std::function<bool()>& done) {
    return foundation::RunLoop::Main()->runUntil(done, kRuntimeLimit);
  }
  // Runs the main loop until the recorder holds an entry matching `match`.
  bool WaitFor(const std::function<bool(const Value&)>& match) {
    return foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const Value& v : Recorder::Entries()) {
            if (match(v)) return true;
          }
          return false;
        },
        kRuntimeLimit);
  }
  RootView::Options Options(const char* bundle, Value props, Value launchOptions,
                           std::vector<std::string> modules) {
    RootView::Options o;
    o.bundleURL = "file://" + (root_ / bundle).string();
    o.moduleName = "TestApp";
    o.initialProperties = std::move(props);
    o.launchOptions = std::move(launchOptions);
    o.modules = std::move(modules);
    return o;
  }
  static std::function<bool(const Value&)> Has(const char* key) {
    return [key](const Value& v) { return v.isDictionary() && v.dictionary()->contains(key); };
  }
  static std::vector<std::string> Messages(const std::vector<ScriptException>& exceptions) {
    std::vector<std::string> out;
    for (const ScriptException& e : exceptions) out.push_back(e.message);
    return out;
  }

  corvane::testing::PlatformLogCapture log_;
  fs::path root_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptRuntime> runtime_;
};

TEST_F(ScriptRuntimeTest, BundleTalksToModulesAndSurvivesAnException) {
  RootView view(Options("main.jsbundle", foundation::MakeDictionary({{"greeting", "hi"}}),
                        foundation::MakeDictionary({{"launched", true}}),
                        {"Echo", "Ticks", "Recorder"}));
  std::vector<bool> loading;
  view.setLoadingViewObserver([&](bool visible) { loading.push_back(visible); });
  EXPECT_TRUE(view.loadingViewVisible());

  ASSERT_TRUE(WaitFor(Has("props")));
  ASSERT_TRUE(WaitFor(Has("callback")));
  ASSERT_TRUE(WaitFor(Has("resolved")));
  ASSERT_TRUE(WaitFor(Has("rejected")));
  ASSERT_TRUE(WaitFor(Has("event")));
  for (const Value& v : Recorder::Entries()) {
    if (v.dictionary()->contains("props")) {
      EXPECT_EQ(v["props"]["greeting"].toString(), "hi");
      EXPECT_EQ(v["rootTag"].toInt64(), RootView::kRootTag);
      EXPECT_EQ(v["answer"].toInt64(), 42);
    }
    if (v.dictionary()->contains("callback")) {
      EXPECT_EQ(v["callback"], *Value::ParseJson(R"({"x": [1, "two"]})"));
    }
    if (v.dictionary()->contains("resolved")) {
      EXPECT_EQ(v["resolved"].toString(), "yes");
    }
    if (v.dictionary()->contains("rejected")) {
      EXPECT_EQ(v["rejected"].toString(), "E_TEST:nope");
    }
    if (v.dictionary()->contains("event")) {
      EXPECT_EQ(v["event"].toInt64(), 0);
    }
  }
  EXPECT_EQ(view.bridge()->launchOptions()["launched"].toBool(), true);

  // The first content hid the loading view.
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return !view.loadingViewVisible(); },
                                                    kRuntimeLimit));
  EXPECT_EQ(loading, (std::vector<bool>{true, false}));

  // The exception was reported with its stack, and the runtime lives on.
  std::vector<ScriptException> exceptions = view.runtime()->exceptions();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].message, "boom after drawing");
  EXPECT_NE(exceptions[0].stack.find("main.jsbundle"), std::string::npos);
  view.runtime()->evaluate("NativeModules.Recorder.record({alive: true}); nope.nope;", "later.js");
  ASSERT_TRUE(WaitFor(Has("alive")));
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return view.runtime()->exceptions().size() == 2; }, kRuntimeLimit));
}

TEST_F(ScriptRuntimeTest, ReloadStartsAgainAndInvalidationReachesEveryModule) {
  RootView view(Options("main.jsbundle", Value(), Value(), {"Echo", "Ticks", "Recorder"}));
  ASSERT_TRUE(WaitFor(Has("props")));
  auto firstBridge = view.bridge();
  auto firstEcho = firstBridge->moduleAs<EchoModule>("Echo");
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return !view.loadingViewVisible(); },
                                                    kRuntimeLimit));

  Recorder::Clear();
  view.runtime()->evaluate("NativeModules.Recorder.reload();", "reload.js");
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return view.bridge() != firstBridge; }, kRuntimeLimit));
  EXPECT_FALSE(firstBridge->isValid());
  EXPECT_TRUE(firstBridge->waitUntilInvalidated(kRuntimeLimit));
  EXPECT_EQ(firstEcho->invalidated, 1);
  ASSERT_TRUE(WaitFor(Has("props")));  // the component ran again

  auto secondBridge = view.bridge();
  auto secondEcho = secondBridge->moduleAs<EchoModule>("Echo");
  ASSERT_NE(secondEcho, nullptr);
  EXPECT_EQ(secondEcho->constantsGathered, 1);  // gathered again
  view.invalidate();
  EXPECT_EQ(view.bridge(), nullptr);
  EXPECT_TRUE(secondBridge->waitUntilInvalidated(kRuntimeLimit));
  EXPECT_EQ(secondEcho->invalidated, 1);
  EXPECT_EQ(firstEcho->invalidated, 1);
}

TEST_F(ScriptRuntimeTest, MissingBundleAndMalformedCallsAreSurvived) {
  RootView view(Options("missing.jsbundle", Value(), Value(), {"Recorder"}));
  // Calls the script cannot be trusted to get right.
  view.runtime()->evaluate(
      "__corvaneNative.call('Recorder', 'record', 'not json');"
      "__corvaneNative.call(1, 2);"
      "__corvaneNative.call('Nope', 'nothing', '[]');"
      "NativeModules.Recorder.record('\\ud800 lone surrogate');"
      "NativeModules.Recorder.record({done: true});",
      "bad.js");
  ASSERT_TRUE(WaitFor(Has("done")));
  EXPECT_TRUE(view.loadingViewVisible());  // nothing was drawn
}

TEST_F(ScriptRuntimeTest, TimersRunFromTheFrameDriver) {
  RootView view(Options("missing.jsbundle", Value(), Value(), {"Recorder"}));
  view.runtime()->evaluate(R"JS(
    var R = NativeModules.Recorder;
    var order = [];
    var cleared = setTimeout(function () { order.push('cleared'); }, 5);
    clearTimeout(cleared);
    setTimeout(function (a, b) { order.push('late:' + a + b); }, 40, 'x', 'y');
    setTimeout(function () { order.push('early'); }, 10);
    var ticks = 0;
    var interval = setInterval(function () {
      ticks++;
      if (ticks === 3) {
        clearInterval(interval);
        setTimeout(function () { R.record({ticks: ticks}); }, 30);
      }
    }, 1);
    setTimeout(function () { throw new Error('timer threw'); }, 20);
    setTimeout(function () { R.record({order: order}); }, 80);
  )JS", "timers.js");
  ASSERT_TRUE(WaitFor(Has("order")));
  ASSERT_TRUE(WaitFor(Has("ticks")));
  for (const Value& v : Recorder::Entries()) {
    if (v.dictionary()->contains("order")) {
      EXPECT_EQ(v["order"], foundation::MakeArray({"early", "late:xy"}));
    }
    if (v.dictionary()->contains("ticks")) {
      EXPECT_EQ(v["ticks"].toInt64(), 3);  // cleared after the third
    }
  }
  // A throwing timer was reported; the ones after it still ran.
  bool reported = false;
  for (const auto& e : view.runtime()->exceptions()) reported = reported || e.message == "timer threw";
  EXPECT_TRUE(reported);
}

// A task on the script thread may hold the last reference when the owner lets
// go: the runtime must still end its thread before its members go.
TEST_F(ScriptRuntimeTest, LastReferenceReleasedOnTheScriptThread) {
  auto bridge = Bridge::Create({});
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> membersGone = token;
  ScriptRuntimeOptions options;
  options.onException = [token](const ScriptException&) {};
  auto runtime = ScriptRuntime::Start(bridge, std::move(options));
  token.reset();
  std::promise<void> ownerLetGo;
  std::shared_future<void> letGo = ownerLetGo.get_future().share();
  runtime->perform([keep = runtime, letGo] { letGo.wait_for(kRuntimeLimit); });
  runtime.reset();
  ownerLetGo.set_value();
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return membersGone.expired(); },
                                                    kRuntimeLimit));
}

// Runs this test binary again with one test selected, `env` added and the
// variables named in `unset` taken out; the exit status, or -1 when it did
// not end within `limit`.
int RunSelf(const std::string& test, const std::vector<std::string>& env,
            std::chrono::seconds limit, const std::vector<std::string>& unset = {}) {
  std::vector<std::string> envStrings(env);
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool keep = true;
    for (const std::string& name : unset) keep = keep && entry.substr(0, name.size() + 1) != name + "=";
    if (keep) envStrings.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + test;
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Values made for a call into the script live outside the stack until the
// call; a collection in between must not free them. Collecting every 50
// slow-path allocations has to be set before JavaScriptCore starts, so each
// run is a process of its own.
TEST_F(ScriptRuntimeTest, ValuesSurviveForcedCollection) {
  constexpr char kChild[] = "CORVANE_GC_STRESS_CHILD";
  if (!getenv(kChild)) {
    // Three runs, each within a third of the test's time.
    for (int run = 0; run < 3; ++run) {
      ASSERT_EQ(RunSelf("ScriptRuntimeTest.ValuesSurviveForcedCollection",
                        {std::string(kChild) + "=1", "JSC_slowPathAllocsBetweenGCs=50"}, 35s),
                0)
          << "run " << run;
    }
    return;
  }
  StartRuntime({"Ticks", "Recorder"});
  runtime_->evaluate(R"JS(
    var count = 0, bad = 0;
    new NativeEventEmitter('Ticks').addListener('tick', function (body) {
      if (!body || body.n !== count || body.text !== 'tick ' + count || body.items.length !== 100) {
        bad++;
      }
      count++;
    });
    // Answered after the last event.
    NativeModules.Ticks.burstWithItems(3000, 100, function () {
      NativeModules.Recorder.record({count: count, bad: bad});
    });
  )JS", "stress.js");
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [] { return !Recorder::Entries().empty(); }, 30s));
  Value result = Recorder::Entries()[0];
  EXPECT_EQ(result["count"].toInt64(), 3000);
  EXPECT_EQ(result["bad"].toInt64(), 0);
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

// Each entry into the script (evaluation, timer, promise reaction) is
// stopped at the time limit; the script cannot catch the stop, and the
// context stays usable.
TEST_F(ScriptRuntimeTest, StuckScriptsStopAtTheTimeLimit) {
  ScriptRuntimeOptions options;
  options.executionTimeLimit = 200ms;
  StartRuntime({"Recorder"}, std::move(options));
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"loop", "for (;;) {}"},
      {"caught", "try { for (;;) {} } catch (e) {} NativeModules.Recorder.record({caught: 1});"},
      {"caught in a loop", "for (;;) { try { for (;;) {} } catch (e) {} }"},
      {"timer", "setTimeout(function () { for (;;) {} }, 1);"},
      {"reaction", "Promise.resolve().then(function () { for (;;) {} });"},
      {"two reactions", "Promise.resolve().then(function () { for (;;) {} });"
                        "Promise.resolve().then(function () { NativeModules.Recorder.record({second: 1}); });"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    runtime_->evaluate(cases[i].source, "stuck.js");
    ASSERT_TRUE(WaitUntil([&] { return runtime_->exceptionCount() == i + 1; }));
    EXPECT_EQ(runtime_->exceptions().back().message, "script stopped after 200 ms");
    runtime_->evaluate("NativeModules.Recorder.record({after: " + std::to_string(i) + "});",
                       "next.js");
    ASSERT_TRUE(WaitFor([&](const Value& v) { return v["after"].toInt64() == int64_t(i); }));
  }
  for (const Value& v : Recorder::Entries()) EXPECT_FALSE(v.dictionary()->contains("caught"));
  EXPECT_EQ(runtime_->exceptionCount(), std::size(cases));
}

// Reload and invalidation join the script thread: a stuck script cannot hold
// the main thread longer than the limit.
TEST_F(ScriptRuntimeTest, ReloadReturnsWhileTheScriptIsStuck) {
  RootView::Options o = Options("missing.jsbundle", Value(), Value(), {"Recorder"});
  o.runtime.executionTimeLimit = 200ms;
  RootView view(std::move(o));
  view.runtime()->evaluate("NativeModules.Recorder.record({stuck: 1}); for (;;) {}", "stuck.js");
  ASSERT_TRUE(WaitFor(Has("stuck")));
  view.reload();
  view.runtime()->evaluate("NativeModules.Recorder.record({reloaded: 1});", "next.js");
  ASSERT_TRUE(WaitFor(Has("reloaded")));
}

// An error thrown in a reaction and a rejection nobody handles, also of a
// native promise, are reported; handled ones are not.
TEST_F(ScriptRuntimeTest, UnhandledRejectionsAreReported) {
  StartRuntime({"Echo", "Recorder"});
  runtime_->evaluate(R"JS(
    Promise.resolve().then(function () { throw new Error('thrown in then'); });
    Promise.reject(new Error('never handled'));
    Promise.reject(new Error('handled')).catch(function () {});
    NativeModules.Echo.reject('native').then(function () {}, function () {});
    NativeModules.Echo.reject('native unhandled');
  )JS", "rejections.js");
  ASSERT_TRUE(WaitUntil([&] { return runtime_->exceptionCount() >= 3; }));
  // Both native promises have settled once the recorder hears from a later call.
  runtime_->evaluate("NativeModules.Echo.resolve(1).then(function () {"
                     "  NativeModules.Recorder.record({done: 1}); });", "later.js");
  ASSERT_TRUE(WaitFor(Has("done")));
  std::vector<ScriptException> exceptions = runtime_->exceptions();
  EXPECT_EQ(Messages(exceptions), (std::vector<std::string>{
                                      "Unhandled promise rejection: never handled",
                                      "Unhandled promise rejection: thrown in then",
                                      "Unhandled promise rejection: native unhandled"}));
  EXPECT_NE(exceptions[1].stack.find("rejections.js"), std::string::npos);
}

// The runtime keeps the latest exceptions and counts them all; the log
// holds the first ten, then one line a thousand.
TEST_F(ScriptRuntimeTest, ExceptionListIsBounded) {
  corvane::testing::PlatformLogCapture log;
  StartRuntime({"Recorder"});
  runtime_->evaluate(
      "for (var i = 0; i < 150; i++) setTimeout(function (n) { throw new Error('e' + n); }, 0, i);",
      "throwing.js");
  ASSERT_TRUE(WaitUntil([&] { return runtime_->exceptionCount() == 150; }));
  std::vector<ScriptException> exceptions = runtime_->exceptions();
  ASSERT_EQ(exceptions.size(), ScriptRuntime::kKeptExceptions);
  EXPECT_EQ(exceptions.front().message, "e50");
  EXPECT_EQ(exceptions.back().message, "e149");
  EXPECT_EQ(log.Count("script exception: "), 10u);
}

// Every listener of an event hears it, whichever of them throws; each throw
// is reported.
TEST_F(ScriptRuntimeTest, AThrowingListenerStopsNoOther) {
  StartRuntime({"Ticks", "Recorder"});
  runtime_->evaluate(R"JS(
    var ticks = new NativeEventEmitter('Ticks'), heard = [];
    [0, 1, 2].forEach(function (i) {
      ticks.addListener('tick', function (body) {
        heard.push(i);
        if (i < 2) throw new Error('listener ' + i);
      });
    });
    NativeModules.Ticks.burst(1, function () {
      NativeModules.Recorder.record({heard: heard.join(',')});
    });
  )JS", "listeners.js");
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [] { return !Recorder::Entries().empty(); }, kRuntimeLimit));
  EXPECT_EQ(Recorder::Entries()[0]["heard"].toString().value_or(""), "0,1,2");
  EXPECT_EQ(Messages(runtime_->exceptions()),
            (std::vector<std::string>{"listener 0", "listener 1"}));
}

// The script picks the level as a number: any number maps to a level.
TEST_F(ScriptRuntimeTest, ScriptLogLevels) {
  StartRuntime({"Recorder"});
  runtime_->evaluate(R"JS(
    var log = __corvaneNative.log;
    log(NaN, 'nan'); log(1e300, 'huge'); log(-1e300, 'tiny'); log(2.5, 'two and a half');
    log(Infinity, 'infinite'); log('3', 'text three'); log(1, 'one');
    NativeModules.Recorder.record({done: 1});
  )JS", "levels.js");
  ASSERT_TRUE(WaitFor(Has("done")));
  using foundation::LogLevel;
  const std::pair<const char*, LogLevel> expected[] = {
      {"nan", LogLevel::kInfo},      {"huge", LogLevel::kError},
      {"tiny", LogLevel::kInfo},     {"two and a half", LogLevel::kWarning},
      {"infinite", LogLevel::kError}, {"text three", LogLevel::kError},
      {"one", LogLevel::kInfo},
  };
  for (const auto& [text, level] : expected) {
    bool found = false;
    for (const auto& [l, line] : log_.Lines()) {
      if (line == std::string("script: ") + text) {
        found = true;
        EXPECT_EQ(l, level) << text;
      }
    }
    EXPECT_TRUE(found) << text;
  }
}

// An idle script thread sleeps until a task, a timer or the stop: it does
// not wake on a poll.
TEST_F(ScriptRuntimeTest, IdleScriptThreadSleeps) {
  StartRuntime({"Recorder"});
  std::promise<pid_t> tid;
  runtime_->perform([&] { tid.set_value(static_cast<pid_t>(syscall(SYS_gettid))); });
  auto future = tid.get_future();
  ASSERT_EQ(future.wait_for(kRuntimeLimit), std::future_status::ready);
  std::string status = "/proc/self/task/" + std::to_string(future.get()) + "/status";
  auto switches = [&] {
    std::optional<std::string> text = foundation::ReadFile(status, nullptr);
    size_t at = text ? text->find("voluntary_ctxt_switches:") : std::string::npos;
    return at == std::string::npos ? -1 : std::stol(text->substr(at + 24));
  };
  long before = switches();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(300ms);  // the window measured, not a wait for work
  EXPECT_LT(switches() - before, 20);  // a 2 ms poll wakes about 150 times
}

// The view host sees one batch's blocks in order, promise reactions of the
// entry included, then didFinishBatch; the next entry is the next batch.
TEST_F(ScriptRuntimeTest, UIBlocksRunInBatches) {
  class RecordingHost : public ViewHost {
   public:
    void createView(int64_t tag, const std::string& className, int64_t, const Value&) override {
      ops.push_back("create " + std::to_string(tag) + " " + className);
    }
    void updateView(int64_t tag, const std::string&, const Value& props) override {
      ops.push_back("update " + std::to_string(tag) + " " + props.toJsonText());
    }
    void setChildren(int64_t tag, const std::vector<int64_t>& children) override {
      ops.push_back("children " + std::to_string(tag) + " " + std::to_string(children.size()));
    }
    void manageChildren(int64_t tag, const Value&, const Value&, const Value&, const Value&,
                        const Value&) override {
      ops.push_back("manage " + std::to_string(tag));
    }
    void didFinishBatch() override {
      FOUNDATION_CHECK(foundation::IsMainThread());
      ops.push_back("end");
    }
    std::vector<std::string> ops;  // main thread
  };
  StartRuntime({"UIManager", "Recorder"});
  auto host = std::make_shared<RecordingHost>();
  bridge_->moduleAs<UIManagerModule>("UIManager")->setViewHost(host);
  runtime_->evaluate(R"JS(
    UIManager.createView(2, 'View', 1, {});
    UIManager.createView(3, 'Text', 1, {});
    Promise.resolve().then(function () { UIManager.updateView(3, 'Text', {text: 'hi'}); });
    UIManager.setChildren(1, [2, 3]);
    NativeModules.Recorder.record({nothingForTheUI: 1});
    setTimeout(function () {
      UIManager.manageChildren(1, [], [], [], [], [0]);
      UIManager.updateView(2, 'View', {opacity: 0.5});
    }, 1);
  )JS", "views.js");
  ASSERT_TRUE(WaitUntil([&] { return std::count(host->ops.begin(), host->ops.end(), "end") == 2; }));
  EXPECT_EQ(host->ops, (std::vector<std::string>{
                           "create 2 View", "create 3 Text", "children 1 2",
                           R"(update 3 {"text":"hi"})", "end", "manage 1",
                           R"(update 2 {"opacity":0.5})", "end"}));
}

// Reloads while four threads send events: the script keeps running and
// nothing races (run under ThreadSanitizer too).
TEST_F(ScriptRuntimeTest, ReloadsWhileThreadsSendEvents) {
  ASSERT_TRUE(foundation::WriteFileAtomically(root_ / "links.jsbundle", R"JS(
    var heard = 0;
    new NativeEventEmitter('LinkingManager').addListener('url', function () {
      if (++heard === 1) NativeModules.Recorder.record({heard: 1});
    });
    AppRegistry.registerComponent('TestApp', function () {
      return function () { NativeModules.Recorder.record({started: 1}); };
    });
  )JS", fs::perms::owner_read | fs::perms::owner_write));
  RootView view(Options("links.jsbundle", Value(), Value(), {"LinkingManager", "Recorder"}));
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&stop, t] {
      for (int i = 0; !stop; ++i) {
        LinkingModule::OpenURL("corvane://thread/" + std::to_string(t) + "/" + std::to_string(i));
      }
    });
  }
  for (int reload = 0; reload <= 8; ++reload) {
    SCOPED_TRACE(reload);
    // Running, with events arriving, before each reload and after the last.
    ASSERT_TRUE(WaitFor(Has("started")));
    ASSERT_TRUE(WaitFor(Has("heard")));
    EXPECT_EQ(view.runtime()->exceptionCount(), 0u);
    if (reload == 8) break;
    Recorder::Clear();
    view.reload();
  }
  stop = true;
  for (auto& t : senders) t.join();
}

// One function stuck on every entry is stopped every time, also once the
// optimizing tiers have compiled its loop. Run as a process of its own
// without the polling setting the sanitizer runs pass in: the runtime has to
// see to it itself.
TEST_F(ScriptRuntimeTest, AStuckFunctionIsStoppedOnEveryEntry) {
  constexpr char kChild[] = "CORVANE_STUCK_CHILD";
  if (!getenv(kChild)) {
    EXPECT_EQ(RunSelf("ScriptRuntimeTest.AStuckFunctionIsStoppedOnEveryEntry",
                      {std::string(kChild) + "=1"}, 60s, {"JSC_usePollingTraps"}),
              0);
    return;
  }
  ScriptRuntimeOptions options;
  options.executionTimeLimit = 200ms;
  StartRuntime({"Ticks", "Recorder"}, std::move(options));
  runtime_->evaluate(R"JS(
    function stuck() { for (;;) {} }
    new NativeEventEmitter('Ticks').addListener('tick', stuck);
    for (var i = 0; i < 4; i++) setTimeout(stuck, 0);
    NativeModules.Ticks.burst(4, function () {});
  )JS", "stuck.js");
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return runtime_->exceptionCount() >= 8; }, 30s))
      << ::testing::PrintToString(Messages(runtime_->exceptions()));
  runtime_->evaluate("NativeModules.Recorder.record({after: 1});", "after.js");
  ASSERT_TRUE(WaitFor(Has("after")));
  EXPECT_EQ(Messages(runtime_->exceptions()),
            std::vector<std::string>(8, "script stopped after 200 ms"));
}

// Invalidation stops the entry running at once and never enters the script
// again: neither queued timers nor an interval's next tick. Each entry runs
// until something stops it, so no entry can end on its own before the
// invalidation comes, however late; the stop's log line tells invalidation
// from the limit.
TEST_F(ScriptRuntimeTest, InvalidationDoesNotWaitForTheScript) {
  struct Case {
    const char* name;
    const char* source;
    const char* dropped;  // the count line, if any
  };
  const Case cases[] = {
      {"five queued stuck timers", R"JS(
        function stuck() { __corvaneNative.log(1, 'entered'); for (;;) {} }
        for (var i = 0; i < 6; i++) setTimeout(stuck, 0);
      )JS", "script runtime invalidated: dropped 5 queued calls and 0 timers"},
      {"an interval whose tick runs until stopped", R"JS(
        setInterval(function () {
          __corvaneNative.log(1, 'entered');
          for (;;) {}
        }, 0);
      )JS", "script runtime invalidated: dropped 0 queued calls and 1 timers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    StartRuntime({"Recorder"});  // the default limit, 10 s
    runtime_->evaluate(c.source, "stuck.js");
    ASSERT_TRUE(WaitUntil([&] { return log_.Count("script: entered") == 1; }));
    runtime_->invalidate();
    EXPECT_EQ(log_.Count("script: entered"), 1u);
    EXPECT_EQ(log_.Count("script stopped by invalidation"), 1u);
    EXPECT_EQ(log_.Count(c.dropped), 1u);
    EXPECT_EQ(runtime_->exceptionCount(), 0u);
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kRuntimeLimit));
    runtime_.reset();
    bridge_.reset();
  }
}

// Functions given to views stay in the script only while their views exist:
// removing a parent drops the handlers of its whole subtree.
TEST_F(ScriptRuntimeTest, RemovedViewsLeaveNoHandlers) {
  StartRuntime({"UIManager", "Recorder"});
  runtime_->evaluate(R"JS(
    var R = NativeModules.Recorder;
    UIManager.createView(2, 'View', 1, {});
    UIManager.createView(1003, 'View', 1, {onPress: function () { R.record({pressed: 1003}); }});
    UIManager.setChildren(1, [2, 1003]);
    var kids = [];
    for (var t = 3; t < 1003; t++) {
      UIManager.createView(t, 'View', 1, {onPress: function () { R.record({pressed: t}); }});
      kids.push(t);
    }
    UIManager.setChildren(2, kids.slice(0, 500));
    UIManager.manageChildren(2, [], [], kids.slice(500), kids.slice(500).map(function (t, i) {
      return 500 + i;
    }), []);
    var before = __corvane.viewHandlerCount();
    UIManager.manageChildren(1, [], [], [], [], [0]);  // 2 and the 1000 below it
    R.record({before: before, after: __corvane.viewHandlerCount()});
  )JS", "views.js");
  ASSERT_TRUE(WaitFor(Has("after")));
  // A view event for a dropped tag is harmless; the kept sibling still hears.
  runtime_->dispatchViewEvent(3, "onPress", Value::NewDictionary());
  runtime_->dispatchViewEvent(1003, "onPress", Value::NewDictionary());
  ASSERT_TRUE(WaitFor(Has("pressed")));
  std::vector<Value> entries = Recorder::Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["before"].toInt64(), 1001);
  EXPECT_EQ(entries[0]["after"].toInt64(), 1);
  EXPECT_EQ(entries[1]["pressed"].toInt64(), 1003);
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

}  // namespace
}  // namespace bridge
