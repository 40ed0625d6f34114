#include "platform/bridge/script_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "platform/bridge/root_view.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "test_modules.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using namespace bridge::testing;
namespace fs = std::filesystem;

constexpr foundation::Duration kLimit = 10s;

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
    foundation::SetLogSink([](foundation::LogLevel, std::string_view) {});
  }
  void TearDown() override {
    foundation::SetLogSink(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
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
        kLimit);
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
  fs::path root_;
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
                                                    kLimit));
  EXPECT_EQ(loading, (std::vector<bool>{true, false}));

  // The exception was reported with its stack, and the runtime lives on.
  std::vector<ScriptException> exceptions = view.runtime()->exceptions();
  ASSERT_EQ(exceptions.size(), 1u);
  EXPECT_EQ(exceptions[0].message, "boom after drawing");
  EXPECT_NE(exceptions[0].stack.find("main.jsbundle"), std::string::npos);
  view.runtime()->evaluate("NativeModules.Recorder.record({alive: true}); nope.nope;", "later.js");
  ASSERT_TRUE(WaitFor(Has("alive")));
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return view.runtime()->exceptions().size() == 2; }, kLimit));
}

TEST_F(ScriptRuntimeTest, ReloadStartsAgainAndInvalidationReachesEveryModule) {
  int invalidatedBefore = EchoModule::invalidated;
  int constantsBefore = EchoModule::constantsGathered;
  RootView view(Options("main.jsbundle", Value(), Value(), {"Echo", "Ticks", "Recorder"}));
  ASSERT_TRUE(WaitFor(Has("props")));
  auto firstBridge = view.bridge();
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return !view.loadingViewVisible(); },
                                                    kLimit));

  Recorder::Clear();
  view.runtime()->evaluate("NativeModules.Recorder.reload();", "reload.js");
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return view.bridge() != firstBridge; }, kLimit));
  EXPECT_FALSE(firstBridge->isValid());
  EXPECT_EQ(EchoModule::invalidated - invalidatedBefore, 1);
  EXPECT_EQ(EchoModule::constantsGathered - constantsBefore, 2);  // gathered again
  ASSERT_TRUE(WaitFor(Has("props")));  // the component ran again

  view.invalidate();
  EXPECT_EQ(EchoModule::invalidated - invalidatedBefore, 2);
  EXPECT_EQ(view.bridge(), nullptr);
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
  auto runtime = ScriptRuntime::Start(bridge, [token](const ScriptException&) {});
  token.reset();
  std::promise<void> ownerLetGo;
  std::shared_future<void> letGo = ownerLetGo.get_future().share();
  runtime->perform([keep = runtime, letGo] { letGo.wait_for(kLimit); });
  runtime.reset();
  ownerLetGo.set_value();
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return membersGone.expired(); },
                                                    kLimit));
}

}  // namespace
}  // namespace bridge
