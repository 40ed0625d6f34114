// Values crossing between the script and native code, through the runtime
// (JavaScriptCore) and through the test driver, which must agree.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/bridge/script_driver.h"
#include "platform/bridge/script_runtime.h"
#include "tests/support/platform_log_capture.h"
#include "tests/platform/bridge/test_modules.h"

namespace bridge {
namespace {

using namespace std::chrono_literals;
using namespace bridge::testing;
using foundation::MakeArray;
using foundation::MakeDictionary;
using Kind = ScriptDriver::Record::Kind;

constexpr foundation::Duration kCrossingLimit = 10s;
// Both the runtime and the driver get this byte limit through limits_. The oversize cases use
// exactly this many characters, so their JSON text with quotes and brackets runs past it.
constexpr size_t kMaxBytes = 64 * 1024;
// These are the bytes native text is expected to hold: kFffd wherever a lone or misordered
// surrogate half stood in the cases below, and kEmoji for a proper pair.
const std::string kFffd = "\xEF\xBF\xBD";
const std::string kEmoji = "\xF0\x9F\x98\x80";

// Nested(3) is "[[[]]]": levels opening brackets, then as many closing ones.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A levels value of 1 gives a bare empty array, and each further loop pass wraps it once, so
// NestedValue(n) is as deep as Nested(n).
Value NestedValue(int levels) {
  Value v = Value::NewArray();
  for (int i = 1; i < levels; ++i) v = MakeArray({v});
  return v;
}

// Values the script makes. A call's arguments array is the outermost level
// of its crossing, so a value in it may nest 255 levels.
struct ScriptCase {
  const char* name;
  std::string js;        // the value in the script
  std::string json;      // what the script's JSON.stringify writes ("": not JSON)
  std::string expected;  // native code's view, as toJsonText ("": refused)
};

// The cases are built once on the heap and never freed, so the returned reference stays valid for
// every test. Note that the 2^63 and 2^64 row expects native code to keep exact integers where the
// script's JSON rounds, with 2^64 as a double. The 256-level row is refused because the arguments
// array adds one more level.
const std::vector<ScriptCase>& ScriptCases() {
  static const auto* cases = new std::vector<ScriptCase>{
      {"lone high surrogate", R"('a\ud83db')", R"("a\ud83db")", "\"a" + kFffd + "b\""},
      {"lone low surrogate", R"('\ude00x')", R"("\ude00x")", "\"" + kFffd + "x\""},
      {"emoji", R"('\ud83d\ude00')", R"("\ud83d\ude00")", "\"" + kEmoji + "\""},
      {"swapped halves", R"('\ude00\ud83d')", R"("\ude00\ud83d")", "\"" + kFffd + kFffd + "\""},
      {"non-finite", "[NaN, Infinity, -Infinity]", "[null,null,null]", "[null,null,null]"},
      {"2^53", "[Math.pow(2, 53), Math.pow(2, 53) + 2]", "[9007199254740992,9007199254740994]",
       "[9007199254740992,9007199254740994]"},
      {"2^63 and 2^64", "[Math.pow(2, 63), Math.pow(2, 64), -Math.pow(2, 63)]",
       "[9223372036854776000,18446744073709552000,-9223372036854776000]",
       "[9223372036854775808,18446744073709551616.0,-9223372036854775808]"},
      {"fractions", "[0.1, 3.0, -0, 1e21]", "[0.1,3,0,1e+21]", "[0.1,3,0,1e+21]"},
      {"key order", "{zeta: 1, alpha: {b: 2, a: 3}, mid: 4}",
       R"({"zeta":1,"alpha":{"b":2,"a":3},"mid":4})", R"({"zeta":1,"alpha":{"b":2,"a":3},"mid":4})"},
      {"index keys first", "{b: 1, 2: 2, a: 3, 1: 4}", R"({"1":4,"2":2,"b":1,"a":3})",
       R"({"1":4,"2":2,"b":1,"a":3})"},
      {"absent and null", "{a: undefined, b: null, f: function () {}, l: [undefined]}",
       R"({"b":null,"l":[null]})", R"({"b":null,"l":[null]})"},
      {"255 levels", "JSON.parse('" + Nested(255) + "')", Nested(255), Nested(255)},
      {"256 levels", "JSON.parse('" + Nested(256) + "')", Nested(256), ""},
      {"oversize", "'x'.repeat(" + std::to_string(kMaxBytes) + ")",
       "\"" + std::string(kMaxBytes, 'x') + "\"", ""},
      {"cycle", "(function () { var o = {}; o.self = [o]; return o; })()", "", ""},
  };
  return *cases;
}

// Values native code makes, and what the script sees of them.
struct NativeCase {
  const char* name;
  Value value;
  std::string expected;  // as toJsonText once back in native code ("": refused)
};

// The list is built afresh for each fixture because its values hold a cycle and shared subtrees,
// and TearDown alters the cycle.
std::vector<NativeCase> NativeCases() {
  // The array's only element is a dictionary whose "back" is the array itself.
  Value cycle = Value::NewArray();
  cycle.array()->push_back(MakeDictionary({{"back", cycle}}));
  // Each of the 40 passes puts the same value in twice. That leaves 41 distinct arrays, but
  // expanded as a tree they hold 2^40 leaves, so the case must be refused and never written out in
  // full.
  Value shared = MakeArray({"leaf"});
  for (int i = 0; i < 40; ++i) shared = MakeArray({shared, shared});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  return {
      {"integers past 2^53", MakeArray({int64_t{9007199254740993}, UINT64_MAX, INT64_MIN}),
       "[9007199254740992,18446744073709551616.0,-9223372036854775808]"},
      {"doubles", MakeArray({1.0, 0.5, nan, inf, -inf}), "[1,0.5,null,null,null]"},
      {"text", Value("\x01\n\"" + kEmoji), R"("\u0001\n\")" + kEmoji + "\""},
      {"key order", MakeDictionary({{"zeta", 1}, {"alpha", nullptr}, {"mid", MakeArray({})}}),
       R"({"zeta":1,"alpha":null,"mid":[]})"},
      {"index keys first", MakeDictionary({{"b", 1}, {"2", 2}, {"a", 3}, {"1", 4}}),
       R"({"1":4,"2":2,"b":1,"a":3})"},
      {"255 levels", NestedValue(255), Nested(255)},
      {"256 levels", NestedValue(256), ""},
      {"oversize", Value(std::string(kMaxBytes, 'x')), ""},
      {"shared children", shared, ""},
      {"cycle", cycle, ""},
  };
}

class CrossingTest : public ::testing::Test {
 protected:
  // Recorder and CrossingModule::Values are statics shared by all tests, so both are reset. After
  // this, Crossing.make(i) answers with cases_[i].value, which makes make(3) the key-order case
  // and emit(9) the cycle.
  void SetUp() override {
    Recorder::Clear();
    cases_ = NativeCases();
    CrossingModule::Values.clear();
    for (const NativeCase& c : cases_) CrossingModule::Values.push_back(c.value);
    limits_.maxBytes = kMaxBytes;
  }
  void TearDown() override {
    // The runtime is invalidated before the bridge it was started on.
    if (runtime_) runtime_->invalidate();
    if (bridge_) {
      bridge_->invalidate();
      EXPECT_TRUE(bridge_->waitUntilInvalidated(kCrossingLimit));
    }
    CrossingModule::Values.clear();
    // Break the cycle so it can be freed.
    for (NativeCase& c : cases_) {
      // The cycle case is found by checking that its first element's "back" is this very array.
      // Emptying the array breaks the reference loop.
      if (c.value.isArray() && c.value[size_t{0}]["back"].identical(c.value)) c.value.array()->clear();
    }
  }
  void StartBridge() {
    bridge_ = Bridge::Create({"", Value(), {"Echo", "Crossing", "Recorder"}});
    bridge_->start();
  }
  // The runtime gets the same limits the driver tests pass to Attach, so the two paths can be
  // compared.
  void StartRuntime() {
    StartBridge();
    ScriptRuntimeOptions options;
    options.crossingLimits = limits_;
    runtime_ = ScriptRuntime::Start(bridge_, std::move(options));
  }
  // Recorder's [index, value] entries by index, once `count` are there.
  std::map<int64_t, Value> Cases(size_t count) {
    // Entries are keyed by their index because promises may settle out of order. A later entry
    // with the same index overwrites an earlier one.
    std::map<int64_t, Value> out;
    EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(
        [&] { return Recorder::Entries().size() >= count; }, kCrossingLimit));
    for (const Value& e : Recorder::Entries()) out[*e[size_t{0}].toInt64()] = e[1];
    return out;
  }

