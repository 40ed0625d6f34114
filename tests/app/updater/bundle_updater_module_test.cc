// "BundleUpdaterManager" seen from real JavaScript in a root view.
#include "app/updater/bundle_updater_manager.h"

#include <gtest/gtest.h>

#include "platform/bridge/root_view.h"
#include "tests/app/app_test_support.h"
#include "tests/app/updater/bundle_update_fixture.h"

namespace cvn {
namespace {

using foundation::Value;

using testing::AppTestRecorder;

// The same script as built in and as served; only its origin differs.
std::string Script(const char* origin) {
  return std::string("var ORIGIN = '") + origin + "';\n" + R"JS(
var R = NativeModules.AppTestRecorder;
new NativeEventEmitter('BundleUpdaterManager').addListener('BundleDownloaded', function (e) {
  R.record({origin: ORIGIN, downloaded: e});
});
NativeModules.BundleUpdaterManager.getInitialBundleDownloaded().then(function (v) {
  R.record({origin: ORIGIN, initial: v});
});
AppRegistry.registerComponent('Corvane', function () { return function () {}; });
)JS";
}

// Replaces the built-in bundle with the recording script and publishes build 101, whose
// main.jsbundle is the same script marked "served", so each recorded entry shows which bundle ran.
class BundleUpdaterModuleTest : public testing::BundleUpdateFixture {
 protected:
  void SetUp() override {
    // Must run first: it makes the resources folder and the server that the lines below write
    // into.
    BundleUpdateFixture::SetUp();
    // The recorder is cleared so that entries from earlier tests do not count toward the WaitFor
    // totals.
    AppTestRecorder::Clear();
    Write(resources_ / "main.jsbundle", Script("built-in"));
    Publish(R"({"metadata": {"build": "101", "confirm_update": true},
                "hashes": {"main.jsbundle": "h2", "assets/a.png": "p1"}})",
            "101", {{"main.jsbundle", Script("served")}});
  }

  // Reads the bundle URL and launch options when called, so a view launched after an applied check
  // starts from the cached bundle; StartUpdater must have run, since updater_ is used.
  std::unique_ptr<bridge::RootView> Launch() {
    bridge::RootView::Options options;
    options.bundleURL = updater_->bundleURL();
    options.moduleName = "Corvane";
    options.launchOptions = updater_->launchOptions();
    options.modules = {"BundleUpdaterManager", "AppTestRecorder"};
    return std::make_unique<bridge::RootView>(options);
  }

  // Waits for `count` entries holding `key`; returns them.
  std::vector<Value> WaitFor(const char* key, size_t count) {
    std::vector<Value> found;
    foundation::RunLoop::Main()->runUntil(
        [&] {
          // Entries() returns every entry so far, so the list is rebuilt on each poll and counts
          // add up across reloads and launches; after kWait it may hold fewer than `count`, which
          // callers assert on.
          found.clear();
          for (const Value& v : AppTestRecorder::Entries()) {
            if (v.dictionary()->contains(key)) found.push_back(v);
          }
          return found.size() >= count;
        },
        testing::kWait);
    return found;
  }
};

TEST_F(BundleUpdaterModuleTest, EventInitialEntryAndReload) {
  StartUpdater();
  auto view = Launch();
  ASSERT_TRUE(view->bridge()->moduleAs<CVNBundleUpdaterManager>("BundleUpdaterManager"));
  std::vector<Value> initial = WaitFor("initial", 1);
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0]["origin"].toString(), "built-in");
  // The key must be present, so the null below is the value the promise resolved with.
  EXPECT_TRUE(initial[0].dictionary()->contains("initial"));
  EXPECT_TRUE(initial[0]["initial"].isNull());

  // The running view keeps the built-in bundle; only the event reaches its listener.
  ASSERT_EQ(Check().outcome, CVNBundleCheckResult::Outcome::kApplied);
  std::vector<Value> downloaded = WaitFor("downloaded", 1);
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_EQ(downloaded[0]["downloaded"], *Value::ParseJson(R"({"versionRequired": true})"));

  // A reload runs the bundle the runtime started with, with its launch options.
  view->runtime()->evaluate("NativeModules.BundleUpdaterManager.reload();", "reload.js");
  initial = WaitFor("initial", 2);
  ASSERT_EQ(initial.size(), 2u);
  EXPECT_EQ(initial[1]["origin"].toString(), "built-in");
  EXPECT_TRUE(initial[1]["initial"].isNull());
  // The reload brings no second download event: the count stays at one.
  EXPECT_EQ(WaitFor("downloaded", 1).size(), 1u);

  // The next launch starts from the stored bundle with the updater's options.
  view.reset();
  view = Launch();
  initial = WaitFor("initial", 3);
  ASSERT_EQ(initial.size(), 3u);
  EXPECT_EQ(initial[2]["origin"].toString(), "served");
  EXPECT_EQ(initial[2]["initial"], *Value::ParseJson(R"({"versionRequired": true})"));
  view.reset();
}

}  // namespace
}  // namespace cvn
