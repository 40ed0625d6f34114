// The small action modules, each driven as the script would.
#include <gtest/gtest.h>

#include <atomic>

#include "app/modules/keyboard_manager.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/media/camera_authorization.h"
#include "platform/services/http_client.h"
#include "platform/services/store_review.h"
#include "platform/services/url_cache.h"
#include "platform/ui/application.h"
#include "platform/ui/device.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/text_view.h"
#include "platform/ui/window.h"
#include "tests/app/updater/bundle_update_fixture.h"

namespace cvn {
namespace {

using foundation::RunLoop;
using foundation::Value;
using media::CameraAuthorization;
using media::CameraAuthorizationStatus;

// Starts a bridge over the bundle update fixture with five named modules and attaches a script
// driver. TearDown resets every shared object the tests change, so each case starts from defaults:
// camera authorization, store review, the URL-opening override, the opened-URL record and the
// device record.
class ActionModulesTest : public testing::BundleUpdateFixture {
 protected:
  void SetUp() override {
    BundleUpdateFixture::SetUp();
    bridge_ = bridge::Bridge::Create({"", Value(),
                                      {"CacheManager", "KeyboardManager", "DeviceSettingsManager",
                                       "CameraPermissionManager", "AppStoreManager"}});
    bridge_->start();
    driver_ = bridge::ScriptDriver::Attach(bridge_);
  }
  void TearDown() override {
    bridge_->invalidate();
    // The bridge is fully stopped before the shared objects are reset, so module work still queued
    // cannot run against cleared state. A timeout here fails the test, but teardown goes on.
    EXPECT_TRUE(bridge_->waitUntilInvalidated(testing::kWait));
    CameraAuthorization::Shared().reset();
    services::StoreReview::SetShared(nullptr);
    ui::Application::Shared().setCanOpenURLForTesting(nullptr);
    ui::Application::Shared().clearOpenedURLs();
    ui::Device::Current().reset();
    BundleUpdateFixture::TearDown();
  }
  // Calls and waits until the module's queue, then the main queue, ran.
  void Call(const std::string& module, const std::string& method) {
    ASSERT_TRUE(driver_->call(module, method, Value::NewArray()));
    // An empty sync block returns only once everything queued earlier on the module's method queue
    // has run, including the call just made.
    bridge_->methodQueueOf(module)->sync([] {});
    std::atomic<bool> ran{false};
    // This is posted after any main-queue work the module dispatched, so when the flag turns true
    // that work has run too. The flag is atomic because the run loop's predicate reads it.
    foundation::Queue::Main()->async([&] { ran = true; });
    ASSERT_TRUE(RunLoop::Main()->runUntil([&] { return ran.load(); }, testing::kWait));
  }

