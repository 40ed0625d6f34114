#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "tests/platform/bridge/test_modules.h"
#include "platform/bridge/script_driver.h"
#include "platform/bridge/script_runtime.h"
#include "platform/bridge/ui_manager.h"
#include "platform/foundation/run_loop.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/renderer.h"
#include "platform/ui/script/script_touch_handler.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/script/view_manager.h"
#include "platform/ui/tap_recognizer.h"
#include "platform/ui/touch_injector.h"
#include "platform/ui/window.h"
#include "tests/support/counting_view_host.h"
#include "tests/support/platform_log_capture.h"

namespace ui {
namespace {

using bridge::Bridge;
using bridge::ScriptDriver;
using foundation::Value;
using graphics::Rect;
using namespace std::chrono_literals;

constexpr foundation::Duration kLimit = 10s;

// A script view with one prop of each kind, a direct event fired by a tap,
// and a record of its native layout passes.
class TestView : public View {
 public:
  TestView() {
    addGestureRecognizer(Make<TapRecognizer>([this](GestureRecognizer&) {
      ++taps;
      onPress(foundation::MakeDictionary({{"count", taps}}));
    }));
  }
  void layoutSubviews() override { laidOutAt.push_back(bounds().size); }
  void flash() {
    FOUNDATION_CHECK(foundation::IsMainThread());
    ++flashes;
  }

  std::string label = "none";
  std::optional<graphics::Color> tint;
  double level = 0;
  int64_t count = 0;
  bool enabled = true;
  KeyboardAppearance keyboard = KeyboardAppearance::kDefault;
  struct {
    double depth = 5;
  } model;
  Value raw;
  DirectEvent onPress;
  int taps = 0;
  int flashes = 0;
  std::vector<graphics::Size> laidOutAt;
};

class TestViewManager : public ViewManager {
 public:
  static inline std::atomic<int> methodsOffQueue{0};

  TestViewManager() {
    exportProp<TestView, std::string>("label", [](TestView& v, std::string s) { v.label = s; },
                                      "none");
    exportProp<TestView, std::optional<graphics::Color>>(
        "tint", [](TestView& v, std::optional<graphics::Color> c) { v.tint = c; });
    exportProp<TestView, double>("level", [](TestView& v, double d) { v.level = d; });
    exportProp<TestView, int64_t>("count", [](TestView& v, int64_t n) { v.count = n; });
    exportProp<TestView, bool>("enabled", [](TestView& v, bool b) { v.enabled = b; }, true);
    exportProp<TestView, KeyboardAppearance>(
        "keyboard", [](TestView& v, KeyboardAppearance k) { v.keyboard = k; });
    // A key path: the prop lands on an object the view holds.
    exportProp<TestView, double>("depth", [](TestView& v, double d) { v.model.depth = d; }, 5.0);
    exportCustomProp<TestView>("raw", [](TestView& v, const Value& value) { v.raw = value; });
    exportDirectEvent<TestView>("onPress", [](TestView& v, DirectEvent e) { v.onPress = e; });
    exportMethod("flash", {bridge::Arg::kInteger}, [this](const bridge::Arguments& a) {
      if (!bridge::UIManagerQueue()->isCurrent()) ++methodsOffQueue;
      int64_t tag = a.integer(0);
      addUIBlock([tag](ScriptViewHost& host) {
        auto view = std::dynamic_pointer_cast<TestView>(host.viewForTag(tag));
        if (view) {
          view->flash();
        } else {
          foundation::Log(foundation::LogLevel::kWarning, "flash: no view for tag " + std::to_string(tag));
        }
      });
    });
  }
  std::shared_ptr<View> makeView() override { return Make<TestView>(); }
};

CORVANE_REGISTER_MODULE(TestViewManager, "TestViewManager");

using CountingHost = CountingViewHost;

// A window with a root view over it, a bridge with the UI manager and the
// view managers, and the host bound to root 1.
class ScriptViewFixture : public ::testing::Test {
 protected:
  static constexpr int64_t kRoot = 1;

