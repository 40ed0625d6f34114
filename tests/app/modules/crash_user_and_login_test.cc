// "FabricManager" and "OnePasswordManager" through the script driver, over
// the recording crash reporter and password manager.
#include <gtest/gtest.h>

#include "app/modules/fabric_manager.h"
#include "app/modules/one_password_manager.h"
#include "platform/bridge/ui_manager.h"
#include "platform/services/crash_reporter.h"
#include "platform/services/password_manager.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"
#include "tests/app/promise_driver_fixture.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/gcc_restrict.h"

namespace cvn {
namespace {

using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;

// Installs the recording crash reporter as the shared one before the bridge starts. It is removed
// only after the fixture's own teardown has stopped the bridge.
class FabricManagerTest : public testing::PromiseDriverFixture {
 protected:
  void SetUp() override {
    services::CrashReporter::SetShared(reporter_);
    StartBridge({"FabricManager"});
  }
  void TearDown() override {
    PromiseDriverFixture::TearDown();
    services::CrashReporter::SetShared(nullptr);
  }
  bool WaitForCalls(size_t count) {
    // Pumps the main run loop until the reporter holds at least count calls, or kLimit passes.
    return foundation::RunLoop::Main()->runUntil(
        [&] { return reporter_->calls().size() >= count; }, kLimit);
  }
  std::shared_ptr<services::RecordingCrashReporter> reporter_ =
      std::make_shared<services::RecordingCrashReporter>();
};

TEST_F(FabricManagerTest, SetUserSetsTheThreeFieldsInOrderAndCrashIsReachable) {
  struct Case {
    Value user;
    Value id, name, email;
  };
  // Key order does not matter. A numeric id and a null username both give null fields, and a null
  // user still sets all three fields, each to null.
  const Case cases[] = {
      {MakeDictionary({{"id", "42"}}), "42", Value(), Value()},
      {MakeDictionary({{"email", "a@b.c"}, {"username", "ann"}, {"id", "7"}}), "7", "ann", "a@b.c"},
      {MakeDictionary({{"id", 9}, {"username", Value()}}), Value(), Value(), Value()},
      {Value(), Value(), Value(), Value()},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(driver_->call("FabricManager", "setUser", MakeArray({c.user})));
    // Every setUser makes exactly three calls, so this case's calls sit at expected - 3 through
    // expected - 1.
    expected += 3;
    ASSERT_TRUE(WaitForCalls(expected));
    auto calls = reporter_->calls();
    const char* fields[] = {"identifier", "name", "email"};
    const Value* values[] = {&c.id, &c.name, &c.email};
    for (size_t i = 0; i < 3; ++i) {
      const auto& call = calls[expected - 3 + i];
      EXPECT_EQ(call.operation, "setUserField");
      EXPECT_EQ(call.detail, MakeDictionary({{fields[i], *values[i]}})) << c.user.toJsonText();
    }
  }
  // The recording reporter only logs the crash operation, so the test process keeps running.
  ASSERT_TRUE(driver_->call("FabricManager", "crash", MakeArray({})));
  ASSERT_TRUE(WaitForCalls(expected + 1));
  EXPECT_EQ(reporter_->calls().back().operation, "crash");
}

class OnePasswordManagerTest : public testing::PromiseDriverFixture {
 protected:
  // The root controller is shown before the bridge starts. The view host binds tag 1 to the root's
  // view and becomes the UIManager's host, so views the script creates land under that view.
  void SetUp() override {
    services::PasswordManagerExtension::SetShared(extension_);
    window_->setRootViewController(root_);
    window_->makeKeyAndVisible();
    StartBridge({"UIManager", "ViewManager", "OnePasswordManager"});
    host_ = ui::Make<ui::ScriptViewHost>(bridge_);
    host_->bindRoot(1, root_->view());
    bridge_->moduleAs<bridge::UIManagerModule>("UIManager")->setViewHost(host_);
  }
  void TearDown() override {
    // Waits for any presented controller to go away before the bridge stops.
    foundation::RunLoop::Main()->runUntil([&] { return !root_->presentedViewController(); },
                                          kLimit);
    PromiseDriverFixture::TearDown();
    services::PasswordManagerExtension::SetShared(nullptr);
  }
  // Calls findLogin for `tag` and waits until the extension is asked.
  int64_t FindLogin(int64_t tag, size_t requestsBefore) {
    // Returns the promise id at once. The wait ends when the extension has one more request, or at
    // kLimit.
    int64_t id = driver_->callWithPromise("OnePasswordManager", "findLogin",
                                          MakeArray({tag, "https://corvane.app/login"}));
    foundation::RunLoop::Main()->runUntil(
        [&] { return extension_->requests().size() > requestsBefore; }, kLimit);
    return id;
  }
  void CreateView(int64_t tag) {
    // Creates a plain View with the tag under root tag 1 and makes it the root's only child, then
    // waits until the host can resolve the tag.
    ASSERT_TRUE(driver_->callJson("UIManager", "createView",
                                  "[" + std::to_string(tag) + R"(, "View", 1, {}])"));
    ASSERT_TRUE(driver_->callJson("UIManager", "setChildren", "[1, [" + std::to_string(tag) + "]]"));
    ASSERT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return host_->viewForTag(tag) != nullptr; },
                                                      kLimit));
  }

  corvane::testing::PlatformLogCapture log_;
  std::shared_ptr<services::RecordingPasswordManager> extension_ =
      std::make_shared<services::RecordingPasswordManager>();
  std::shared_ptr<ui::Window> window_ = ui::Make<ui::Window>();
  std::shared_ptr<ui::ViewController> root_ = ui::Make<ui::ViewController>();
  std::shared_ptr<ui::ScriptViewHost> host_;
};

