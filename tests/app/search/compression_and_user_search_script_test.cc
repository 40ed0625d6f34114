// The compression and user search modules driven by real JavaScript.
#include <gtest/gtest.h>

#include "platform/bridge/framework_modules.h"
#include "platform/bridge/script_runtime.h"
#include "platform/foundation/run_loop.h"
#include "tests/app/app_test_support.h"
#include "tests/support/platform_log_capture.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using bridge::Value;
using testing::AppTestRecorder;
using testing::Deflater;

// Bounds every recorder wait and the final invalidation wait; a wait that runs out returns what it
// has, and the size assertions then fail.
constexpr foundation::Duration kScriptLimit = 10s;

// The listeners copy each socket message, socket failure and search reply into the recorder under
// its own key, so WaitFor can pick them out. Socket 11, the id the test delivers frames on, gets
// zlib stream support. The query q1 filters on guild g9 with a booster of 2 for user 100.
const char kBundle[] = R"JS(
var R = NativeModules.AppTestRecorder;
var sockets = new NativeEventEmitter('WebSocketModule');
sockets.addListener('websocketMessage', function (e) { R.record({message: e}); });
sockets.addListener('websocketFailed', function (e) { R.record({failed: e}); });
NativeModules.CVNCompressionManager.enableZlibStreamSupport(11);

var search = new NativeEventEmitter('UserSearchWorkerManager');
search.addListener('ReturnResults', function (r) { R.record({results: r}); });
var worker = NativeModules.UserSearchWorkerManager;
worker.onmessage({type: 'UPDATE_USERS', payload: [
  {id: '100', username: 'Alice', g9: 'Mally'}, {id: '101', username: 'Bob', g9: null}]});
worker.onmessage({type: 'QUERY_SET', uuid: 'q1',
                  payload: {query: 'al', filters: {guild: 'g9'}, limit: 5, boosters: {'100': 2}}});
R.record({ready: true});
)JS";

class CompressionAndUserSearchScriptTest : public ::testing::Test {
 protected:
  // Clears entries left by earlier tests so counts start at zero.
  void SetUp() override { AppTestRecorder::Clear(); }
  // Waits until the recorder holds `count` entries with `key`; returns them.
  std::vector<Value> WaitFor(const char* key, size_t count) {
    std::vector<Value> found;
    foundation::RunLoop::Main()->runUntil(
        [&] {
          // The list is rebuilt from the whole recorder on each poll, so no entry is counted twice
          // across polls.
          found.clear();
          for (const Value& v : AppTestRecorder::Entries()) {
            if (v.dictionary()->contains(key)) found.push_back(v[key]);
          }
          return found.size() >= count;
        },
        kScriptLimit);
    return found;
  }

  corvane::testing::PlatformLogCapture logs_;
};

TEST_F(CompressionAndUserSearchScriptTest, BundleInflatesFramesAndSearchesUsers) {
  auto bridge = bridge::Bridge::Create(
      {"", Value(), {"WebSocketModule", "CVNCompressionManager", "UserSearchWorkerManager", "AppTestRecorder"}});
  bridge->start();
  auto runtime = bridge::ScriptRuntime::Start(bridge);
  runtime->evaluate(kBundle, "app.js");
  // The bundle runs asynchronously; waiting for its ready record makes sure the listeners and
  // stream support exist before any frame arrives.
  ASSERT_EQ(WaitFor("ready", 1).size(), 1u);

  auto webSocket = bridge->moduleAs<bridge::WebSocketModule>("WebSocketModule");
  Deflater sender;
  // A true flag sends the data through the inflater and a false one passes it on unchanged; the
  // third frame does not inflate, giving a message with null data and one failure event carrying
  // the inflater's error.
  webSocket->deliverMessage(11, {true, sender.Message(R"({"t":"READY"})")});
  webSocket->deliverMessage(11, {false, "as sent"});
  webSocket->deliverMessage(11, {true, "\x07\x00"});
  std::vector<Value> messages = WaitFor("message", 3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["data"].toString(), R"({"t":"READY"})");
  EXPECT_EQ(messages[0]["type"].toString(), "text");
  EXPECT_EQ(messages[1]["data"].toString(), "as sent");
  EXPECT_TRUE(messages[2]["data"].isNull());
  std::vector<Value> failed = WaitFor("failed", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["id"].toInt64(), 11);
  EXPECT_NE(failed[0]["message"].toString()->find("invalid block type"), std::string::npos);

  // Alice's username begins with "al" for a base of 10, and her booster 2 gives 20; her nickname
  // Mally only contains "al", 5 times 2 is 10, so the username stays her best candidate.
  std::vector<Value> results = WaitFor("results", 1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["uuid"].toString(), "q1");
  EXPECT_EQ(results[0]["payload"]["query"].toString(), "al");
  // Bob is a member without a nickname: he passes the filter but does not match.
  EXPECT_EQ(results[0]["payload"]["results"],
            *Value::ParseJson(R"([{"comparator": "Alice", "score": 20, "id": "100", "username": "Alice"}])"));

  // The runtime is invalidated before the bridge it was started on.
  runtime->invalidate();
  bridge->invalidate();
  EXPECT_TRUE(bridge->waitUntilInvalidated(kScriptLimit));
}

}  // namespace
}  // namespace cvn