  void SetUp() override {
    window_->makeKeyAndVisible();
    root_->setFrame(window_->bounds());
    window_->addSubview(root_);
    bridge::testing::Recorder::Clear();
  }
  void TearDown() override {
    if (runtime_) runtime_->invalidate();
    if (bridge_) {
      bridge_->invalidate();
      EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    }
    foundation::RunLoop::Main()->runPending();
  }
  void StartBridge(std::vector<std::string> extra = {}) {
    std::vector<std::string> modules = {"UIManager", "ViewManager", "TestViewManager"};
    modules.insert(modules.end(), extra.begin(), extra.end());
    bridge_ = Bridge::Create({"", Value(), modules});
    bridge_->start();
    host_ = BindCountingViewHost(bridge_, root_);
  }
  void StartDriver() {
    StartBridge();
    driver_ = ScriptDriver::Attach(bridge_);
  }
  // One UI-manager call from the driver, run through to its batch's end.
  void Ui(const std::string& method, const std::string& argsJson) {
    int before = host_->batches;
    ASSERT_TRUE(driver_->callJson("UIManager", method, argsJson)) << method;
    ASSERT_TRUE(WaitUntil([&] { return host_->batches > before; })) << method;
  }
  static bool WaitUntil(const std::function<bool()>& done) {
    return foundation::RunLoop::Main()->runUntil(done, kLimit);
  }
  std::shared_ptr<TestView> TestViewAt(int64_t tag) {
    return std::dynamic_pointer_cast<TestView>(host_->viewForTag(tag));
  }

