// The information modules' constants, gathered by a real bridge.
#include <gtest/gtest.h>

#include "app/info_dictionary_manager.h"
#include "app/modules/device_manager.h"
#include "app/modules/localization_manager.h"
#include "app/modules/safe_area_insets.h"
#include "app/modules/user_defaults.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/root_view.h"
#include "platform/bridge/script_driver.h"
#include "platform/media/camera_authorization.h"
#include "platform/services/advertising_identifier.h"
#include "platform/services/secret_store.h"
#include "platform/services/store_review.h"
#include "platform/ui/application.h"
#include "platform/ui/device.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/screen.h"
#include "platform/ui/window.h"
#include "tests/app/app_test_support.h"
#include "tests/app/updater/bundle_update_fixture.h"

namespace cvn {
namespace {

using foundation::Value;

// Builds on BundleUpdateFixture for resources_, data_, Write and the update helpers. TearDown
// resets the device record, main screen and advertising id before the base teardown runs.
class InfoModulesTest : public testing::BundleUpdateFixture {
 protected:
  void TearDown() override {
    ui::Device::Current().reset();
    ui::Screen::Main().reset();
    services::SetAdvertisingIdentifierForTesting(std::nullopt);
    BundleUpdateFixture::TearDown();
  }
  // The constants a fresh bridge gathers for `module`.
  static Value Constants(const std::string& module) {
    // Each call starts a new bridge with only `module` registered, so values changed between calls
    // show up. It takes the constants of the config entry with that name (a later match replaces
    // an earlier one), and returns a null Value if there is none.
    auto bridge = bridge::Bridge::Create({"", Value(), {module}});
    bridge->start();
    Value config = bridge->moduleConfig();
    Value constants;
    for (const Value& m : *config.array()) {
      if (m["name"].toString() == module) constants = m["constants"];
    }
    // The bridge is invalidated and awaited before returning, so no module from this gathering
    // outlives the call.
    bridge->invalidate();
    EXPECT_TRUE(bridge->waitUntilInvalidated(testing::kWait));
    return constants;
  }
};

TEST_F(InfoModulesTest, AppOpenedTimestampIsFlooredMilliseconds) {
  struct Case {
    Value stored;
    double expected;
  } cases[] = {
      {1.9999, 1999},
      {1700000000.123456, 1700000000123},
      {Value(), 0},       // never written
      {"soon", 0},        // not a number
  };
  auto defaults = foundation::UserDefaults::Standard();
  for (const Case& c : cases) {
    defaults->set("app_opened_timestamp", c.stored);
    EXPECT_EQ(Constants("InfoDictionaryManager")["AppOpenedTimestamp"].toDouble(), c.expected)
        << c.stored.toJsonText();
  }
}

TEST_F(InfoModulesTest, InfoDictionaryConstants) {
  Write(resources_ / "info.json",
        R"({"Identifier": "app.test", "ShortVersionString": "1.0", "Version": "77"})");
  // The bundle reads info.json from this folder, and that file supplies Identifier, Version and
  // Build below.
  foundation::Bundle::Main().setResourceFolder(resources_);
  Value c = Constants("InfoDictionaryManager");
  // The key order is part of what is checked, not just the set of keys.
  EXPECT_EQ(c.dictionary()->keys(),
            (std::vector<std::string>{"Identifier", "Version", "Build", "Manifest",
                                      "DeviceAdvertiserID", "DeviceVendorID", "ReleaseChannel",
                                      "AppOpenedTimestamp"}));
  EXPECT_EQ(c["Identifier"].toString(), "app.test");
  EXPECT_EQ(c["Version"].toString(), "1.0");
  EXPECT_EQ(c["Build"].toString(), "77");
  EXPECT_EQ(c["Manifest"].toString(), "");  // nothing applied
  EXPECT_EQ(c["DeviceAdvertiserID"].toString(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(c["ReleaseChannel"].toString(), "stable");
  // The vendor id stays with the installation.
  std::string vendor = c["DeviceVendorID"].toString().value_or("");
  EXPECT_EQ(vendor.size(), 36u);
  foundation::UserDefaults::SetStorageFolder(data_ / "defaults");  // a restart
  EXPECT_EQ(Constants("InfoDictionaryManager")["DeviceVendorID"].toString(), vendor);

  // A test edition by its receipt name; an update applied shows at the
  // next gathering; absent info values report "".
  Write(resources_ / "info.json", R"({"StoreReceiptName": "sandboxReceipt"})");
  foundation::Bundle::Main().setResourceFolder(resources_);
  services::SetAdvertisingIdentifierForTesting("6D92078A-8246-4BA4-AE5B-76104861E7DC");
  // The published build is applied before the next gathering, so Manifest then shows the applied
  // manifest's value as quoted text.
  PublishBuild101();
  StartUpdater();
  ASSERT_EQ(Check().outcome, CVNBundleCheckResult::Outcome::kApplied);
  c = Constants("InfoDictionaryManager");
  EXPECT_EQ(c["ReleaseChannel"].toString(), "qvt");
  EXPECT_EQ(c["Manifest"].toString(), "\"E1\"");
  EXPECT_EQ(c["Identifier"].toString(), "");
  EXPECT_EQ(c["DeviceAdvertiserID"].toString(), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
}

TEST_F(InfoModulesTest, DeviceAndLanguage) {
  ui::Device::Current().setRecord({"iPad", "Kitchen", "iOS", "15.1", ""});
  Value d = Constants("DeviceManager");
  EXPECT_EQ(d["model"].toString(), "iPad");
  EXPECT_EQ(d["name"].toString(), "Kitchen");
  EXPECT_EQ(d["systemVersion"].toString(), "15.1");
  // platform must match CVNDeviceManager::HardwarePlatform and must not be empty.
  EXPECT_EQ(d["platform"].toString(), CVNDeviceManager::HardwarePlatform());
  EXPECT_FALSE(CVNDeviceManager::HardwarePlatform().empty());

  corvane::testing::PlatformLogCapture log;
  std::string language = Constants("LocalizationManager")["Language"].toString().value_or("");
  EXPECT_FALSE(language.empty());
  auto bridge = bridge::Bridge::Create({"", Value(), {"LocalizationManager"}});
  bridge->start();
  auto driver = bridge::ScriptDriver::Attach(bridge);
  auto defaults = foundation::UserDefaults::Standard();
  // The helper calls the method, waits on the module's own queue until the write has run, and
  // returns AppleLanguages as JSON text, or "absent" if the key is missing.
  auto stored = [&](const char* argsJson) {
    driver->callJson("LocalizationManager", "setAppleLanguages", argsJson);
    bridge->methodQueueOf("LocalizationManager")->sync([] {});
    return defaults->object("AppleLanguages").value_or(Value("absent")).toJsonText();
  };
  EXPECT_EQ(stored(R"([["xx-YY", "en"]])"), R"(["xx-YY","en"])");
  EXPECT_EQ(stored("[[]]"), "[]");
  // Anything but an array of strings is logged and left.
  EXPECT_EQ(stored(R"([["de", 5]])"), "[]");
  EXPECT_EQ(stored(R"(["de"])"), "[]");
  EXPECT_EQ(log.Count("setAppleLanguages"), 2u);
  // The order shows at the next launch, not in this process.
  EXPECT_EQ(Constants("LocalizationManager")["Language"].toString(), language);
  bridge->invalidate();
  EXPECT_TRUE(bridge->waitUntilInvalidated(testing::kWait));
}

TEST_F(InfoModulesTest, SafeAreaInsetsByVersionAndWindow) {
  // The expected values show the order here is top 47, left 1, bottom 34 and right 2.
  ui::Screen::Main().setSafeAreaInsets({47, 1, 34, 2});
  struct Case {
    const char* version;
    bool window;
    const char* expected;
  } cases[] = {
      {"10.3", true, R"({"top":0,"bottom":0,"left":0,"right":0})"},
      {"11.0", true, R"({"top":47.0,"bottom":34.0,"left":1.0,"right":2.0})"},
      {"11.0", false, R"({"top":0.0,"bottom":0.0,"left":0.0,"right":0.0})"},
  };
  for (const Case& c : cases) {
    ui::Device::Current().setRecord({"iPhone", "iPhone", "iOS", c.version, ""});
    std::shared_ptr<ui::Window> window;
    if (c.window) {
      window = ui::Make<ui::Window>();
      window->makeKeyAndVisible();
    }
    Value insets = Constants("CVNSafeAreaInsets");
    EXPECT_EQ(insets.toJsonText(), c.expected) << c.version << " " << c.window;
    // Integer zeros before 11, doubles after.
    EXPECT_EQ(insets["top"].type() == Value::Type::kDouble, std::string(c.version) == "11.0");
  }
}

// One bundle reads every constant and calls every method of these modules.
TEST_F(InfoModulesTest, ScriptSeesConstantsAndCallsEveryMethod) {
  testing::AppTestRecorder::Clear();
  // Secrets go under data_, and camera access is set to authorized, so
  // checkVideoAuthorizationStatus resolves to true.
  services::SecretStore::Default().setStorageFolder(data_ / "secrets");
  media::CameraAuthorization::Shared().setStatus(media::CameraAuthorizationStatus::kAuthorized);
  Write(resources_ / "main.jsbundle", R"JS(
var M = NativeModules, R = M.AppTestRecorder;
R.record({constants: {
  device: [M.DeviceManager.model, M.DeviceManager.name, M.DeviceManager.systemVersion,
           M.DeviceManager.platform],
  info: [M.InfoDictionaryManager.Version, M.InfoDictionaryManager.Manifest,
         M.InfoDictionaryManager.ReleaseChannel, M.InfoDictionaryManager.AppOpenedTimestamp],
  language: M.LocalizationManager.Language,
  insets: [M.CVNSafeAreaInsets.top, M.CVNSafeAreaInsets.bottom]}});
M.LocalizationManager.setAppleLanguages(['fr']);
M.ShareManager.setAuthenticationToken('tok', 'props');
M.ShareManager.setSelectedChannel('{"c":1}', '{"g":2}');
M.CacheManager.clearCache();
M.KeyboardManager.dismissGlobalKeyboard();
M.DeviceSettingsManager.openPrivacySettings();
M.AppStoreManager.requestReview();
var ticks = 0;
new NativeEventEmitter('CVNTimer').addListener('CVNTimer', function (e) {
  if (++ticks === 2) { M.CVNTimer.clearInterval(e.key); R.record({ticks: e}); }
});
M.CVNTimer.setInterval(5, 20);
M.CameraPermissionManager.checkVideoAuthorizationStatus().then(function (granted) {
  R.record({camera: granted});
});
AppRegistry.registerComponent('Corvane', function () { return function () {}; });
)JS");
  // 12.5 seconds should reach the script as 12500 milliseconds.
  foundation::UserDefaults::Standard()->set("app_opened_timestamp", 12.5);
  bridge::RootView::Options options;
  options.bundleURL = (resources_ / "main.jsbundle").string();
  options.moduleName = "Corvane";
  options.modules = {"DeviceManager", "InfoDictionaryManager", "LocalizationManager",
                     "CVNSafeAreaInsets", "ShareManager", "CacheManager", "KeyboardManager",
                     "DeviceSettingsManager", "CameraPermissionManager", "AppStoreManager",
                     "CVNTimer", "AppTestRecorder"};
  auto review = std::make_shared<services::RecordingStoreReview>();
  services::StoreReview::SetShared(review);
  {
    bridge::RootView view(options);
    // Returns the value from the first recorded dictionary that has `key`, or a null Value if none
    // does.
    auto entry = [](const char* key) {
      for (const Value& v : testing::AppTestRecorder::Entries()) {
        if (v.dictionary()->contains(key)) return v[key];
      }
      return Value();
    };
    // "setAppleLanguages" runs on the module's own queue.
    ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
        [&] { return !entry("ticks").isNull() && !entry("camera").isNull() &&
                     review->requests() == 1 && !ui::Application::Shared().openedURLs().empty() &&
                     foundation::UserDefaults::Standard()->object("AppleLanguages"); },
        testing::kWait));
    Value c = entry("constants");
    EXPECT_EQ(c["device"][3].toString(), CVNDeviceManager::HardwarePlatform());
    EXPECT_EQ(c["info"].toJsonText(), R"(["1.0","","stable",12500])");
    EXPECT_EQ(c["language"].toString(), foundation::PreferredLanguages().front());
    // There is no key window, so both insets read as 0.
    EXPECT_EQ(c["insets"].toJsonText(), "[0,0]");  // no key window
    // The second tick's payload carries the key 5 that setInterval was given.
    EXPECT_EQ(entry("ticks").toJsonText(), R"({"key":5})");
    EXPECT_EQ(entry("camera"), Value(true));
    view.invalidate();
  }
  std::optional<Value> languages = foundation::UserDefaults::Standard()->object("AppleLanguages");
  ASSERT_TRUE(languages);
  EXPECT_EQ(languages->toJsonText(), R"(["fr"])");
  // An empty task run synchronously on that queue guarantees the ShareManager writes have finished
  // before they are read back.
  AppGroupStoreQueue()->sync([] {});  // the store's writes run there
  EXPECT_EQ(getAuthenticationToken(), "tok");
  EXPECT_EQ(getSuperProperties(), "props");
  EXPECT_EQ(getSelectedGuild(), R"({"g":2})");
  // Resets the shared camera status, store review, secret folder and opened URLs, so later tests
  // start clean.
  media::CameraAuthorization::Shared().reset();
  services::StoreReview::SetShared(nullptr);
  services::SecretStore::Default().setStorageFolder({});
  ui::Application::Shared().clearOpenedURLs();
}

}  // namespace
}  // namespace cvn
