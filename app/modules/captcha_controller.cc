/*
 * Builds and runs the full-screen CAPTCHA sheet. The constructor turns the site key and theme into
 * script string literals and keeps the page address only if it passes the http(s) check. On load,
 * FillCaptchaScript splices those literals into the bundled script, which is injected into a web
 * view kept transparent behind a spinner. The page answers through a named message handler that
 * holds the controller weakly. handleScriptMessage accepts only main-frame messages from the
 * page's own origin, reveals the page on "didLoad" and turns "didSolve" / "didExpire" into default
 * notification centre posts.
 */
#include "app/modules/captcha_controller.h"

#include <cstdio>

#include "platform/foundation/bundle.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/services/url_rules.h"
#include "platform/ui/application.h"
#include "platform/ui/main_thread.h"

namespace cvn {

using foundation::Log;
using foundation::LogLevel;

namespace {

// Grey level for all three channels of the dark theme's background, 34 of 255.
constexpr float kDarkBackgroundWhite = 34.0f / 255.0f;

// Handles the page's messages for a controller it does not keep alive.
class CaptchaMessageHandler : public ui::ScriptMessageHandler {
 public:
  explicit CaptchaMessageHandler(std::weak_ptr<CVNCaptchaController> controller)
      : controller_(std::move(controller)) {}
  void didReceiveScriptMessage(const ui::ScriptMessage& message) override {
    // Messages that arrive after the controller is gone are dropped.
    if (auto controller = controller_.lock()) controller->handleScriptMessage(message);
  }

