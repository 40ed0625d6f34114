// The six modules of images, blur, route picker, crash-reporter user,
// logins and nearby messages as real JavaScript calls them.
#include <gtest/gtest.h>

#include <fstream>

#include "app/modules/visual_effect_view_manager.h"
#include "platform/foundation/base64.h"
#include "platform/foundation/bundle.h"
#include "platform/image/codec.h"
#include "platform/services/crash_reporter.h"
#include "platform/services/nearby_client.h"
#include "platform/services/password_manager.h"
#include "platform/services/photo_library.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/route_picker_view.h"
#include "platform/ui/script/script_root_view.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/window.h"
#include "tests/app/app_test_support.h"
#include "tests/app/promise_driver_fixture.h"

namespace cvn {
namespace {

using foundation::Value;
using testing::AppTestRecorder;

// The bundle the root view loads. "@JPEG@" and "@ASSET@" are replaced by the test before the file
// is written. settle records each promise under the method's name as {resolved: v} or {code,
// message}, which is the shape Recorded() and the checks below read. The component creates tags 2
// to 4 under rootTag, so findLogin(3, …) targets the plain child view and findLogin(99, …) names
// no view at all.
constexpr char kImageScript[] = R"JS(
var M = NativeModules;
function rec(name, value) { M.AppTestRecorder.record({name: name, value: value}); }
function settle(name, promise) {
  promise.then(function (v) { rec(name, {resolved: v}); },
               function (e) { rec(name, {code: e.code, message: e.message}); });
}
settle('convertBase64ToJPEG', M.ImageManager.convertBase64ToJPEG('@JPEG@'));
settle('convertBase64ToGIF', M.ImageManager.convertBase64ToGIF('!!!'));
settle('convertToJPEG', M.ImageManager.convertToJPEG('@ASSET@'));
settle('readFileAsBase64', M.ImageManager.readFileAsBase64('@ASSET@'));
settle('presentCropViewController', M.ImageManager.presentCropViewController('/tmp/a.jpg', 64));
M.FabricManager.setUser({id: '1', username: 'ann', email: 'ann@corvane.app'});
M.FabricManager.crash();
settle('isSupported', M.OnePasswordManager.isSupported());
new NativeEventEmitter('NearbyHelper').addListener('nearbyMessageReceived', function (text) {
  rec('nearby', text);
  M.NearbyHelper.stopNearby();
});
M.NearbyHelper.setupNearbyPermission('key');
M.NearbyHelper.publishNearbyMessage('hi');
M.NearbyHelper.listenForNearbyMessages();
rec('listening', true);
AppRegistry.registerComponent('Corvane', function () {
  return function (props, rootTag) {
    UIManager.createView(2, 'CVNVisualEffectView', rootTag,
                         {blurStyle: 'dark', vibrancy: true, style: {flex: 1}});
    UIManager.createView(3, 'View', rootTag, {style: {width: 20, height: 20}});
    UIManager.setChildren(2, [3]);
    UIManager.createView(4, 'CVNAudioRouteSelector', rootTag,
                         {theme: 'light', style: {width: 24, height: 24}});
    UIManager.setChildren(rootTag, [2, 4]);
    settle('findLogin', M.OnePasswordManager.findLogin(3, 'https://corvane.app'));
    settle('findLogin gone', M.OnePasswordManager.findLogin(99, 'https://corvane.app'));
  };
});
)JS";

// Gives each test its own temporary folder and installs the shared photo library, crash reporter
// and password extension that the modules reach. TearDown shuts the root view and bridge down
// before it clears those services, so modules still running during teardown find them in place.
class ImageManagerScriptTest : public testing::PromiseDriverFixture {
 protected:
  void SetUp() override {
    // mkdtemp creates the directory and overwrites the XXXXXX in `pattern` with a unique suffix,
    // so `pattern` holds the real path afterwards. A nullptr return means nothing was created, and
    // the test stops here.
    char pattern[] = "/tmp/corvane-script-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    savedTemp_ = foundation::FileManager::Default().temporaryDirectory();
    // The module writes its converted files into the temporary directory, so pointing it at temp_
    // keeps every file from this test inside the test's own folder.
    foundation::FileManager::Default().setTemporaryDirectory(temp_);
    services::PhotoLibrary::SetShared(library_);
    services::CrashReporter::SetShared(reporter_);
    services::PasswordManagerExtension::SetShared(extension_);
    // Nearby state is reset in both SetUp and TearDown, so publications and subscriptions from
    // another test are never counted here.
    services::NearbyAirForTesting::ResetSwitches();
    AppTestRecorder::Clear();
  }
  void TearDown() override {
    // The root view is invalidated before it is released, so its bridge is already stopping when
    // the fixture's own teardown runs.
    if (root_) root_->rootView().invalidate();
    root_.reset();
    PromiseDriverFixture::TearDown();
    services::PhotoLibrary::SetShared(nullptr);
    services::CrashReporter::SetShared(nullptr);
    services::PasswordManagerExtension::SetShared(nullptr);
    services::NearbyAirForTesting::ResetSwitches();
  }
  // The value recorded under `name`, once it is.
  Value Recorded(const std::string& name) {
    // Runs the main loop until an entry named `name` has been recorded, then returns its value. If
    // kLimit passes first, this returns a null Value and the assertions that follow fail instead
    // of hanging.
    Value found;
    foundation::RunLoop::Main()->runUntil(
        [&] {
          for (const Value& entry : AppTestRecorder::Entries()) {
            if (entry["name"].toString() == name) {
              found = entry["value"];
              return true;
            }
          }
          return false;
        },
        kLimit);
    return found;
  }