  std::shared_ptr<bridge::Bridge> bridge_;
  std::shared_ptr<bridge::ScriptDriver> driver_;
};

TEST_F(ActionModulesTest, ClearCacheSendsTheNextRequestToTheServer) {
  // Installed as the shared cache before the client exists, and cleared at the end so later tests
  // do not see it.
  auto cache = std::make_shared<services::URLCache>(4 << 20, 0);
  services::URLCache::SetShared(cache);
  Write(root_ / "site/cached.txt", "body");
  // The hour-long max-age makes the response cacheable, so only clearing the cache can send a
  // later request back to the server.
  server_->setHeader("/cached.txt", "Cache-Control", "max-age=3600");
  services::HttpClient client(services::HttpClient::Config{});
  // Either callback ends the wait, so a failing request does not hang the test; the request counts
  // below still catch it.
  auto get = [&] {
    bool done = false;
    client.get(server_->baseUrl() + "/cached.txt", {},
               [&](const services::HttpOperationPtr&, std::string) { done = true; },
               [&](const services::HttpOperationPtr&, const services::HttpError&) { done = true; });
    EXPECT_TRUE(RunLoop::Main()->runUntil([&] { return done; }, testing::kWait));
  };
  get();
  get();
  EXPECT_EQ(server_->requestCount("/cached.txt"), 1u);  // the second came from the cache
  Call("CacheManager", "clearCache");
  get();
  // The module cleared the cache, so the third request misses and reaches the server.
  EXPECT_EQ(server_->requestCount("/cached.txt"), 2u);
  services::URLCache::SetShared(nullptr);
}

TEST_F(ActionModulesTest, KeyboardDismissalWaitsForTheMainQueue) {
  auto window = ui::Make<ui::Window>();
  window->makeKeyAndVisible();
  auto field = ui::Make<ui::TextView>();
  window->addSubview(field);
  ASSERT_TRUE(field->becomeFirstResponder());

  // The dismissal is posted to the main queue rather than done inside the call.
  CVNKeyboardManager::dismissGlobalKeyboard();
  CVNKeyboardManager::dismissGlobalKeyboard();  // finds nobody; does nothing
  EXPECT_TRUE(field->isFirstResponder());       // not inside the call
  RunLoop::Main()->runPending();
  // Running the pending main-queue work performs the queued dismissal.
  EXPECT_FALSE(field->isFirstResponder());

  ASSERT_TRUE(field->becomeFirstResponder());
  // Call also drains the main queue, so the field has already resigned by the time it returns.
  Call("KeyboardManager", "dismissGlobalKeyboard");
  EXPECT_FALSE(field->isFirstResponder());
}

TEST_F(ActionModulesTest, SettingsOpenOnlyWhenTheyCan) {
  ui::Application& app = ui::Application::Shared();
  // With no override the application can open the URL, so the settings URL is opened exactly once.
  Call("DeviceSettingsManager", "openPrivacySettings");
  EXPECT_EQ(app.openedURLs(), std::vector<std::string>{"app-settings:"});
  app.clearOpenedURLs();
  // When every URL is refused, the module skips the open entirely rather than attempting it.
  app.setCanOpenURLForTesting([](std::string_view) { return false; });
  Call("DeviceSettingsManager", "openPrivacySettings");
  EXPECT_TRUE(app.openedURLs().empty());
}

TEST_F(ActionModulesTest, CameraAnswerFollowsTheStoredDecision) {
  // Each case gives the stored status, what a prompt would answer, the resolved value and the
  // expected prompt count. For example, a stored denial resolves false with no prompt, even though
  // the handler would say yes.
  struct Case {
    CameraAuthorizationStatus stored;
    bool promptAnswer;
    bool granted;
    int prompts;
  } cases[] = {
      {CameraAuthorizationStatus::kAuthorized, false, true, 0},
      {CameraAuthorizationStatus::kDenied, true, false, 0},      // no prompt once denied
      {CameraAuthorizationStatus::kNotDetermined, true, true, 1},
      {CameraAuthorizationStatus::kNotDetermined, false, false, 1},
  };
  for (const Case& c : cases) {
    // Reset clears the status and prompt count left by the previous case.
    CameraAuthorization::Shared().reset();
    CameraAuthorization::Shared().setStatus(c.stored);
    std::atomic<bool> onMain{false};
    // The handler records whether it ran on the main thread and answers with this case's value,
    // which is captured by copy.
    CameraAuthorization::Shared().setPromptHandler([&, answer = c.promptAnswer] {
      onMain = foundation::IsMainThread();
      return answer;
    });
    // Records made before this call are skipped, so each case reads only its own promise record.
    size_t before = driver_->records().size();
    driver_->callWithPromise("CameraPermissionManager", "checkVideoAuthorizationStatus",
                             Value::NewArray());
    ASSERT_TRUE(driver_->waitForRecords(before + 1, testing::kWait));
    auto record = driver_->records()[before];
    EXPECT_EQ(record.kind, bridge::ScriptDriver::Record::Kind::kResolve);
    EXPECT_EQ(record.payload, Value(c.granted));
    EXPECT_EQ(CameraAuthorization::Shared().promptCount(), c.prompts);
    EXPECT_FALSE(onMain.load());  // the answer comes on another thread
  }
  // Decided by the first prompt: the next request asks nobody.
  EXPECT_EQ(CameraAuthorization::Shared().status(), CameraAuthorizationStatus::kDenied);
}

TEST_F(ActionModulesTest, ReviewOnMainFromTenPointThree) {
  // Versions are compared by number, not as text. As a string "9.9.9" sorts after "10.3", yet it
  // gets no review, while "10.3" and "12.0" each get one.
  for (auto [version, requests] : {std::pair{"10.2", 0}, {"10.3", 1}, {"12.0", 1}, {"9.9.9", 0}}) {
    // A new recorder for each version keeps every count to that version's single call.
    auto review = std::make_shared<services::RecordingStoreReview>();
    services::StoreReview::SetShared(review);
    // Only the version, the fourth field of the record, varies between iterations.
    ui::Device::Current().setRecord({"iPhone", "iPhone", "iOS", version, ""});
    Call("AppStoreManager", "requestReview");
    EXPECT_EQ(review->requests(), requests) << version;
    // This equals the total, so every request was made on the main thread.
    EXPECT_EQ(review->requestsOnMain(), requests) << version;
  }
}

}  // namespace
}  // namespace cvn