  corvane::testing::PlatformLogCapture log_;
  foundation::FakeClock clock_;  // not installed: only the injector's own
  std::shared_ptr<Window> window_ = Make<Window>();
  std::shared_ptr<View> root_ = Make<View>();
  TouchInjector touches_{window_, clock_};
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<CountingHost> host_;
  std::shared_ptr<ScriptDriver> driver_;
  std::shared_ptr<bridge::ScriptRuntime> runtime_;
};

class ViewManagerTest : public ScriptViewFixture {};

std::string Describe(const TestView& v) {
  auto color = [](const std::optional<graphics::Color>& c) -> std::string {
    if (!c) return "no colour";
    char text[64];
    snprintf(text, sizeof text, "%.4f %.4f %.4f %.4f", c->red, c->green, c->blue, c->alpha);
    return text;
  };
  return "label=" + v.label + " tint=" + color(v.tint) + " level=" + std::to_string(v.level) +
         " count=" + std::to_string(v.count) + " enabled=" + (v.enabled ? "1" : "0") +
         " keyboard=" + std::to_string(static_cast<int>(v.keyboard)) +
         " depth=" + std::to_string(v.model.depth) + " raw=" + v.raw.toJsonText();
}

// Each prop: a good value lands converted; null and the wrong kind give the
// setter's default, the wrong kind with a line naming prop and kind only.
TEST_F(ViewManagerTest, PropsConvertAndFallBackToTheirDefaults) {
  StartDriver();
  Ui("createView", R"([2, "TestView", 1, {}])");
  auto view = TestViewAt(2);
  ASSERT_TRUE(view);
  const std::string defaults = Describe(*view);
  struct Case {
    const char* prop;
    const char* good;
    const char* expectGood;  // a piece of Describe()
    const char* bad;         // null: the prop has no wrong kind
    const char* kind;
  };
  const Case cases[] = {
      {"label", R"("hi")", "label=hi ", "7", "string"},
      {"tint", "4281558681", "tint=0.2000 0.4000 0.6000 1.0000", R"("red")", "colour"},
      {"tint", "-1", "tint=1.0000 1.0000 1.0000 1.0000", "true", "colour"},
      // Only the low 32 bits count: 0x1_80FF0000.
      {"tint", "6459162624", "tint=1.0000 0.0000 0.0000 0.5020", nullptr, nullptr},
      {"level", "2.5", "level=2.500000", R"({"x": 1})", "number"},
      {"count", "41.9", "count=41 ", "[1]", "integer"},
      {"enabled", "false", "enabled=0", R"("no")", "boolean"},
      {"keyboard", R"("dark")", "keyboard=1", R"("purple")", "keyboard appearance"},
      {"depth", "9", "depth=9.0", R"("deep")", "number"},
      {"raw", R"({"any": [1]})", R"(raw={"any":[1]})", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prop) + " " + c.good);
    Ui("updateView", std::string(R"([2, "TestView", {")") + c.prop + "\": " + c.good + "}]");
    EXPECT_NE(Describe(*view).find(c.expectGood), std::string::npos) << Describe(*view);
    Ui("updateView", std::string(R"([2, "TestView", {")") + c.prop + "\": null}]");
    EXPECT_EQ(Describe(*view), defaults);
    if (!c.bad) continue;
    const std::string line = "prop \"" + std::string(c.prop) + "\" of TestViewManager is not a " +
                             c.kind + "; using the default";
    size_t before = log_.Count(line);
    Ui("updateView", std::string(R"([2, "TestView", {")") + c.prop + "\": " + c.good + "}]");
    Ui("updateView", std::string(R"([2, "TestView", {")") + c.prop + "\": " + c.bad + "}]");
    EXPECT_EQ(Describe(*view), defaults);
    EXPECT_EQ(log_.Count(line), before + 1);
  }
  for (const auto& [level, line] : log_.Lines()) {
    EXPECT_EQ(line.find("purple"), std::string::npos) << line;
    EXPECT_EQ(line.find("deep"), std::string::npos) << line;
  }
}

// Unknown classes, tags without views, unknown props, UI blocks for removed
// views and events after invalidation are logged and dropped.
TEST_F(ViewManagerTest, BadInputIsLoggedAndDropped) {
  StartDriver();
  Ui("createView", R"([2, "Nope", 1, {}])");
  EXPECT_EQ(log_.Count("createView: no view manager for \"Nope\""), 1u);
  // The full module name works as a class name too.
  // The base props every view takes are known to every manager.
  Ui("createView", R"([3, "TestViewManager", 1,
                       {"onPress": true, "secret": "s3cr3t", "backgroundColor": 4278190335, "opacity": 0.5}])");
  auto view = TestViewAt(3);
  ASSERT_TRUE(view);
  EXPECT_EQ(log_.Count("unknown prop \"secret\" of TestViewManager; dropped"), 1u);
  EXPECT_EQ(log_.Count("unknown prop"), 1u);
  EXPECT_TRUE(view->backgroundColor().has_value());
  EXPECT_FLOAT_EQ(view->alpha(), 0.5f);
  // "overflow" decides whether the view clips what it holds.
  const std::pair<const char*, bool> overflows[] = {
      {R"("hidden")", true}, {R"("visible")", false}, {R"("scroll")", true}, {"null", false},
      {R"("hidden")", true}, {R"("sideways")", false}, {"7", false}};
  for (const auto& [value, clips] : overflows) {
    Ui("updateView", std::string(R"([3, "TestViewManager", {"overflow": )") + value + "}]");
    EXPECT_EQ(view->clipsToBounds(), clips) << value;
  }
  EXPECT_EQ(log_.Count("prop \"overflow\" of TestViewManager is not"), 2u);
  Ui("createView", R"([3, "View", 1, {}])");
  Ui("createView", R"([0, "View", 1, {}])");
  EXPECT_EQ(log_.Count("is taken or invalid; dropped"), 2u);
  EXPECT_EQ(TestViewAt(3), view);
  Ui("updateView", R"([99, "View", {"opacity": 0.5}])");
  Ui("setChildren", R"([98, [3]])");
  Ui("manageChildren", R"([1, [], [], [97], [0], [5]])");
  EXPECT_EQ(log_.Count("no view for tag 9"), 3u);
  EXPECT_EQ(log_.Count("manageChildren: no child 5 in view 1"), 1u);
  // A view cannot go into itself nor below itself.
  Ui("createView", R"([4, "View", 1, {}])");
  Ui("setChildren", R"([3, [4]])");
  Ui("setChildren", R"([4, [3]])");
  Ui("setChildren", R"([4, [4]])");
  EXPECT_EQ(log_.Count("cannot go into view"), 2u);
  EXPECT_EQ(host_->viewForTag(4)->superview(), view);
  // A style that is not a dictionary leaves the layout as it was.
  Ui("updateView", R"([4, "View", {"style": 3}])");
  EXPECT_EQ(log_.Count("style of view 4 is not a dictionary"), 1u);