  corvane::testing::PlatformLogCapture log_;
  std::vector<NativeCase> cases_;
  CrossingLimits limits_;
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptRuntime> runtime_;
};

// Script values go to native code and back through a promise, then to the
// recorder; one that cannot cross rejects the promise with a code.
TEST_F(CrossingTest, ScriptValuesThroughTheRuntime) {
  StartRuntime();
  const auto& cases = ScriptCases();
  std::string source = "var R = NativeModules.Recorder;\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    // There is one line per case. A resolved value is recorded as it came back, and a rejection is
    // recorded as its code and message.
    source += "NativeModules.Echo.resolve(" + cases[i].js + ").then(function (v) { R.recordCase(" +
              std::to_string(i) + ", v); }, function (e) { R.recordCase(" + std::to_string(i) +
              ", {code: e.code, message: e.message}); });\n";
  }
  runtime_->evaluate(source, "cases.js");
  std::map<int64_t, Value> seen = Cases(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Value& v = seen[static_cast<int64_t>(i)];
    if (cases[i].expected.empty()) {
      EXPECT_EQ(v["code"].toString(), kCannotCrossCode) << v.toJsonText().substr(0, 200);
      EXPECT_EQ(v["message"].string()->rfind("arguments of Echo.resolve cannot cross: ", 0), 0u);
    } else {
      EXPECT_EQ(v.toJsonText(), cases[i].expected);
    }
  }
  // Every failure must come back as a rejection the script handles, never as an uncaught
  // exception.
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

// A call to a method that carries secrets leaves its crossing text zeroed;
// the method still gets the whole value. Other calls are left as they are.
TEST_F(CrossingTest, SecretCallsLeaveNoTextBehind) {
  std::mutex mutex;
  std::vector<std::u16string> texts;
  // The observer is handed each crossing text. The lock guards texts because calls may come from
  // other threads.
  SetCrossingTextObserverForTesting([&](std::u16string_view text) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.emplace_back(text);
  });
  Recorder::Clear();
  StartRuntime();
  runtime_->evaluate(
      "NativeModules.Recorder.recordSecret({key: [171, 205, 239]});\n"
      "NativeModules.Recorder.record('plain words');\n",
      "secret.js");
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return Recorder::Entries().size() >= 2; }, kCrossingLimit));
  // The observer is removed before texts is read, so nothing writes to it afterwards.
  SetCrossingTextObserverForTesting(nullptr);
  EXPECT_EQ(Recorder::Entries()[0].toJsonText(), R"({"key":[171,205,239]})");
  EXPECT_EQ(Recorder::Entries()[1].toJsonText(), R"("plain words")");
  std::lock_guard<std::mutex> lock(mutex);
  // This is the secret call's argument array as JSON. A text of the same length made only of zero
  // characters counts as its wiped copy.
  const std::u16string secret = uR"([{"key":[171,205,239]}])";
  bool wiped = false, plain = false;
  for (const std::u16string& text : texts) {
    // No text seen contains the secret's numbers, so the observer only ever sees that call's text
    // after wiping.
    EXPECT_EQ(text.find(u"171,205,239"), std::u16string::npos);
    wiped = wiped || (text.size() == secret.size() &&
                      text.find_first_not_of(u'\0') == std::u16string::npos);
    plain = plain || text.find(u"plain words") != std::u16string::npos;
  }
  EXPECT_TRUE(wiped);
  EXPECT_TRUE(plain);
}