TEST_F(OnePasswordManagerTest, IsSupportedAsksOnMain) {
  for (bool available : {false, true}) {
    extension_->setAvailable(available);
    auto r = Call("OnePasswordManager", "isSupported", MakeArray({}));
    ASSERT_TRUE(Resolved(r));
    EXPECT_EQ(r.payload, Value(available));
  }
  // One entry per isSupported call; each records that the query ran on the main thread.
  EXPECT_EQ(extension_->availabilityQueries(), (std::vector<bool>{true, true}));
}

// The lookup presents from the topmost controller with the tag's view as
// sender; the resolved login has exactly the two keys, a missing one as "".
TEST_F(OnePasswordManagerTest, FindLoginResolvesTheLoginFromTheTopmostController) {
  CreateView(2);
  auto presented = ui::Make<ui::ViewController>();
  // With a controller presented over root, the topmost controller is this presented one, not root.
  root_->present(presented, false);

  struct Case {
    Value login;
    std::optional<std::string> error;
    Value expected;  // null: rejected
  };
  // Extra keys such as title are dropped, and a missing password becomes an empty string. An empty
  // dictionary counts as cancelled, and an error rejects with the same message as cancelling.
  const Case cases[] = {
      {MakeDictionary({{"username", "ann"}, {"password", "s3cret-pw"}, {"title", "Corvane"}}),
       std::nullopt, MakeDictionary({{"username", "ann"}, {"password", "s3cret-pw"}})},
      {MakeDictionary({{"username", "ann"}}), std::nullopt,
       MakeDictionary({{"username", "ann"}, {"password", ""}})},
      {Value::NewDictionary(), std::nullopt, Value()},         // cancelled
      {Value(), std::string("extension failed"), Value()},     // an error
  };
  for (const Case& c : cases) {
    size_t before = extension_->requests().size();
    int64_t id = FindLogin(2, before);
    ASSERT_EQ(extension_->requests().size(), before + 1);
    auto request = extension_->requests().back();
    EXPECT_TRUE(request.onMainThread);
    EXPECT_EQ(request.url, "https://corvane.app/login");
    EXPECT_EQ(std::any_cast<std::shared_ptr<ui::ViewController>>(request.presenter), presented);
    EXPECT_EQ(std::any_cast<std::shared_ptr<ui::View>>(request.sender), host_->viewForTag(2));
    // Fails if no request is waiting to be answered.
    ASSERT_TRUE(extension_->answerNext(c.login, c.error));
    auto r = WaitForPromise(id);
    if (c.expected.isNull()) {
      EXPECT_EQ(Rejection(r), "EUNSPECIFIED: Error while getting login credentials.");
    } else {
      ASSERT_TRUE(Resolved(r)) << Rejection(r);
      EXPECT_EQ(r.payload, c.expected);
    }
  }
  // The password never reaches the log in any case.
  EXPECT_EQ(log_.Count("s3cret-pw"), 0u);
  // Dismissed so that TearDown's wait for no presented controller ends at once.
  root_->dismiss(false);
}

TEST_F(OnePasswordManagerTest, FindLoginForARemovedOrUnknownTagRejects) {
  CreateView(2);
  // Removes the tag-2 view from root tag 1, then waits until the host no longer resolves the tag.
  ASSERT_TRUE(driver_->callJson("UIManager", "manageChildren", "[1, null, null, null, null, [0]]"));
  ASSERT_TRUE(foundation::RunLoop::Main()->runUntil([&] { return !host_->viewForTag(2); }, kLimit));
  // A removed tag and one never created both reject with the same message, and neither reaches the
  // extension.
  for (int64_t tag : {2, 999}) {
    auto r = Call("OnePasswordManager", "findLogin", MakeArray({tag, "https://corvane.app"}));
    EXPECT_EQ(Rejection(r), "EUNSPECIFIED: Error unable to find native view ref.") << tag;
  }
  EXPECT_TRUE(extension_->requests().empty());
}

}  // namespace
}  // namespace cvn
