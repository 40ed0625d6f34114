/*
 * Tests a script bridge end to end. Each test starts a Bridge over a chosen set of test modules
 * and attaches a ScriptDriver that plays the script's side. It then reads back the records the
 * driver collects for callbacks, promise settlements and events. The fixture owns the log capture,
 * the bridge and the driver. Start must run before any driver call, and TearDown invalidates
 * whatever bridge a test left behind and waits for it to end. Log capture keeps lines across a
 * whole test, so log checks compare against a count taken before the action.
 */
#include "platform/bridge/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "platform/bridge/script_driver.h"
#include "tests/support/platform_log_capture.h"
#include "tests/platform/bridge/test_modules.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using foundation::MakeArray;
using foundation::MakeDictionary;
using Kind = ScriptDriver::Record::Kind;
using namespace bridge::testing;

// Every wait in the file is bounded by this, so a hang shows up as a failed expectation instead of
// a stuck run.
constexpr foundation::Duration kLimit = 10s;

class BridgeTest : public ::testing::Test {
 protected:
  // Tests that already invalidated still pass through here. A second invalidate on an ended bridge
  // starts nothing new, so the wait below returns at once.
  void TearDown() override {
    if (bridge_) {
      bridge_->invalidate();
      EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
    }
  }
  // Calling it again replaces both the bridge and the driver. ConstantsAreGatheredOncePerStart
  // uses this to model a reload.
  void Start(std::vector<std::string> modules = {}) {
    bridge_ = Bridge::Create({"file:///bundle.js", Value(), std::move(modules)});
    bridge_->start();
    driver_ = ScriptDriver::Attach(bridge_);
  }
  // Drops each line's level and keeps only its text, in capture order.
  std::vector<std::string> Logs() {
    std::vector<std::string> lines;
    for (auto& [level, line] : log_.Lines()) lines.push_back(line);
    return lines;
  }
  // Waits for at least count records and returns the newest. On timeout the expectation fails, and
  // a default Record is returned when nothing arrived, so callers never index an empty vector.
  ScriptDriver::Record Last(size_t count) {
    EXPECT_TRUE(driver_->waitForRecords(count, kLimit));
    auto records = driver_->records();
    return records.empty() ? ScriptDriver::Record{} : records.back();
  }

  // Declared first, so it is destroyed after bridge_ and driver_ and still captures lines logged
  // while they go away.
  corvane::testing::PlatformLogCapture log_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptDriver> driver_;
};

TEST_F(BridgeTest, RegistrationAndLookup) {
  Start({"Echo", "Unnamed", "Ticks"});
  // Names come back sorted, not in the order they were passed to Start.
  EXPECT_EQ(bridge_->moduleNames(), (std::vector<std::string>{"Echo", "Ticks", "Unnamed"}));
  ASSERT_NE(bridge_->moduleAs<EchoModule>("Echo"), nullptr);
  EXPECT_EQ(bridge_->module("Unnamed")->moduleName(), "Unnamed");  // the class name
  EXPECT_EQ(bridge_->module("MainQueue"), nullptr);                // not chosen
  // A call to an unknown module or method returns false instead of reaching any module.
  EXPECT_FALSE(driver_->callJson("Nope", "x", "[]"));
  EXPECT_FALSE(driver_->callJson("Echo", "nope", "[]"));

  // The config holds one entry per module in the sorted order above, so index 0 is Echo and index
  // 1 is Ticks. Each entry carries that module's constants and its methods, with a name and a type
  // for each method.
  Value config = bridge_->moduleConfig();
  ASSERT_EQ(config.array()->size(), 3u);
  EXPECT_EQ(config[0]["constants"]["answer"].toInt64(), 42);
  EXPECT_EQ(config[0]["methods"][2]["name"].toString(), "resolve");
  EXPECT_EQ(config[0]["methods"][2]["type"].toString(), "promise");
  EXPECT_EQ(config[1]["methods"][0]["name"].toString(), "addListener");
}