  Ui("setChildren", R"([1, [3]])");
  Ui("manageChildren", R"([1, [], [], [], [], [0]])");
  EXPECT_EQ(host_->viewForTag(3), nullptr);
  EXPECT_EQ(host_->viewForTag(4), nullptr);  // left with its parent
  EXPECT_EQ(view->superview(), nullptr);
  int before = host_->batches;
  ASSERT_TRUE(driver_->call("TestViewManager", "flash", foundation::MakeArray({3})));
  ASSERT_TRUE(WaitUntil([&] { return host_->batches > before; }));
  EXPECT_EQ(view->flashes, 0);
  EXPECT_EQ(log_.Count("flash: no view for tag 3"), 1u);
  EXPECT_EQ(TestViewManager::methodsOffQueue.load(), 0);

  // The view outlived its script life: its event goes nowhere once the
  // bridge is invalidated.
  ASSERT_TRUE(view->onPress);
  bridge_->invalidate();
  ASSERT_TRUE(bridge_->waitUntilInvalidated(kLimit));
  view->onPress(foundation::MakeDictionary({{"late", true}}));
  EXPECT_EQ(log_.Count("view event \"onPress\" after invalidation; dropped"), 1u);
  for (const ScriptDriver::Record& r : driver_->records()) {
    EXPECT_NE(r.kind, ScriptDriver::Record::Kind::kViewEvent);
  }
  for (const auto& [level, line] : log_.Lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
}

class ScriptViewScenario : public ScriptViewFixture {};

// Real JavaScript: the bundle creates views with a value prop and an event
// prop; a tap reaches its function with "target"; a manager method by tag
// runs in a UI block; taking the props away resets them.
TEST_F(ScriptViewScenario, BundleMakesViewsAndReceivesTaps) {
  StartBridge({"Recorder"});
  runtime_ = bridge::ScriptRuntime::Start(bridge_);
  runtime_->evaluate(R"JS(
    var taps = 0;
    UIManager.createView(2, 'View', 1, {style: {flex: 1}, backgroundColor: 0xff00ff00});
    UIManager.createView(3, 'TestView', 1, {
      label: 'hello',
      style: {height: 100},
      onPress: function (event) {
        taps++;
        NativeModules.Recorder.record({target: event.target, count: event.count, taps: taps});
        NativeModules.TestViewManager.flash(event.target);
        UIManager.updateView(event.target, 'TestView', {label: null, onPress: undefined});
      }
    });
    UIManager.setChildren(2, [3]);
    UIManager.setChildren(1, [2]);
  )JS", "views.js");
  ASSERT_TRUE(WaitUntil([&] { return TestViewAt(3) && host_->batches > 0; }));
  auto view = TestViewAt(3);
  EXPECT_EQ(view->label, "hello");
  EXPECT_TRUE(view->onPress);
  EXPECT_EQ(host_->viewForTag(2)->backgroundColor(), (graphics::Color{0, 1, 0, 1}));
  EXPECT_EQ(view->frame(), Rect(0, 0, 390, 100));

  touches_.tap({100, 50});
  // The recorder has a queue of its own: wait for both roads.
  ASSERT_TRUE(WaitUntil([&] {
    return view->flashes == 1 && !view->onPress && !bridge::testing::Recorder::Entries().empty();
  }));
  EXPECT_EQ(view->label, "none");
  std::vector<Value> entries = bridge::testing::Recorder::Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], foundation::MakeDictionary({{"target", 3}, {"count", 1}, {"taps", 1}}));

  // Without the prop the tap stays native.
  touches_.tap({100, 50});
  EXPECT_EQ(view->taps, 2);
  runtime_->evaluate("NativeModules.Recorder.record({taps: taps});", "check.js");
  ASSERT_TRUE(WaitUntil([&] { return bridge::testing::Recorder::Entries().size() == 2; }));
  EXPECT_EQ(bridge::testing::Recorder::Entries()[1], foundation::MakeDictionary({{"taps", 1}}));
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