 private:
  // Weak because the content controller owns this handler and the controller's own web view is
  // built on that content controller, so a strong reference could keep the controller alive from
  // inside its own view tree.
  std::weak_ptr<CVNCaptchaController> controller_;
};

}  // namespace

std::string ScriptStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // DEL (0x7f) is escaped along with the range below 0x20.
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", c);
      out += escape;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      // Line and paragraph separators end a line in older script parsers.
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      // Skips the two continuation bytes the escape already stands for.
      i += 2;
    } else if (c == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      // Escaping only the slash is enough to stop the text from closing an enclosing script
      // element; the bounds test guards the look at the next byte.
      out += "<\\/";
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Scans left to right and tries the site-key placeholder before the theme one at each position.
// Inserted literals go only to the output and are never rescanned, so a site key that contains
// RECAPTCHA_THEME stays as it is.
std::string FillCaptchaScript(std::string_view script, std::string_view siteKeyLiteral,
                              std::string_view themeLiteral) {
  std::string out;
  // Only a starting size; the output grows past it when the literals are longer than the
  // placeholders they replace.
  out.reserve(script.size() + siteKeyLiteral.size() + themeLiteral.size());
  for (size_t i = 0; i < script.size();) {
    if (script.substr(i).starts_with(kCaptchaSiteKeyPlaceholder)) {
      out += siteKeyLiteral;
      i += kCaptchaSiteKeyPlaceholder.size();
    } else if (script.substr(i).starts_with(kCaptchaThemePlaceholder)) {
      out += themeLiteral;
      i += kCaptchaThemePlaceholder.size();
    } else {
      out += script[i++];
    }
  }
  return out;
}

std::shared_ptr<CVNCaptchaController> CVNCaptchaController::initWithSiteKey(
    const std::string& siteKey, const std::string& theme, const std::string& url) {
  return ui::Make<CVNCaptchaController>(siteKey, theme, url);
}

// siteKey_ and theme_ hold quoted, escaped literals ready for splicing, while dark_ compares the
// raw theme, so only exactly "dark" selects the dark look.
CVNCaptchaController::CVNCaptchaController(const std::string& siteKey, const std::string& theme,
                                           const std::string& url)
    : siteKey_(ScriptStringLiteral(siteKey)),
      theme_(ScriptStringLiteral(theme)),
      dark_(theme == "dark") {
  // When the check fails url_ stays empty: viewDidLoad then loads nothing and handleScriptMessage
  // rejects every message, so the sheet shows only its spinner.
  services::UrlCheck check = services::CheckHttpUrl(url, false);
  if (check.allowed)
    url_ = check.url;
  else
    Log(LogLevel::kWarning, "CaptchaManager: not loading the CAPTCHA page: " + check.reason);
}

// Repeats the removal done in viewDidDisappear, for a controller destroyed without disappearing.
CVNCaptchaController::~CVNCaptchaController() {
  if (wk_) wk_->contentController()->removeScriptMessageHandler(std::string(kCaptchaMessageHandlerName));
}

std::string CVNCaptchaController::readScript() const {
  std::optional<std::filesystem::path> path =
      foundation::Bundle::Main().pathForResource("reCaptcha_script", "js");
  std::optional<std::string> text = path ? foundation::ReadFile(*path) : std::nullopt;
  // A missing resource and an unreadable file both end here; the empty result makes initWebkitView
  // inject no script.
  if (!text) {
    Log(LogLevel::kError, "CaptchaManager: the bundle has no readable reCaptcha_script.js");
    return {};
  }
  return FillCaptchaScript(*text, siteKey_, theme_);
}

void CVNCaptchaController::initWebkitView() {
  auto content = std::make_shared<ui::UserContentController>();
  // shared_from_this needs the controller to be owned by a shared pointer already, as the one
  // initWithSiteKey returns is.
  std::weak_ptr<CVNCaptchaController> weak =
      std::static_pointer_cast<CVNCaptchaController>(shared_from_this());
  content->addScriptMessageHandler(std::make_shared<CaptchaMessageHandler>(weak),
                                   std::string(kCaptchaMessageHandlerName));
  std::string script = readScript();
  if (!script.empty()) content->addUserScript({std::move(script), true, true});
  std::shared_ptr<ui::View> root = view();
  wk_ = ui::Make<ui::WebView>(content);
  wk_->setFrame(root->frame());
  // Invisible until the page posts "didLoad", when captchaDidLoad raises the alpha to 1.
  wk_->setAlpha(0.0f);
  root->addSubview(wk_);
}

// initWebkitView must run first, because the load below dereferences wk_.
void CVNCaptchaController::viewDidLoad() {
  initWebkitView();
  // Only an address that passed the constructor's check is loaded, with the header's cache policy
  // and kCaptchaTimeout.
  if (!url_.empty()) wk_->loadRequest({url_, kCaptchaCachePolicy, kCaptchaTimeout});
  spinner_ = ui::Make<ui::ActivityIndicatorView>(dark_ ? ui::ActivityIndicatorStyle::kWhite
                                                       : ui::ActivityIndicatorStyle::kGray);
  std::shared_ptr<ui::View> root = view();
  // Added after the web view, so it is drawn above the hidden page.
  root->addSubview(spinner_);
  spinner_->startAnimating();
  // A white spinner on dark grey for the dark theme, a grey one on white otherwise.
  root->setBackgroundColor(dark_ ? graphics::Color{kDarkBackgroundWhite, kDarkBackgroundWhite,
                                                   kDarkBackgroundWhite, 1.0f}
                                 : graphics::Color::White());
}

void CVNCaptchaController::viewDidLayoutSubviews() {
  std::shared_ptr<ui::View> root = viewIfLoaded();
  if (!spinner_ || !root) return;
  graphics::Rect bounds = root->bounds();
  // Example: bounds at origin (0, 0), 390 by 844, put the spinner's centre at (195, 422). The
  // guard above covers layout before viewDidLoad has made the spinner, or while no view is loaded.
  spinner_->setCenter({bounds.origin.x + bounds.size.width / 2,
                       bounds.origin.y + bounds.size.height / 2});
}

void CVNCaptchaController::viewWillAppear(bool) {
  ui::Application& app = ui::Application::Shared();
  // Saved so viewWillDisappear restores the app's own setting instead of forcing the bar back on;
  // this relies on viewWillAppear running first.
  statusBarHidden_ = app.isStatusBarHidden();
  app.setStatusBarHidden(true);
}

void CVNCaptchaController::viewWillDisappear(bool) {
  ui::Application::Shared().setStatusBarHidden(statusBarHidden_);
}

void CVNCaptchaController::viewDidDisappear(bool) {
  // Gone for good: the page may post nothing more.
  if (wk_) wk_->contentController()->removeScriptMessageHandler(std::string(kCaptchaMessageHandlerName));
}

void CVNCaptchaController::handleScriptMessage(const ui::ScriptMessage& message) {
  // Every handler call must come on the main thread, like the rest of the controller.
  UI_CHECK_MAIN_THREAD();
  // Rejects subframes, every message when no page was loaded, and any origin other than the loaded
  // address's, so an embedded frame or a page navigated elsewhere cannot post results.
  if (!message.frame.isMainFrame || url_.empty() ||
      !services::SameOrigin(message.frame.origin, url_)) {
    Log(LogLevel::kWarning, "CaptchaManager: ignoring a message from another frame or origin");
    return;
  }
  const foundation::Value& body = message.body;
  // The body must be an array whose first element is a string, such as ["didLoad"]; anything else
  // is logged and dropped.
  std::optional<std::string> name = body.isArray() ? body[0].toString() : std::nullopt;
  if (!name) {
    Log(LogLevel::kWarning, "CaptchaManager: ignoring a malformed message");
    return;
  }
  // Names other than the three below are ignored without a log.
  if (*name == "didLoad") {
    captchaDidLoad();
  } else if (*name == "didSolve") {
    // Example: ["didSolve", "abc"] posts "solved" with "abc" as the object; without a string
    // second element nothing is posted.
    std::optional<std::string> token = body[1].toString();
    if (!token) {
      Log(LogLevel::kWarning, "CaptchaManager: ignoring \"didSolve\" without a token");
      return;
    }
    captchaDidSolve(*token);
  } else if (*name == "didExpire") {
    captchaDidExpire();
  }
}

void CVNCaptchaController::captchaDidLoad() {
  // Both pointers are checked, because this public method may be called on a controller whose view
  // never loaded.
  if (wk_) wk_->setAlpha(1.0f);
  if (spinner_) spinner_->removeFromSuperview();
}

void CVNCaptchaController::captchaDidSolve(const std::string& token) {
  // The token is the notification's object, which CVNCaptchaManager forwards as the "solved"
  // event's body.
  foundation::NotificationCenter::Default().post(kCaptchaSolvedNotification, token);
}

void CVNCaptchaController::captchaDidExpire() {
  foundation::NotificationCenter::Default().post(kCaptchaExpiredNotification);
}

}  // namespace cvn