TEST_F(BridgeTest, MethodsRunOnTheirDeclaredQueues) {
  Start({"MainQueue", "NamedQueue", "Borrowing", "Echo"});
  // A module can hand the bridge a queue it shares with others instead of getting its own.
  EXPECT_EQ(bridge_->methodQueueOf("Borrowing"), NamedQueueModule::Shared());
  EXPECT_EQ(bridge_->methodQueueOf("MainQueue"), foundation::Queue::Main());
  // A module that declares no queue still gets one, and it gets the same queue on every lookup.
  EXPECT_NE(bridge_->methodQueueOf("Echo"), nullptr);
  EXPECT_EQ(bridge_->methodQueueOf("Echo"), bridge_->methodQueueOf("Echo"));
  for (const char* module : {"MainQueue", "NamedQueue", "Borrowing"}) {
    size_t before = driver_->records().size();
    // The test requires each module's where to answer its callback with true as the first
    // argument.
    driver_->callWithCallback(module, "where", Value::NewArray());
    ScriptDriver::Record r = Last(before + 1);
    EXPECT_EQ(r.payload[size_t{0}].toBool(), true) << module;
  }
  EXPECT_TRUE(MainModule::constantsOnMain);
}

// Each row sends six arguments to Echo.kinds, which answers with the six converted values. The
// row's last field is how many log lines the conversion adds. In row one, 7.9 becomes 7 and 1
// becomes true. In row four every argument has the wrong type, so each one falls back to its
// default and logs one complaint, which gives 6.
TEST_F(BridgeTest, ConverterTable) {
  Start({"Echo"});
  struct Case {
    const char* args;
    const char* expected;  // the six converted values
    int complaints;
  };
  const Case cases[] = {
      {R"([1.5, 7.9, 1, "s", [1], {"k": 1}])", R"([1.5, 7, true, "s", [1], {"k": 1}])", 0},
      {R"([true, false, 0, null, null, null])", R"([1.0, 0, false, null, null, null])", 0},
      {"[]", R"([0.0, 0, false, null, null, null])", 0},
      {R"(["x", "7", "yes", 5, {"a": 1}, [1]])", R"([0.0, 0, false, null, null, null])", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    size_t logsBefore = Logs().size();
    Value args = *Value::ParseJson(c.args);
    while (args.array()->size() < 6) args.array()->push_back(Value());
    size_t before = driver_->records().size();
    driver_->callWithCallback("Echo", "kinds", args);
    ScriptDriver::Record r = Last(before + 1);
    EXPECT_EQ(r.kind, Kind::kCallback);
    EXPECT_EQ(r.payload, *Value::ParseJson(c.expected)) << r.payload.toJsonText();
    std::vector<std::string> logs = Logs();
    // Only lines added by this call are counted, since the capture still holds lines from earlier
    // rows.
    EXPECT_EQ(static_cast<int>(logs.size() - logsBefore), c.complaints);
  }
  // Arguments may carry secrets: no log line shows one.
  size_t before = driver_->records().size();
  // The text sits where a number is expected, so it draws a complaint, as "x" did in row four. The
  // loop below checks that no complaint quotes it.
  driver_->callWithCallback("Echo", "kinds", MakeArray({"secret-token", 1, 1, 1, 1, 1}));
  Last(before + 1);
  for (const std::string& line : Logs()) EXPECT_EQ(line.find("secret-token"), std::string::npos);
}

TEST_F(BridgeTest, CallbacksAndPromisesSettleAtMostOnceFromManyThreads) {
  Start({"Echo"});
  // Both promises are made before any wait, so their records may arrive in either order. The loop
  // matches them by id.
  int64_t resolved = driver_->callWithPromise("Echo", "resolve", MakeArray({"ok"}));
  int64_t rejected = driver_->callWithPromise("Echo", "reject", MakeArray({"bad input"}));
  ASSERT_TRUE(driver_->waitForRecords(2, kLimit));
  for (const auto& r : driver_->records()) {
    if (r.id == resolved) {
      EXPECT_EQ(r.kind, Kind::kResolve);
      EXPECT_EQ(r.payload.toString(), "ok");
    } else {
      EXPECT_EQ(r.id, rejected);
      EXPECT_EQ(r.kind, Kind::kReject);
      EXPECT_EQ(r.payload, MakeDictionary({{"code", "E_TEST"}, {"message", "bad input"}}));
    }
  }
  // A callback plus a promise, each answered by eight threads at once.
  Value args = Value::NewArray();
  // A raw call allocates no ids, so race is given the callback, resolve and reject ids directly as
  // arguments.
  args.array()->push_back(1000);  // callback id
  args.array()->push_back(1002);  // resolve id
  args.array()->push_back(1003);  // reject id
  ASSERT_TRUE(driver_->call("Echo", "race", args));
  // Four records means the two promises above plus one answer each from race.
  ASSERT_TRUE(driver_->waitForRecords(4, kLimit));
  // Let any stray second answer arrive before counting.
  driver_->callWithCallback("Echo", "echo", MakeArray({0}));
  ASSERT_TRUE(driver_->waitForRecords(5, kLimit));
  int callbackAnswers = 0, promiseAnswers = 0;
  for (const auto& r : driver_->records()) {
    // A promise counts once whether it resolved or rejected, so both of its ids add to the single
    // answer allowed.
    callbackAnswers += r.id == 1000;
    promiseAnswers += r.id == 1002 || r.id == 1003;
  }
  EXPECT_EQ(callbackAnswers, 1);
  EXPECT_EQ(promiseAnswers, 1);
}

TEST_F(BridgeTest, EventsFromAWorkerWhileMainIsBusy) {
  Start({"Ticks"});
  auto ticks = bridge_->moduleAs<TickEmitter>("Ticks");
  // Two listeners for one event: the emitter must start once (checked below) and stop only after
  // both are removed.
  driver_->addListener("Ticks", "tick");
  driver_->addListener("Ticks", "tick");
  // burst(100) yields 100 tick events and then its callback, which is the 101st record.
  int64_t id = driver_->callWithCallback("Ticks", "burst", MakeArray({100}));
  // The main thread stays blocked until the worker is done; events must not
  // need it.
  std::promise<void> blocker;
  // The wait runs on its own thread while the test thread blocks on the future, so the main run
  // loop is not serviced. Events that needed main would make the future time out.
  std::thread waiter([&] {
    driver_->waitForRecords(101, kLimit);
    blocker.set_value();
  });
  EXPECT_EQ(blocker.get_future().wait_for(kLimit), std::future_status::ready);
  waiter.join();
  auto records = driver_->records();
  ASSERT_EQ(records.size(), 101u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(records[i].kind, Kind::kEvent);
    EXPECT_EQ(records[i].module, "Ticks");
    EXPECT_EQ(records[i].payload["n"].toInt64(), i);
  }
  EXPECT_EQ(records[100].id, id);
  EXPECT_EQ(ticks->starts, 1);  // the first listener only
  driver_->removeListeners("Ticks", 1);
  driver_->removeListeners("Ticks", 1);
  driver_->callWithCallback("Ticks", "burst", MakeArray({0}));  // after both removals
  ASSERT_TRUE(driver_->waitForRecords(102, kLimit));
  EXPECT_EQ(ticks->stops, 1);
  bool unsupportedLogged = false;
  for (const std::string& line : Logs()) {
    unsupportedLogged = unsupportedLogged || line.find("not-declared") != std::string::npos;
  }
  EXPECT_TRUE(unsupportedLogged);
}

TEST_F(BridgeTest, StartFromAnotherThreadMakesModulesOnMain) {
  // The flag is static and an earlier test may have set it, so it is cleared first.
  MainModule::constantsOnMain = false;
  bridge_ = Bridge::Create({"", Value(), {"MainQueue", "Echo"}});
  std::atomic<bool> started{false};
  std::thread starter([&] {
    bridge_->start();
    started = true;
  });
  // The main run loop is pumped until start returns on the other thread. Any module work that
  // start sends to main can only finish because of this loop.
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return started.load(); }, kLimit));
  starter.join();
  EXPECT_TRUE(MainModule::constantsOnMain);
  EXPECT_EQ(bridge_->moduleNames().size(), 2u);
}