// The touch handler sends each phase to the script view under the touch.
TEST_F(ScriptViewScenario, TouchHandlerForwardsTouchesToTheViewUnderThem) {
  StartDriver();
  Ui("createView", R"([2, "View", 1, {"style": {"flex": 1, "padding": 20}}])");
  Ui("createView", R"([3, "View", 1, {"style": {"height": 100}}])");
  Ui("setChildren", R"([2, [3]])");
  Ui("setChildren", R"([1, [2]])");
  auto handler = Make<ScriptTouchHandler>(host_, bridge_);
  handler->attachToView(*root_);
  // A native view inside a script view counts as that script view.
  auto inner = Make<View>();
  inner->setFrame(Rect(0, 0, 10, 10));
  host_->viewForTag(3)->addSubview(inner);

  touches_.tap({25, 25});
  touches_.tap({200, 500});
  ASSERT_TRUE(driver_->waitForRecords(4, kLimit));
  std::vector<ScriptDriver::Record> records = driver_->records();
  ASSERT_EQ(records.size(), 4u);
  const std::pair<const char*, int64_t> expected[] = {
      {"onTouchStart", 3}, {"onTouchEnd", 3}, {"onTouchStart", 2}, {"onTouchEnd", 2}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].kind, ScriptDriver::Record::Kind::kViewEvent);
    EXPECT_EQ(records[i].name, expected[i].first);
    EXPECT_EQ(records[i].id, expected[i].second);
    EXPECT_EQ(records[i].payload["target"], Value(expected[i].second));
  }
  EXPECT_EQ(records[0].payload["locationX"], Value(5.0));
  EXPECT_EQ(records[0].payload["pageY"], Value(25.0));

  handler->detachFromView();
  touches_.tap({25, 25});
  EXPECT_EQ(driver_->records().size(), 4u);
}

class ScriptLayoutTest : public ScriptViewFixture {};

// A column of three views (fixed, flex 1, fixed) in the 390 x 844 window;
// a style change lays out again at the next batch end; a removed view
// takes its node along.
TEST_F(ScriptLayoutTest, ColumnFromStyle) {
  StartDriver();
  Ui("createView", R"([2, "View", 1, {"style": {"height": 100}}])");
  Ui("createView", R"([3, "TestView", 1, {"style": {"flex": 1, "flexDirection": "row",
      "padding": 10, "justifyContent": "flex-end"}}])");
  Ui("createView", R"([4, "View", 1, {"style": {"height": 44}}])");
  Ui("createView", R"([5, "View", 1, {"style": {"width": 50}}])");
  Ui("setChildren", R"([3, [5]])");
  Ui("setChildren", R"([1, [2, 3, 4]])");
  auto frameOf = [&](int64_t tag) { return host_->viewForTag(tag)->frame(); };
  EXPECT_EQ(frameOf(2), Rect(0, 0, 390, 100));
  EXPECT_EQ(frameOf(3), Rect(0, 100, 390, 700));
  EXPECT_EQ(frameOf(4), Rect(0, 800, 390, 44));
  EXPECT_EQ(frameOf(5), Rect(330, 10, 50, 680));
  // Native layout ran after the frames were set.
  ASSERT_FALSE(TestViewAt(3)->laidOutAt.empty());
  EXPECT_EQ(TestViewAt(3)->laidOutAt.back(), (graphics::Size{390, 700}));

  // The whole style comes each time: padding and direction go back to
  // their defaults.
  Ui("updateView", R"([2, "View", {"style": {"height": 200}}])");
  Ui("updateView", R"([3, "TestView", {"style": {"flex": 1}}])");
  EXPECT_EQ(frameOf(2), Rect(0, 0, 390, 200));
  EXPECT_EQ(frameOf(3), Rect(0, 200, 390, 600));
  EXPECT_EQ(frameOf(5), Rect(0, 0, 50, 0));
  EXPECT_EQ(TestViewAt(3)->laidOutAt.back(), (graphics::Size{390, 600}));

  // A wrong kind is logged and counts as the default (auto: no height).
  Ui("updateView", R"([4, "View", {"style": {"height": "tall"}}])");
  EXPECT_EQ(log_.Count("style \"height\" of view 4 is of the wrong kind"), 1u);
  EXPECT_EQ(frameOf(3), Rect(0, 200, 390, 644));

  Ui("manageChildren", R"([1, [], [], [], [], [1]])");
  EXPECT_EQ(host_->layoutNodeForTag(3), nullptr);
  EXPECT_EQ(host_->layoutNodeForTag(5), nullptr);
  EXPECT_EQ(host_->layoutNodeForTag(kRoot)->childCount(), 2u);
  Ui("updateView", R"([4, "View", {"style": {"flex": 1}}])");
  EXPECT_EQ(frameOf(4), Rect(0, 200, 390, 644));

  // Moves keep the views and their nodes.
  Ui("manageChildren", R"([1, [0], [1], [], [], []])");
  EXPECT_EQ(frameOf(4), Rect(0, 0, 390, 644));
  EXPECT_EQ(frameOf(2), Rect(0, 644, 390, 200));
  EXPECT_EQ(root_->subviews().front(), host_->viewForTag(4));
}

