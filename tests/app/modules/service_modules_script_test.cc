// One bundle of real JavaScript drives the sound, browser, CAPTCHA and
// composer modules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/modules/captcha_manager.h"
#include "platform/bridge/root_view.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/media/audio_player.h"
#include "platform/ui/mail_compose_view_controller.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/message_compose_view_controller.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "tests/app/app_test_support.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using foundation::Value;
using testing::AppTestRecorder;

// The bundle records each module's answer through AppTestRecorder under its own key. The prepare
// callback starts playback, so "finished" can only follow "prepared". The "solved" listener closes
// the CAPTCHA sheet itself, and the name registered here matches options.moduleName.
constexpr char kScript[] = R"JS(
var R = NativeModules.AppTestRecorder;
var S = NativeModules.SoundManager;
R.record({browser: [NativeModules.BrowserManager.selectedBrowser,
                    NativeModules.BrowserManager.isChromeInstalled]});
S.prepare('tone', 1, function (error, info) {
  R.record({prepared: [error, info]});
  S.play(1, function (ok) { R.record({finished: ok}); });
});
NativeModules.MailManager.compose({subject: 's'}, function (r) { R.record({compose: r}); });
NativeModules.MessageUIManager.send({body: 'b'}, function (a, b, c) { R.record({send: [a, b, c]}); });
new NativeEventEmitter('CaptchaManager').addListener('solved', function (token) {
  R.record({solved: token});
  NativeModules.CaptchaManager.closeCaptcha();
});
NativeModules.CaptchaManager.showCaptcha('site', 'dark', 'https://corvane.app/captcha');
AppRegistry.registerComponent('Corvane', function () { return function () {}; });
)JS";

TEST(ServiceModulesScriptTest, OneBundleDrivesEveryModule) {
  char pattern[] = "/tmp/corvane-services-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern then names the created folder.
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path root = pattern;
  std::ofstream(root / "main.jsbundle") << kScript;
  // These globals are set before the RootView exists so the modules the bridge creates start from
  // them; the disabled mail and text flags produce the "notAvailable" and [false, false, true]
  // results checked below.
  foundation::UserDefaults::SetStorageFolder(root / "defaults");
  foundation::Bundle::Main().setResourceFolder(CORVANE_SOURCE_RESOURCES);
  media::SetSharedAudioPlayerFactory(nullptr);
  ui::MailComposeViewController::SetCanSendMail(false);
  ui::MessageComposeViewController::SetCanSendText(false);
  // Cleared so find sees only records from this run.
  AppTestRecorder::Clear();
  // A visible key window with a root view controller lets the sheet be presented; the second wait
  // checks that nothing is left presented on it.
  auto window = ui::Make<ui::Window>();
  window->setRootViewController(ui::Make<ui::ViewController>());
  window->makeKeyAndVisible();

  bridge::RootView::Options options;
  options.bundleURL = (root / "main.jsbundle").string();
  options.moduleName = "Corvane";
  // The script reads each of these names from NativeModules, the recorder included.
  options.modules = {"SoundManager", "BrowserManager", "CaptchaManager", "MailManager",
                     "MessageUIManager", "AppTestRecorder"};
  auto view = std::make_unique<bridge::RootView>(options);
  // Returns the first entry holding the key, or nullopt while the script has not recorded it;
  // every record the script makes is an object, so dictionary() applies.
  auto find = [](const char* key) -> std::optional<Value> {
    for (const Value& v : AppTestRecorder::Entries())
      if (v.dictionary()->contains(key)) return v[key];
    return std::nullopt;
  };
  auto main = foundation::RunLoop::Main();
  std::shared_ptr<CVNCaptchaController> sheet;
  ASSERT_TRUE(main->runUntil(
      [&]() -> bool {
        // bridge() is checked first because the bridge may not exist yet on early polls.
        auto manager = view->bridge() ? view->bridge()->moduleAs<CVNCaptchaManager>("CaptchaManager")
                                      : nullptr;
        sheet = manager ? manager->captchaVC() : nullptr;
        // The sheet must have appeared before a message is delivered to its web view.
        return sheet && sheet->isAppeared() && find("send").has_value();
      },
      20s));
  // Simulates the page reporting a solve with token "tok", which the "solved" listener should
  // record.
  sheet->wk()->deliverScriptMessage("reCaptcha", foundation::MakeArray({"didSolve", "tok"}),
                                    {true, "https://corvane.app"});
  ASSERT_TRUE(main->runUntil([&]() -> bool {
                               return find("finished") && find("solved") &&
                                      !window->rootViewController()->presentedViewController();
                             },
                             20s));
  EXPECT_EQ(*find("browser"), *Value::ParseJson("[1, false]"));
  Value prepared = *find("prepared");
  EXPECT_TRUE(prepared[0].isNull());
  EXPECT_NEAR(prepared[1]["duration"].toDouble().value_or(0), 0.25, 0.01);
  EXPECT_EQ(prepared[1]["numberOfChannels"], Value(1));
  EXPECT_EQ(*find("finished"), Value(true));
  EXPECT_EQ(*find("solved"), Value("tok"));
  EXPECT_EQ(*find("compose"), Value("notAvailable"));
  EXPECT_EQ(*find("send"), *Value::ParseJson("[false, false, true]"));

  // The view is destroyed before the global send flags are restored, and pending main-loop work is
  // drained before the folder goes; the error_code overload keeps cleanup from throwing.
  view.reset();
  ui::MailComposeViewController::SetCanSendMail(true);
  ui::MessageComposeViewController::SetCanSendText(true);
  main->runPending();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace cvn