TEST_F(BridgeTest, ConstantsAreGatheredOncePerStart) {
  Start({"Echo"});
  auto echo = bridge_->moduleAs<EchoModule>("Echo");
  bridge_->moduleConfig();
  bridge_->moduleConfig();
  EXPECT_EQ(echo->constantsGathered, 1);
  bridge_->invalidate();
  // echo still points at the old module, whose count stays 1. The new Echo module keeps its own
  // count.
  Start({"Echo"});  // a reload: new modules, gathered again
  EXPECT_EQ(echo->constantsGathered, 1);
  EXPECT_EQ(bridge_->moduleAs<EchoModule>("Echo")->constantsGathered, 1);
}

TEST_F(BridgeTest, InvalidationRunsEveryInvalidateAndStopsTraffic) {
  Start({"Echo", "Ticks"});
  auto echo = bridge_->moduleAs<EchoModule>("Echo");
  driver_->addListener("Ticks", "tick");
  driver_->callWithCallback("Ticks", "burst", MakeArray({0}));  // queued behind it
  // The callback record shows that the burst ran, and so the emitter is listening, before
  // invalidation begins.
  ASSERT_TRUE(driver_->waitForRecords(1, kLimit));
  auto ticks = bridge_->moduleAs<TickEmitter>("Ticks");
  bridge_->invalidate();
  ASSERT_TRUE(bridge_->waitUntilInvalidated(kLimit));
  EXPECT_EQ(echo->invalidated, 1);
  EXPECT_EQ(ticks->stops, 1);  // a listening emitter stops
  EXPECT_FALSE(bridge_->isValid());
  // After invalidation, calls are refused.
  EXPECT_FALSE(driver_->callJson("Echo", "echo", "[1, 5]"));
  // A module still held by the test can send an event, but even 20 ms of main run loop time
  // produces no new record.
  ticks->sendEvent("tick", Value());
  size_t count = driver_->records().size();
  foundation::RunLoop::Main()->runFor(20ms);
  EXPECT_EQ(driver_->records().size(), count);
}