  // Assets added to this library produce the URI strings that replace "@ASSET@" in the script.
  std::shared_ptr<services::PhotoLibrary> library_ = std::make_shared<services::PhotoLibrary>();
  std::shared_ptr<services::RecordingCrashReporter> reporter_ =
      std::make_shared<services::RecordingCrashReporter>();
  std::shared_ptr<services::RecordingPasswordManager> extension_ =
      std::make_shared<services::RecordingPasswordManager>();
  std::shared_ptr<ui::Window> window_ = ui::Make<ui::Window>();
  std::shared_ptr<ui::ScriptRootView> root_;
};

// Replaces every occurrence of `from` by searching again from the start after each replacement.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

TEST_F(ImageManagerScriptTest, OneBundleCallsEveryMethodAndMakesBothViews) {
  graphics::Image picture(16, 12);
  // The picture is marked opaque before it is encoded, because JPEG carries no alpha channel.
  picture.setHasAlpha(false);
  const std::string jpeg = *image::EncodeJpeg(picture, 0.8);
  std::ofstream(temp_ / "asset.jpg", std::ios::binary) << jpeg;
  const std::string asset = library_->addAsset(temp_ / "asset.jpg");
  // The JPEG is embedded as base64, so convertBase64ToJPEG should write back exactly `jpeg`
  // (checked below). "@ASSET@" becomes the URI that addAsset returned.
  std::ofstream(temp_ / "main.jsbundle")
      << Replace(Replace(kImageScript, "@JPEG@", foundation::Base64Encode(jpeg)), "@ASSET@", asset);
  // The extension reports itself as available, so the script's isSupported() call resolves to
  // true.
  extension_->setAvailable(true);

  bridge::RootView::Options options;
  options.bundleURL = (temp_ / "main.jsbundle").string();
  options.moduleName = "Corvane";
  // Only these modules are registered. AppTestRecorder is the one that gives the script its rec()
  // helper.
  options.modules = {"ViewManager", "ImageManager", "FabricManager", "OnePasswordManager",
                     "NearbyHelper", "CVNVisualEffectViewManager",
                     "CVNAudioRouteSelectorManager", "AppTestRecorder"};
  root_ = ui::ScriptRootView::Create(options);
  root_->setFrame(window_->bounds());
  // The root view is added to a key, visible window, which is what lets the registered component
  // run and create its views.
  window_->addSubview(root_);
  window_->makeKeyAndVisible();

  Value written = Recorded("convertBase64ToJPEG")["resolved"];
  ASSERT_TRUE(written.isString()) << written.toJsonText();
  // The resolved value is the path of the written file. Reading that file back must give the
  // original JPEG bytes.
  std::ifstream in(*written.toString(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), jpeg);
  // "!!!" decodes to no bytes, so the GIF conversion rejects with write_fail.
  EXPECT_EQ(Recorded("convertBase64ToGIF")["code"], Value("write_fail"));
  EXPECT_TRUE(Recorded("convertToJPEG")["resolved"].isString());
  EXPECT_EQ(Recorded("readFileAsBase64")["resolved"], Value(foundation::Base64Encode(jpeg)));
  // "/tmp/a.jpg" is not an asset URI, so the crop call rejects with asset_fail before any screen
  // is shown.
  EXPECT_EQ(Recorded("presentCropViewController")["code"], Value("asset_fail"));
  EXPECT_EQ(Recorded("isSupported")["resolved"], Value(true));

  // Nearby: the published text is live; a found one reaches the script,
  // which stops.
  ASSERT_EQ(Recorded("listening"), Value(true));
  // Waits until the listen call has registered exactly one subscription, so that the message
  // passed to Found below has a listener to reach.
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [] { return services::NearbyAirForTesting::SubscriptionMediums().size() == 1; }, kLimit));
  ASSERT_EQ(services::NearbyAirForTesting::Publications().size(), 1u);
  EXPECT_EQ(services::NearbyAirForTesting::Publications()[0].content, "hi");
  // The script's listener records this text and then calls stopNearby. The publication list
  // emptying afterwards shows that "hi" was withdrawn.
  services::NearbyAirForTesting::Found("over here");
  EXPECT_EQ(Recorded("nearby"), Value("over here"));
  EXPECT_TRUE(foundation::RunLoop::Main()->runUntil(
      [] { return services::NearbyAirForTesting::Publications().empty(); }, kLimit));

  // The login lookup for the child view; the unknown tag is refused.
  EXPECT_EQ(Recorded("findLogin gone")["message"], Value("Error unable to find native view ref."));
  // findLogin for tag 3 reaches the extension as a single request. answerNext completes it, and
  // that dictionary becomes the promise's resolved value.
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return extension_->requests().size() == 1; }, kLimit));
  extension_->answerNext(foundation::MakeDictionary({{"username", "ann"}, {"password", "pw"}}));
  EXPECT_EQ(Recorded("findLogin")["resolved"],
            foundation::MakeDictionary({{"username", "ann"}, {"password", "pw"}}));

  // setUser's id, username and email are checked under the reporter's identifier, name and email
  // fields.
  EXPECT_EQ(reporter_->userField("identifier"), Value("1"));
  EXPECT_EQ(reporter_->userField("name"), Value("ann"));
  EXPECT_EQ(reporter_->userField("email"), Value("ann@corvane.app"));
  // The crash call goes through the main loop, so the test waits until it is the reporter's latest
  // call.
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil(
      [&] { return reporter_->calls().back().operation == "crash"; }, kLimit));

  // blurStyle 'dark' with vibrancy gives a dark blur that has a vibrancy view. The child tag 3 is
  // placed in that vibrancy view's content view, not directly under the blur view.
  auto blur = std::dynamic_pointer_cast<CVNVisualEffectView>(root_->viewHost()->viewForTag(2));
  ASSERT_TRUE(blur && blur->vibrancyEffectView());
  EXPECT_EQ(blur->blurEffect(), ui::VisualEffect::Blur(ui::BlurStyle::kDark));
  EXPECT_EQ(root_->viewHost()->viewForTag(3)->superview().get(), &blur->vibrancyEffectView()->contentView());
  auto picker = std::dynamic_pointer_cast<ui::RoutePickerView>(root_->viewHost()->viewForTag(4));
  ASSERT_TRUE(picker);
  // Theme 'light' is checked as this exact tint colour, and the style's 24×24 size is checked as
  // the picker's frame.
  EXPECT_EQ(picker->tintColor(), (graphics::Color{0.31f, 0.329f, 0.361f, 1.0f}));
  EXPECT_EQ(picker->frame().size, (graphics::Size{24, 24}));
}

}  // namespace
}  // namespace cvn
