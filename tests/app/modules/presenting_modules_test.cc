// "BrowserManager", "CaptchaManager", "MailManager" and "MessageUIManager":
// the modules that present a screen, driven as the script would.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/modules/browser_manager.h"
#include "app/modules/captcha_controller.h"
#include "app/modules/captcha_manager.h"
#include "app/theme/colors.h"
#include "platform/bridge/bridge.h"
#include "platform/bridge/script_driver.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/browser_app_opener.h"
#include "platform/ui/application.h"
#include "platform/ui/in_app_browser_controller.h"
#include "platform/ui/mail_compose_view_controller.h"
#include "platform/ui/message_compose_view_controller.h"
#include "tests/support/platform_log_capture.h"
#include "tests/support/ui_fixture.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using bridge::Bridge;
using bridge::ScriptDriver;
using foundation::MakeArray;
using foundation::MakeDictionary;
using foundation::Value;

// Upper bound on waiting for a bridge to finish invalidating.
constexpr foundation::Duration kLimit = 20s;
// The build supplies the resource folder, so the modules read the resources that ship with the
// app.
const std::filesystem::path kShippedResources = CORVANE_SOURCE_RESOURCES;

// Each test gets a temporary defaults folder, the shipped resources, a recording browser opener
// and a root view controller on the fixture's window. Then a bridge starts with the four
// presenting modules. The destructor stops the bridge and puts back the process-wide switches that
// a test may have changed.
class PresentingModuleTest : public ui::UiFixture {
 protected:
  PresentingModuleTest() {
    // mkdtemp creates the directory and rewrites the trailing XXXXXX in place. That is why the
    // pattern is a writable array and not a string literal.
    char pattern[] = "/tmp/corvane-present-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // User defaults go under the temporary folder, so writes from selectBrowser stay inside this
    // test.
    foundation::UserDefaults::SetStorageFolder(root_ / "defaults");
    foundation::Bundle::Main().setResourceFolder(kShippedResources);
    // Installed as the shared opener, so Chrome opens are recorded rather than performed; it
    // starts out reporting Chrome as installed.
    services::BrowserAppOpener::SetShared(opener_);
    // The root controller is set before Start so that modules have a screen to present on.
    window_->setRootViewController(rootController_);
    Start();
  }
  ~PresentingModuleTest() override {
    // The bridge stops first, so no module is still acting when the global switches are restored.
    // The error_code overload keeps remove_all from throwing.
    Stop();
    services::BrowserAppOpener::SetShared(nullptr);
    ui::MailComposeViewController::SetCanSendMail(true);
    ui::MessageComposeViewController::SetCanSendText(true);
    ui::Application::Shared().setStatusBarHidden(false);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void Start() {
    bridge_ = Bridge::Create({"", Value(),
                              {"BrowserManager", "CaptchaManager", "MailManager", "MessageUIManager"}});
    bridge_->start();
    // The driver is attached only after start, to the bridge just created.
    driver_ = ScriptDriver::Attach(bridge_);
  }
  void Stop() {
    // Stop followed by Start builds a new bridge; this is how a test makes the modules gather
    // their constants again.
    bridge_->invalidate();
    EXPECT_TRUE(bridge_->waitUntilInvalidated(kLimit));
  }

  void Call(const char* module, const char* method, Value args) {
    driver_->call(module, method, std::move(args));
    // The call is sent without a callback. RunPending then runs the main-thread work it queued,
    // such as presenting a screen, before the test checks anything.
    RunPending();
  }
  int64_t CallBack(const char* module, const char* method, Value args) {
    // The returned id is how Replies picks out this call's answers.
    int64_t id = driver_->callWithCallback(module, method, std::move(args));
    RunPending();
    return id;
  }
  std::vector<Value> Replies(int64_t id) {
    // Pending work runs first so queued replies are recorded. Every callback payload with this id
    // is returned, so a callback invoked twice would show up twice.
    RunPending();
    std::vector<Value> replies;
    for (const auto& r : driver_->records())
      if (r.kind == ScriptDriver::Record::Kind::kCallback && r.id == id) replies.push_back(r.payload);
    return replies;
  }
  std::vector<ScriptDriver::Record> Events() {
    RunPending();
    std::vector<ScriptDriver::Record> events;
    for (const auto& r : driver_->records())
      if (r.kind == ScriptDriver::Record::Kind::kEvent) events.push_back(r);
    return events;
  }
  Value Constants(const char* module) {
    // Finds the config entry whose name matches and returns its constants; returns a null Value if
    // no entry matches.
    Value config = bridge_->moduleConfig();
    for (const Value& entry : *config.array())
      if (entry["name"] == Value(module)) return entry["constants"];
    return Value();
  }
  // Lets presentation and dismissal animations end.
  void Settle() {
    // Only the fake clock moves, so no real time passes.
    clock_.advance(400ms);
    RunPending();
  }
  bool Logged(const std::string& part) {
    for (const auto& [level, line] : logs_.Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  template <class T>
  std::shared_ptr<T> Presented(const std::shared_ptr<ui::ViewController>& by) {
    // Null when `by` presents nothing, or presents something that is not a T.
    return std::dynamic_pointer_cast<T>(by->presentedViewController());
  }

  corvane::testing::PlatformLogCapture logs_;
  std::filesystem::path root_;
  std::shared_ptr<services::RecordingBrowserAppOpener> opener_ =
      std::make_shared<services::RecordingBrowserAppOpener>(true);
  std::shared_ptr<ui::ViewController> rootController_ = ui::Make<ui::ViewController>();
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<ScriptDriver> driver_;
};

using BrowserManagerTest = PresentingModuleTest;

// Constants are gathered once for each bridge start. With nothing stored and Chrome installed,
// selectedBrowser is 1. Selecting 0 stores it at once, but the constant still reads 1 until the
// bridge restarts; after the restart, with Chrome gone, both values follow the new state.
TEST_F(BrowserManagerTest, SelectedBrowserIsGatheredOncePerStart) {
  EXPECT_EQ(Constants("BrowserManager"),
            *Value::ParseJson(R"({"selectedBrowser": 1, "isChromeInstalled": true})"));
  Call("BrowserManager", "selectBrowser", MakeArray({0}));
  EXPECT_EQ(foundation::UserDefaults::Standard()->object(kSelectedBrowserKey), Value(0));
  EXPECT_EQ(Constants("BrowserManager")["selectedBrowser"], Value(1));  // until the next start
  Stop();
  opener_->setChromeInstalled(false);
  Start();
  EXPECT_EQ(Constants("BrowserManager"),
            *Value::ParseJson(R"({"selectedBrowser": 0, "isChromeInstalled": false})"));
}

TEST_F(BrowserManagerTest, OpensInChromeWithItsArgumentsInOrder) {
  // Arguments are the page URL, the callback URL and a new-tab number. The callback comes back
  // with a trailing slash; an unparsable callback becomes empty; 0 means not a new tab.
  Call("BrowserManager", "openInChromeURL", MakeArray({"https://a.example/x?y=1", "corvane://back", 1}));
  Call("BrowserManager", "openInChromeURL", MakeArray({"https://b.example/", "not a url", 0}));
  // An unparsable page URL opens nothing, so only two opens are recorded.
  Call("BrowserManager", "openInChromeURL", MakeArray({"::not a url::", "corvane://back", 1}));
  auto opened = opener_->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].url, "https://a.example/x?y=1");
  EXPECT_EQ(opened[0].callbackURL, "corvane://back/");
  EXPECT_TRUE(opened[0].newTab);
  EXPECT_EQ(opened[1].url, "https://b.example/");
  EXPECT_EQ(opened[1].callbackURL, "");
  EXPECT_FALSE(opened[1].newTab);
}

TEST_F(BrowserManagerTest, InAppBrowserTintsAndWhereItIsPresented) {
  // The theme match is case-sensitive. Only "light" gets a white bar with primary-colored
  // controls; any other theme, "Light" included, gets a primary700 bar with white controls.
  struct Case {
    const char* theme;
    graphics::Color bar;
    graphics::Color control;
  } cases[] = {
      {"light", graphics::Color::White(), primaryColor()},
      {"Light", primary700Color(), graphics::Color::White()},
      {"dark", primary700Color(), graphics::Color::White()},
  };
  for (const Case& c : cases) {
    Call("BrowserManager", "openInAppURL", MakeArray({"https://corvane.app/help", c.theme}));
    auto browser = Presented<ui::InAppBrowserController>(rootController_);
    ASSERT_TRUE(browser) << c.theme;
    EXPECT_EQ(browser->url(), "https://corvane.app/help");
    EXPECT_EQ(browser->preferredBarTintColor(), c.bar) << c.theme;
    EXPECT_EQ(browser->preferredControlTintColor(), c.control) << c.theme;
    browser->done();
    // The browser is dismissed and settled so that the next case presents on the root again.
    Settle();
  }

  // Above a presented screen; while that one is being dismissed, above the
  // one beneath it.
  auto sheet = ui::Make<ui::ViewController>();
  // Presented without animation, so the sheet is on top at once.
  rootController_->present(sheet, false);
  Call("BrowserManager", "openInAppURL", MakeArray({"https://corvane.app/1", "light"}));
  auto first = Presented<ui::InAppBrowserController>(sheet);
  ASSERT_TRUE(first);
  first->dismiss(true);
  Call("BrowserManager", "openInAppURL", MakeArray({"https://corvane.app/2", "light"}));
  // While the first browser is still animating away, the next one must not be presented over it.
  EXPECT_FALSE(Presented<ui::InAppBrowserController>(first));
  Settle();
  Call("BrowserManager", "openInAppURL", MakeArray({"https://corvane.app/3", "light"}));
  ASSERT_TRUE(Presented<ui::InAppBrowserController>(sheet));
  EXPECT_EQ(Presented<ui::InAppBrowserController>(sheet)->url(), "https://corvane.app/3");
  rootController_->dismiss(false);
  // The root's presentation is cleared without animation so that the URL checks below start from
  // an empty root.
  RunPending();

  // Only http(s) pages are shown.
  for (const char* url : {"javascript:alert(1)", "file:///etc/passwd", "not a url", ""}) {
    Call("BrowserManager", "openInAppURL", MakeArray({url, "light"}));
    EXPECT_FALSE(rootController_->presentedViewController()) << url;
  }
  EXPECT_TRUE(Logged("not showing an address in the in-app browser"));
}

class CaptchaTest : public PresentingModuleTest {
 protected:
  std::shared_ptr<CVNCaptchaController> Show(const char* key, const char* theme,
                                             const char* url = "https://corvane.app/captcha") {
    Call("CaptchaManager", "showCaptcha", MakeArray({key, theme, url}));
    // Returns the manager's controller whether or not it was presented.
    return bridge_->moduleAs<CVNCaptchaManager>("CaptchaManager")->captchaVC();
  }
};

TEST_F(CaptchaTest, FillsTheScriptWithLiteralsInOnePass) {
  // Each placeholder is replaced by the literal given for it, and ScriptStringLiteral wraps its
  // value in double quotes.
  EXPECT_EQ(FillCaptchaScript("k=RECAPTCHA_SITE_KEY;t=RECAPTCHA_THEME", ScriptStringLiteral("abc"),
                              ScriptStringLiteral("dark")),
            "k=\"abc\";t=\"dark\"");
  // A value holding the other placeholder is not filled again.
  EXPECT_EQ(FillCaptchaScript("RECAPTCHA_SITE_KEY/RECAPTCHA_THEME", ScriptStringLiteral("RECAPTCHA_THEME"),
                              ScriptStringLiteral("x")),
            "\"RECAPTCHA_THEME\"/\"x\"");
  // Double quote, backslash, newline, the control byte, U+2028 and U+2029 are escaped, and "</"
  // becomes "<\/" so the value cannot close an enclosing script element. The single quote is kept
  // as it is.
  EXPECT_EQ(ScriptStringLiteral("a'b\"c\\d</script>\n\x01\xE2\x80\xA8\xE2\x80\xA9"),
            "\"a'b\\\"c\\\\d<\\/script>\\n\\u0001\\u2028\\u2029\"");
}

TEST_F(CaptchaTest, LooksPerTheme) {
  // Only exactly "dark" gets a white spinner on a 34/255 gray background; "light" and "Dark" get a
  // gray spinner on white.
  struct Case {
    const char* theme;
    ui::ActivityIndicatorStyle spinner;
    graphics::Color background;
  } cases[] = {
      {"dark", ui::ActivityIndicatorStyle::kWhite, {34 / 255.0f, 34 / 255.0f, 34 / 255.0f, 1}},
      {"light", ui::ActivityIndicatorStyle::kGray, graphics::Color::White()},
      {"Dark", ui::ActivityIndicatorStyle::kGray, graphics::Color::White()},
  };
  // The status bar is shown first so that the check below proves the captcha hid it.
  ui::Application::Shared().setStatusBarHidden(false);
  for (const Case& c : cases) {
    auto sheet = Show("key", c.theme);
    ASSERT_EQ(rootController_->presentedViewController(), sheet) << c.theme;
    EXPECT_TRUE(ui::Application::Shared().isStatusBarHidden());
    EXPECT_EQ(sheet->spinner()->style(), c.spinner) << c.theme;
    EXPECT_TRUE(sheet->spinner()->isAnimating());
    EXPECT_EQ(sheet->view()->backgroundColor(), c.background) << c.theme;
    // The page stays transparent until it reports that it has loaded; see didLoad in the next
    // test.
    EXPECT_EQ(sheet->wk()->alpha(), 0.0f);
    ASSERT_EQ(sheet->wk()->requests().size(), 1u);
    EXPECT_EQ(sheet->wk()->requests()[0].url, "https://corvane.app/captcha");
    EXPECT_EQ(sheet->wk()->requests()[0].cachePolicy, 1);
    EXPECT_EQ(sheet->wk()->requests()[0].timeoutInterval, 60.0);
    const auto& scripts = sheet->wk()->contentController()->userScripts();
    ASSERT_EQ(scripts.size(), 1u);
    // The theme is written into the page script exactly as passed, so "Dark" keeps its capital
    // letter.
    EXPECT_NE(scripts[0].source.find("var theme = \"" + std::string(c.theme) + "\";"), std::string::npos);
    EXPECT_TRUE(scripts[0].atDocumentStart && scripts[0].forMainFrameOnly);
    sheet->view()->setNeedsLayout();
    // Forcing layout puts the spinner at the center of the bounds; for a 320 by 480 view that is
    // (160, 240).
    sheet->view()->layoutIfNeeded();
    EXPECT_EQ(sheet->spinner()->center(), (graphics::Point{sheet->view()->bounds().size.width / 2,
                                                             sheet->view()->bounds().size.height / 2}));
    // Closing dismisses the sheet and shows the status bar again; repeated close calls must be
    // harmless.
    Call("CaptchaManager", "closeCaptcha", MakeArray({}));
    Call("CaptchaManager", "closeCaptcha", MakeArray({}));  // the second finds it going
    Settle();
    EXPECT_FALSE(rootController_->presentedViewController());
    EXPECT_FALSE(ui::Application::Shared().isStatusBarHidden());
    Call("CaptchaManager", "closeCaptcha", MakeArray({}));  // and gone
  }

  // Not over a presented screen.
  auto other = ui::Make<ui::ViewController>();
  rootController_->present(other, false);
  // Show is refused over another screen: the root still presents `other`, and the controller that
  // Show returns never appears.
  auto refused = Show("key", "dark");
  EXPECT_EQ(rootController_->presentedViewController(), other);
  EXPECT_FALSE(refused->isAppeared());
  EXPECT_TRUE(Logged("not showing the CAPTCHA"));
  rootController_->dismiss(false);
  RunPending();
}

// A message counts only when it comes from the main frame of the https origin and is an array
// whose first item is a known name. didSolve also needs a string token as its second item. An
// explicit :443 is the same origin; http is not.
TEST_F(CaptchaTest, OnlyWellFormedMessagesOfTheSheetsMainFrameCount) {
  driver_->addListener("CaptchaManager", "solved");
  driver_->addListener("CaptchaManager", "expired");
  RunPending();
  auto sheet = Show("key", "dark");
  std::weak_ptr<CVNCaptchaController> weakSheet = sheet;
  auto web = sheet->wk();
  const ui::WebFrameInfo main{true, "https://corvane.app"};
  struct Case {
    const char* body;
    ui::WebFrameInfo frame;
    const char* event;  // expected event name, or nullptr
  } cases[] = {
      {R"(["didSolve", "tok"])", {false, "https://corvane.app"}, nullptr},
      {R"(["didSolve", "tok"])", {true, "https://evil.example"}, nullptr},
      {R"(["didSolve", "tok"])", {true, "http://corvane.app"}, nullptr},
      {R"([])", main, nullptr},
      {R"(["didSolve"])", main, nullptr},
      {R"(["didSolve", 5])", main, nullptr},
      {R"("didSolve")", main, nullptr},
      {R"({"0": "didExpire"})", main, nullptr},
      {R"([7])", main, nullptr},
      {R"(["somethingElse"])", main, nullptr},
      {R"(["didSolve", "tok-1"])", {true, "https://corvane.app:443"}, "solved"},
      {R"(["didExpire"])", main, "expired"},
  };
  size_t expected = 0;
  for (const Case& c : cases) {
    // Delivery returns true while the sheet's handler is registered for "reCaptcha"; after close
    // it returns false.
    ASSERT_TRUE(web->deliverScriptMessage("reCaptcha", *Value::ParseJson(c.body), c.frame));
    std::vector<ScriptDriver::Record> events = Events();
    if (c.event) ++expected;
    // The event count is cumulative, so a rejected message shows as no growth.
    ASSERT_EQ(events.size(), expected) << c.body << " from " << c.frame.origin;
    if (c.event) {
      EXPECT_EQ(events.back().name, c.event);
    }
  }
  // solved carries the token; expired carries null.
  EXPECT_EQ(Events()[0].payload, Value("tok-1"));
  EXPECT_TRUE(Events()[1].payload.isNull());
  EXPECT_EQ(web->alpha(), 0.0f);
  // didLoad makes the page visible and removes the spinner from the view.
  ASSERT_TRUE(web->deliverScriptMessage("reCaptcha", MakeArray({"didLoad"}), main));
  EXPECT_EQ(web->alpha(), 1.0f);
  EXPECT_EQ(sheet->spinner()->superview(), nullptr);

  // Closed, the sheet stops listening and is not kept alive by its page.
  sheet.reset();
  Call("CaptchaManager", "closeCaptcha", MakeArray({}));
  Settle();
  EXPECT_FALSE(web->deliverScriptMessage("reCaptcha", MakeArray({"didExpire"}), main));
  Show("other", "dark");
  EXPECT_TRUE(weakSheet.expired());
  // The refused message after close added no event.
  EXPECT_EQ(Events().size(), 2u);
}

class ComposerTest : public PresentingModuleTest {};

TEST_F(ComposerTest, CannotSendAnswersAtOnce) {
  ui::MailComposeViewController::SetCanSendMail(false);
  ui::MessageComposeViewController::SetCanSendText(false);
  // When sending is unavailable, each callback answers at once and nothing is presented. Mail
  // answers "notAvailable"; text answers the flags sent, cancelled, failed as only failed.
  int64_t mail = CallBack("MailManager", "compose", MakeArray({MakeDictionary({})}));
  int64_t text = CallBack("MessageUIManager", "send", MakeArray({MakeDictionary({})}));
  EXPECT_EQ(Replies(mail), std::vector<Value>{MakeArray({"notAvailable"})});
  EXPECT_EQ(Replies(text), std::vector<Value>{MakeArray({false, false, true})});
  EXPECT_FALSE(rootController_->presentedViewController());

  // With nowhere to show the composer the answer is the same.
  ui::MessageComposeViewController::SetCanSendText(true);
  // A new key window with no root controller leaves the message composer nowhere to go. It answers
  // as failed and logs it; the fixture window is made key again afterwards.
  auto bare = ui::Make<ui::Window>();  // key, with no view controller
  bare->makeKeyWindow();
  int64_t nowhere = CallBack("MessageUIManager", "send", MakeArray({MakeDictionary({})}));
  EXPECT_EQ(Replies(nowhere), std::vector<Value>{MakeArray({false, false, true})});
  EXPECT_TRUE(Logged("no key window"));
  window_->makeKeyWindow();
}

TEST_F(ComposerTest, MailOptionsAndAnUnreportedOutcome) {
  int64_t id = CallBack("MailManager", "compose",
                        MakeArray({*Value::ParseJson(R"({"recipients": ["a@x.org", 3, null, "b@x.org"],
                                                         "subject": "Hi", "body": "<b>plain</b>"})")}));
  // Recipients that are not strings are dropped. The body is set as plain text even though it
  // contains tags.
  auto mail = Presented<ui::MailComposeViewController>(rootController_);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->toRecipients(), (std::vector<std::string>{"a@x.org", "b@x.org"}));
  EXPECT_EQ(mail->subject(), "Hi");
  EXPECT_EQ(mail->messageBody(), "<b>plain</b>");
  EXPECT_FALSE(mail->isBodyHTML());
  mail->finish(ui::MailComposeResult::kSent);
  Settle();
  EXPECT_FALSE(rootController_->presentedViewController());
  // Mail reports no outcome after it has been presented; it is only dismissed.
  EXPECT_TRUE(Replies(id).empty());

  // Wrong kinds are ignored; an empty dictionary gives an empty composer.
  for (const char* options : {R"({"recipients": "a@x.org", "subject": 5, "body": ["x"]})", "{}"}) {
    CallBack("MailManager", "compose", MakeArray({*Value::ParseJson(options)}));
    auto empty = Presented<ui::MailComposeViewController>(rootController_);
    ASSERT_TRUE(empty) << options;
    EXPECT_TRUE(empty->toRecipients().empty());
    EXPECT_EQ(empty->subject(), "");
    EXPECT_EQ(empty->messageBody(), "");
    empty->finish(ui::MailComposeResult::kCancelled);
    Settle();
  }
}

// The reply comes only after dismissal, with flags in the order sent, cancelled, failed. An
// unknown result value such as 9 counts as failed.
TEST_F(ComposerTest, TextMessageResultsAfterTheSheetHasGone) {
  struct Case {
    ui::MessageComposeResult result;
    Value flags;
  } cases[] = {
      {ui::MessageComposeResult::kSent, MakeArray({true, false, false})},
      {ui::MessageComposeResult::kCancelled, MakeArray({false, true, false})},
      {ui::MessageComposeResult::kFailed, MakeArray({false, false, true})},
      {static_cast<ui::MessageComposeResult>(9), MakeArray({false, false, true})},
  };
  for (const Case& c : cases) {
    int64_t id = CallBack("MessageUIManager", "send",
                          MakeArray({*Value::ParseJson(R"({"body": "hi", "recipients": ["555", {}, "556"]})")}));
    auto sheet = Presented<ui::MessageComposeViewController>(rootController_);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->body(), "hi");
    EXPECT_EQ(sheet->recipients(), (std::vector<std::string>{"555", "556"}));
    sheet->finish(c.result);
    sheet->finish(c.result);  // a second end reports nothing more
    EXPECT_TRUE(Replies(id).empty());  // not before the sheet has gone
    Settle();
    EXPECT_FALSE(rootController_->presentedViewController());
    EXPECT_EQ(Replies(id), std::vector<Value>{c.flags});
  }

  // Two open composers each report their own outcome.
  int64_t first = CallBack("MessageUIManager", "send", MakeArray({MakeDictionary({{"body", "1"}})}));
  // The root is already presenting the first composer, so the second is presented over it.
  int64_t second = CallBack("MessageUIManager", "send", MakeArray({MakeDictionary({{"body", "2"}})}));
  auto lower = Presented<ui::MessageComposeViewController>(rootController_);
  ASSERT_TRUE(lower);
  auto upper = Presented<ui::MessageComposeViewController>(lower);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->body(), "2");
  upper->finish(ui::MessageComposeResult::kSent);
  Settle();
  lower->finish(ui::MessageComposeResult::kCancelled);
  Settle();
  EXPECT_EQ(Replies(second), std::vector<Value>{MakeArray({true, false, false})});
  // Finishing the upper composer first and the lower one second still gives each callback its own
  // result.
  EXPECT_EQ(Replies(first), std::vector<Value>{MakeArray({false, true, false})});
}

}  // namespace
}  // namespace cvn