// The driver reads the same script text through the same crossing.
TEST_F(CrossingTest, ScriptValuesThroughTheDriver) {
  StartBridge();
  auto driver = ScriptDriver::Attach(bridge_, limits_);
  const auto& cases = ScriptCases();
  size_t sent = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    // A case with no JSON form, the cycle, cannot be written as driver input.
    if (cases[i].json.empty()) continue;
    SCOPED_TRACE(cases[i].name);
    // Each case gets its own id pair: 1000 + 2i for resolve and the next number for reject. Both
    // are appended after the value, giving the arguments [value, resolveId, rejectId].
    int64_t id = 1000 + 2 * static_cast<int64_t>(i);
    std::string args = "[" + cases[i].json + "," + std::to_string(id) + "," +
                       std::to_string(id + 1) + "]";
    bool made = driver->callJson("Echo", "resolve", args);
    // A refused case makes callJson return false and produces no record, so sent counts only the
    // calls that were made.
    EXPECT_EQ(made, !cases[i].expected.empty());
    if (!made) continue;
    ASSERT_TRUE(driver->waitForRecords(++sent, kCrossingLimit));
    ScriptDriver::Record r = driver->records().back();
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.payload[size_t{0}].toJsonText(), cases[i].expected);
  }
}

// Native values reach the script as replies, and come back; a reply that
// cannot cross rejects its promise instead.
TEST_F(CrossingTest, NativeValuesThroughTheRuntime) {
  StartRuntime();
  const std::vector<NativeCase>& cases = cases_;
  std::string source = "var R = NativeModules.Recorder;\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string n = std::to_string(i);
    source += "NativeModules.Crossing.make(" + n + ").then(function (v) { R.recordCase(" + n +
              ", v); }, function (e) { R.recordCase(" + n +
              ", {code: e.code, message: e.message}); });\n";
  }
  // The key order as the script itself sees it.
  source += "NativeModules.Crossing.make(3).then(function (v) { R.recordCase(100, "
            "Object.keys(v)); });\n";
  runtime_->evaluate(source, "native.js");
  std::map<int64_t, Value> seen = Cases(cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Value& v = seen[static_cast<int64_t>(i)];
    if (cases[i].expected.empty()) {
      EXPECT_EQ(v["code"].toString(), kCannotCrossCode) << v.toJsonText().substr(0, 200);
      EXPECT_EQ(v["message"].string()->rfind("reply cannot cross: ", 0), 0u);
    } else {
      EXPECT_EQ(v.toJsonText(), cases[i].expected);
    }
  }
  // Object.keys in the script follows the order the dictionary was built in, not sorted order.
  EXPECT_EQ(seen[100], MakeArray({"zeta", "alpha", "mid"}));
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