// Traffic that keeps coming after invalidation cannot flood the log: the
// first ten drops, then one line per thousand with the count.
TEST_F(BridgeTest, DropsAfterInvalidationAreLoggedSparingly) {
  Start({"Echo", "Ticks"});
  auto ticks = bridge_->moduleAs<TickEmitter>("Ticks");
  bridge_->invalidate();
  ASSERT_TRUE(bridge_->waitUntilInvalidated(kLimit));
  struct Case {
    const char* line;
    std::function<void()> send;
  };
  const Case cases[] = {
      {"event \"tick\" of Ticks after invalidation; dropped",
       [&] { ticks->sendEvent("tick", Value()); }},
      {"call of Echo.echo after invalidation; dropped",
       [&] { driver_->callJson("Echo", "echo", "[1, 5]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log_.Clear();
    // Ten thousand drops per row, enough for ten per-thousand lines after the first ten.
    for (int i = 0; i < 10000; ++i) c.send();
    std::vector<std::string> lines;
    for (const std::string& line : Logs()) {
      // rfind at position 0 tests for a prefix, so later lines that append the running count still
      // match.
      if (line.rfind(c.line, 0) == 0) lines.push_back(line);
    }
    // The first ten (unless earlier tests dropped some already), and ten
    // thousands.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_LE(lines.size(), 20u);
    const std::string& last = lines.back();
    // The count follows " (" and stoull stops at the trailing " times)". It is at least 10000
    // because drops from earlier tests may add to it.
    size_t open = last.find(" (");
    ASSERT_NE(open, std::string::npos) << last;
    EXPECT_GE(std::stoull(last.substr(open + 2)), 10000u) << last;
    EXPECT_EQ(last.substr(last.size() - 7), " times)");
  }
}

// A method waits for the main thread while main ends the bridge: main never
// waits for that queue, every invalidate runs, the completion runs once.
TEST_F(BridgeTest, InvalidationNeverWaitsForAQueueThatWaitsForMain) {
  Start({"MainWaiter", "MainQueue", "Echo"});
  auto echo = bridge_->moduleAs<EchoModule>("Echo");
  auto waiter = bridge_->moduleAs<MainWaiter>("MainWaiter");
  std::promise<void> entered;
  // The static pointer lets the module signal once its method is running. It is cleared at the end
  // so no later test touches this local promise.
  MainWaiter::entered = &entered;
  driver_->callWithCallback("MainWaiter", "waitForMain", Value::NewArray());
  // Invalidation begins only once the method is blocked waiting for main.
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);

  std::atomic<int> completions{0};
  bridge_->invalidate([&] { ++completions; });
  bridge_->invalidate();  // a second call starts nothing new
  // The bridge reports itself invalid at once, while the invalidates are still pending.
  EXPECT_FALSE(bridge_->isValid());
  // Runs the main loop: the waiting method finishes, then the invalidates.
  ASSERT_TRUE(bridge_->waitUntilInvalidated(kLimit));
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(echo->invalidated, 1);
  EXPECT_EQ(waiter->invalidated, 1);
  // The module registry is empty once invalidation is over.
  EXPECT_TRUE(bridge_->moduleNames().empty());
  ASSERT_TRUE(driver_->waitForRecords(1, kLimit));  // the method's answer
  bool late = false;
  bridge_->invalidate([&] { late = true; });  // already over: at once
  EXPECT_TRUE(late);
  MainWaiter::entered = nullptr;
}

TEST_F(BridgeTest, AnUnstartedBridgeIsInvalidatedAtOnce) {
  bridge_ = Bridge::Create({});
  int completions = 0;
  // Nothing was started, so the completion runs inside invalidate before it returns.
  bridge_->invalidate([&] { ++completions; });
  EXPECT_EQ(completions, 1);
  // A zero-length wait succeeds, since invalidation is already over.
  EXPECT_TRUE(bridge_->waitUntilInvalidated(0s));
}

}  // namespace
}  // namespace bridge