// `flex` shares the main axis by the factors from a basis of 0, whatever
// the content: a flex-1 view holding 300 points and a flex-3 sibling get a
// quarter and three quarters. So deep down: forty levels alternating row
// and column, two flex-1 children each with a padding of 0.1, give both
// children of every level one size (each basis measured from the content
// below made this take seconds, and the deeper child larger).
TEST_F(ScriptLayoutTest, FlexSharesTheSpaceByItsFactors) {
  StartBridge();
  auto style = [](Value s) { return foundation::MakeDictionary({{"style", s}}); };
  host_->createView(2, "View", kRoot, style(foundation::MakeDictionary({{"flex", 1}})));
  host_->createView(3, "View", kRoot, style(foundation::MakeDictionary({{"height", 300}})));
  host_->createView(4, "View", kRoot, style(foundation::MakeDictionary({{"flex", 3}})));
  host_->setChildren(2, {3});
  host_->setChildren(kRoot, {2, 4});
  host_->didFinishBatch();
  EXPECT_EQ(host_->viewForTag(2)->frame(), Rect(0, 0, 390, 211));
  EXPECT_EQ(host_->viewForTag(4)->frame(), Rect(0, 211, 390, 633));

  // The two go; a tree forty levels deep takes their place.
  host_->manageChildren(kRoot, Value::NewArray(), Value::NewArray(), Value::NewArray(),
                        Value::NewArray(), foundation::MakeArray({0, 1}));
  constexpr int kLevels = 40;
  int64_t next = 5, parent = kRoot;
  std::vector<std::pair<int64_t, int64_t>> pairs;
  for (int level = 0; level < kLevels; ++level) {
    const char* direction = level % 2 ? "row" : "column";
    for (int64_t t : {next, next + 1}) {
      host_->createView(t, "View", kRoot,
                        style(foundation::MakeDictionary(
                            {{"flex", 1}, {"flexDirection", direction}, {"padding", 0.1}})));
    }
    host_->setChildren(parent, {next, next + 1});
    pairs.emplace_back(next, next + 1);
    parent = next;
    next += 2;
  }
  host_->didFinishBatch();
  for (const auto& [deeper, leaf] : pairs) {
    SCOPED_TRACE(deeper);
    const graphics::Size a = host_->viewForTag(deeper)->frame().size;
    const graphics::Size b = host_->viewForTag(leaf)->frame().size;
    EXPECT_NEAR(a.width, b.width, 1);
    EXPECT_NEAR(a.height, b.height, 1);
  }
  EXPECT_EQ(host_->viewForTag(5)->frame(), Rect(0, 0, 390, 422));
  EXPECT_EQ(host_->viewForTag(6)->frame(), Rect(0, 422, 390, 422));
}

