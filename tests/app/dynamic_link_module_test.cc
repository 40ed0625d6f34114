// "DynamicLinkManager" seen from real JavaScript: "getInitialURL" for each
// kind of launch.
#include <gtest/gtest.h>

#include "app/dynamic_link_manager.h"
#include "platform/bridge/root_view.h"
#include "platform/services/deep_link_client.h"
#include "tests/app/app_test_support.h"
#include "tests/app/updater/bundle_update_fixture.h"

namespace cvn {
namespace {

using foundation::MakeDictionary;
using foundation::Value;
using testing::AppTestRecorder;
using Answer = services::RecordingDeepLinkClient::UniversalAnswer;

// The bundle asks for the initial URL once and records what the promise resolves to, null
// included, as the url field of one entry.
constexpr char kScript[] = R"JS(
NativeModules.DynamicLinkManager.getInitialURL().then(function (url) {
  NativeModules.AppTestRecorder.record({url: url});
});
AppRegistry.registerComponent('Corvane', function () { return function () {}; });
)JS";

class DynamicLinkModuleTest : public testing::BundleUpdateFixture {
 protected:
  void SetUp() override {
    BundleUpdateFixture::SetUp();
    AppTestRecorder::Clear();
    // Clearing the first-link state here and again in TearDown keeps a link opened in one test
    // from answering getInitialURL in the next.
    CVNDynamicLinkManager::ResetFirstLinkForTesting();
    // The recording client becomes the shared one, so the manager's lookups get the answers each
    // test sets; TearDown puts null back.
    services::DeepLinkClient::SetShared(links_);
    Write(resources_ / "main.jsbundle", kScript);
  }
  void TearDown() override {
    services::DeepLinkClient::SetShared(nullptr);
    CVNDynamicLinkManager::ResetFirstLinkForTesting();
    BundleUpdateFixture::TearDown();
  }

  // Runs the bundle with `launchOptions`; the URL it was told, or "timeout".
  Value InitialURL(const Value& launchOptions) {
    // The recorder's list is global, so records from earlier runs are dropped before this bundle
    // starts.
    AppTestRecorder::Clear();
    bridge::RootView::Options options;
    options.bundleURL = (resources_ / "main.jsbundle").string();
    options.moduleName = "Corvane";
    options.launchOptions = launchOptions;
    options.modules = {"DynamicLinkManager", "AppTestRecorder"};
    bridge::RootView view(options);
    // Waits for the first record or gives up after kWait; done tells the two apart.
    bool done = foundation::RunLoop::Main()->runUntil(
        [] { return !AppTestRecorder::Entries().empty(); }, testing::kWait);
    // Exactly once, also when the client answers late.
    foundation::RunLoop::Main()->runFor(std::chrono::milliseconds(50));
    // One entry if the promise settled and none on timeout; a late second resolution would add a
    // second entry and fail here.
    EXPECT_EQ(AppTestRecorder::Entries().size(), done ? 1u : 0u);
    // The string "timeout" never equals any expected value in the cases, so a timeout always fails
    // the comparison.
    return done ? AppTestRecorder::Entries()[0]["url"] : Value("timeout");
  }

  // Launch options shaped like a user-activity launch: the type appears both under the outer type
  // key and as the activity's activityType, and webpageURL carries the link.
  static Value Browsing(const char* url, const char* type = "NSUserActivityTypeBrowsingWeb") {
    return MakeDictionary(
        {{"UIApplicationLaunchOptionsUserActivityDictionaryKey",
          MakeDictionary({{"UIApplicationLaunchOptionsUserActivityTypeKey", type},
                          {"UIApplicationLaunchOptionsUserActivityKey",
                           MakeDictionary({{"activityType", type}, {"webpageURL", url}})}})}});
  }

  // Each query it receives is recorded with its URL and whether it ran on the main thread, which
  // the end of the test checks.
  std::shared_ptr<services::RecordingDeepLinkClient> links_ =
      std::make_shared<services::RecordingDeepLinkClient>();
};

TEST_F(DynamicLinkModuleTest, GetInitialURLForEachKindOfLaunch) {
  // /u/1 is answered with an invite link and /u/none with no link; the custom scheme URL maps to
  // its own invite link.
  links_->setUniversalAnswer("https://corvane.app/u/1",
                             Answer{true, services::DeepLink{"https://corvane.app/invite/1"}, {}});
  links_->setUniversalAnswer("https://corvane.app/u/none", Answer{true, std::nullopt, "none"});
  links_->setCustomSchemeLink("corvane://deep", {"https://corvane.app/invite/deep"});

  struct Case {
    const char* name;
    Value launchOptions;
    bool openDeepLinkFirst;  // a custom-scheme deep link was opened before
    Value expected;
  };
  // A null expected value means the script received null. A launch URL that is not a string is
  // passed over, so the link opened first is reported; a universal link in the launch options is
  // answered even when it resolves to nothing.
  const Case cases[] = {
      {"no launch options", Value(), false, Value()},
      {"universal link, resolved", Browsing("https://corvane.app/u/1"), false,
       "https://corvane.app/invite/1"},
      {"universal link, unresolved", Browsing("https://corvane.app/u/none"), false, Value()},
      {"not a browsing activity", Browsing("https://corvane.app/u/1", "other"), false, Value()},
      {"custom scheme URL, declined", MakeDictionary({{"UIApplicationLaunchOptionsURLKey",
                                                       "corvane://deep"}}),
       false, Value()},
      {"custom scheme URL, first link opened",
       MakeDictionary({{"UIApplicationLaunchOptionsURLKey", "corvane://deep"}}), true,
       "https://corvane.app/invite/deep"},
      {"URL that is not a string", MakeDictionary({{"UIApplicationLaunchOptionsURLKey", 5}}),
       true, "https://corvane.app/invite/deep"},
      {"URL taken on wins over the first link", Browsing("https://corvane.app/u/none"), true,
       Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.openDeepLinkFirst) {
      ui::Application& app = ui::Application::Shared();
      CVNDynamicLinkManager::SetLinking({[](const std::string&, const Value&, const Value&) {
                                           return true;
                                         },
                                         nullptr});
      EXPECT_TRUE(CVNDynamicLinkManager::application(app, Value("corvane://deep"), {}, {}));
      CVNDynamicLinkManager::SetLinking(CVNDynamicLinkManager::DefaultLinking());
    } else {
      // Otherwise the first link left by an earlier case is cleared so it cannot answer this one.
      CVNDynamicLinkManager::ResetFirstLinkForTesting();
    }
    EXPECT_EQ(InitialURL(c.launchOptions), c.expected);
  }
  // The client is only ever asked on the main thread.
  for (const auto& call : links_->calls()) EXPECT_TRUE(call.onMainThread) << call.url;
}

}  // namespace
}  // namespace cvn