TEST_F(CrossingTest, NativeValuesThroughTheDriver) {
  StartBridge();
  auto driver = ScriptDriver::Attach(bridge_, limits_);
  const std::vector<NativeCase>& cases = cases_;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    int64_t id = driver->callWithPromise("Crossing", "make", MakeArray({static_cast<int64_t>(i)}));
    // Each call is awaited in turn, so the last record always belongs to this call.
    ASSERT_TRUE(driver->waitForRecords(i + 1, kCrossingLimit));
    ScriptDriver::Record r = driver->records().back();
    EXPECT_EQ(r.id, id);
    if (cases[i].expected.empty()) {
      EXPECT_EQ(r.kind, Kind::kReject);
      EXPECT_EQ(r.payload["code"].toString(), kCannotCrossCode);
    } else {
      EXPECT_EQ(r.kind, Kind::kResolve);
      EXPECT_EQ(r.payload.toJsonText(), cases[i].expected);
    }
  }
}

// A call that cannot cross settles whatever waits for it: a promise rejects,
// the last callback gets the error form, a call with neither throws. Events
// that cannot cross are dropped with a log line; the next ones arrive.
TEST_F(CrossingTest, CallsThatCannotCrossSettle) {
  StartRuntime();
  // The script covers each way of settling. The cyclic value goes to a callback, the 300-level
  // value to a promise, and the oversized text to a call with neither, which throws. pastArity
  // answers a callback, event 9 is a cycle that gets dropped, and event 0 arrives.
  runtime_->evaluate(R"JS(
    var R = NativeModules.Recorder;
    var cyclic = {}; cyclic.self = cyclic;
    var deep = JSON.parse(')JS" + Nested(300) + R"JS(');
    NativeModules.Echo.echo(cyclic, function (error) { R.recordCase(0, error); });
    NativeModules.Echo.resolve(deep).catch(function (e) { R.recordCase(1, {code: e.code}); });
    try {
      R.record('x'.repeat(100000));
    } catch (e) {
      R.recordCase(2, {code: e.code, message: e.message});
    }
    NativeModules.Crossing.pastArity(function () {
      R.recordCase(3, Array.prototype.slice.call(arguments));
    });
    new NativeEventEmitter('Crossing').addListener('value', function (body) {
      R.recordCase(4, body);
    });
    NativeModules.Crossing.emit(9);  // a cycle: dropped
    NativeModules.Crossing.emit(0);
    console.log('half \ud83d of an emoji');
  )JS", "settle.js");
  std::map<int64_t, Value> seen = Cases(5);
  EXPECT_EQ(seen[0]["code"].toString(), kCannotCrossCode);
  EXPECT_NE(seen[0]["message"].string()->find("cyclic"), std::string::npos);
  EXPECT_EQ(seen[1]["code"].toString(), kCannotCrossCode);
  EXPECT_EQ(seen[2]["code"].toString(), kCannotCrossCode);
  // The limit named in the message is kMaxBytes.
  EXPECT_EQ(seen[2]["message"].toString(),
            "arguments of Recorder.record cannot cross: longer than 65536 bytes");
  EXPECT_EQ(seen[3], MakeArray({nullptr, 0, false, false}));
  // The event body arrives as the index followed by case 0's value.
  EXPECT_EQ(seen[4].toJsonText(), "[0," + cases_[0].expected + "]");
  bool dropped = false, logged = false;
  for (const auto& [level, line] : log_.Lines()) {
    dropped = dropped || line == "event \"value\" of Crossing cannot cross: contains a cycle; dropped";
    // The lone surrogate in console.log text is logged, with the "script: " prefix, as kFffd.
    logged = logged || line == "script: half " + kFffd + " of an emoji";
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(logged);
  EXPECT_EQ(runtime_->exceptionCount(), 0u);
}

// The driver settles the same way, also for calls the bridge refuses.
TEST_F(CrossingTest, DriverSettlesWhatCannotCross) {
  StartBridge();
  auto driver = ScriptDriver::Attach(bridge_, limits_);
  // At 300 levels the value is past the depth limit, so the callback gets the error form instead
  // of the value.
  int64_t deep = driver->callWithCallback("Echo", "echo", MakeArray({NestedValue(300)}));
  // A method that does not exist rejects the promise with the refused code, not the cannot-cross
  // code.
  int64_t missing = driver->callWithPromise("Echo", "nope", Value::NewArray());
  // With no callback or promise there is nothing to settle: the call returns false and adds no
  // record, so only two records are awaited.
  EXPECT_FALSE(driver->call("Recorder", "record", MakeArray({std::string(100000, 'x')})));
  ASSERT_TRUE(driver->waitForRecords(2, kCrossingLimit));
  std::vector<ScriptDriver::Record> records = driver->records();
  EXPECT_EQ(records[0].id, deep);
  EXPECT_EQ(records[0].kind, Kind::kCallback);
  EXPECT_EQ(records[0].payload[size_t{0}]["code"].toString(), kCannotCrossCode);
  EXPECT_EQ(records[1].id, missing);
  EXPECT_EQ(records[1].kind, Kind::kReject);
  EXPECT_EQ(records[1].payload, CrossingError(kCallRefusedCode, "no method nope in native module Echo"));
}

}  // namespace
}  // namespace bridge