// Nesting past the bound, straight from the bridge: the whole call is
// refused with one error line and the tree stays as it was; a tree within
// the bound lays out, draws and goes away as usual.
TEST_F(ScriptLayoutTest, NestingPastTheBoundIsRefusedWhole) {
  StartBridge();
  const int64_t deepest = 1 + ScriptViewHost::kMaxDepth;  // tag t sits t - 1 levels down
  for (int64_t t = 2; t <= 500; ++t) {
    host_->createView(t, "View", kRoot, foundation::MakeDictionary({{"style", foundation::MakeDictionary({{"flex", 1}})}}));
  }
  for (int64_t t = 2; t <= deepest; ++t) host_->setChildren(t - 1, {t});
  // A chain of 101 views not yet hung anywhere.
  for (int64_t t = 301; t <= 400; ++t) host_->setChildren(t, {t + 1});
  const std::string refused = "would nest views deeper than 256 levels; refused";
  EXPECT_EQ(log_.Count(refused), 0u);

  host_->setChildren(deepest, {deepest + 1});
  EXPECT_EQ(log_.Count(refused), 1u);
  // 200 sits 199 levels down: a leaf fits, the chain does not, so neither goes.
  host_->setChildren(200, {259, 301});
  host_->manageChildren(200, Value::NewArray(), Value::NewArray(), foundation::MakeArray({259, 301}),
                        foundation::MakeArray({0, 1}), Value::NewArray());
  EXPECT_EQ(log_.Count(refused), 3u);
  for (int64_t t : {deepest + 1, int64_t{259}, int64_t{301}}) EXPECT_EQ(host_->viewForTag(t)->superview(), nullptr);
  EXPECT_EQ(host_->viewForTag(200)->subviews().size(), 1u);
  EXPECT_EQ(host_->layoutNodeForTag(200)->childCount(), 1u);
  // Higher up there is room for it.
  host_->manageChildren(100, Value::NewArray(), Value::NewArray(), foundation::MakeArray({301}),
                        foundation::MakeArray({0}), Value::NewArray());
  EXPECT_EQ(host_->viewForTag(301)->superview(), host_->viewForTag(100));
  EXPECT_EQ(log_.Count(refused), 3u);

  host_->didFinishBatch();
  // View 100 shares its height between its two children.
  EXPECT_EQ(host_->viewForTag(deepest)->frame(), Rect(0, 0, 390, 422));
  EXPECT_TRUE(RenderView(*window_, 1).has_value());
  // Dropping the tree from the top takes every view along.
  size_t before = host_->viewCount();
  host_->manageChildren(kRoot, Value::NewArray(), Value::NewArray(), Value::NewArray(), Value::NewArray(),
                        foundation::MakeArray({0}));
  EXPECT_EQ(host_->viewCount(), before - static_cast<size_t>(deepest - 1) - 101);
}

// Real JavaScript hangs a chain of 10,000 views in the window: the call that
// would pass the bound throws, once, and sends nothing; what was hung lays
// out, draws and goes away with the bridge.
TEST_F(ScriptViewScenario, DeepChainFromTheScriptIsRefusedWithOneError) {
  StartBridge();
  runtime_ = bridge::ScriptRuntime::Start(bridge_);
  runtime_->evaluate(R"JS(
    for (var t = 2; t <= 10001; t++) UIManager.createView(t, 'View', 1, {style: {flex: 1}});
    for (var t = 2; t <= 10001; t++) UIManager.setChildren(t - 1, [t]);
  )JS", "chain.js");
  const int64_t deepest = 1 + ScriptViewHost::kMaxDepth;
  ASSERT_TRUE(WaitUntil([&] { return host_->viewForTag(deepest) && host_->viewForTag(deepest)->superview(); }));
  foundation::RunLoop::Main()->runPending();
  EXPECT_EQ(runtime_->exceptionCount(), 1u);
  // The script's refusal and the host's agree: nothing reached the host past it.
  EXPECT_EQ(log_.Count("would nest views deeper than"), 1u);
  EXPECT_EQ(log_.Count("setChildren: view 258 in view 257 would nest views deeper than 256 levels; refused"), 1u);
  EXPECT_EQ(host_->viewForTag(deepest + 1)->superview(), nullptr);
  EXPECT_EQ(host_->viewCount(), 10001u);
  EXPECT_EQ(host_->viewForTag(deepest)->frame(), Rect(0, 0, 390, 844));
  EXPECT_TRUE(RenderView(*window_, 1).has_value());
}

}  // namespace
}  // namespace ui
