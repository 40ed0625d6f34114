#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/activity_indicator_view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/web_view.h"

namespace cvn {

inline constexpr std::string_view kCaptchaMessageHandlerName = "reCaptcha";
inline constexpr std::string_view kCaptchaSolvedNotification = "solved";
inline constexpr std::string_view kCaptchaExpiredNotification = "expired";
inline constexpr std::string_view kCaptchaSiteKeyPlaceholder = "RECAPTCHA_SITE_KEY";
inline constexpr std::string_view kCaptchaThemePlaceholder = "RECAPTCHA_THEME";
inline constexpr int kCaptchaCachePolicy = 1;  // reload ignoring local cache data
inline constexpr double kCaptchaTimeout = 60.0;

// `text` as a script string literal that cannot end its string or its
// script element: quotes, backslashes and control characters escaped, and
// U+2028, U+2029 and "</" written as escapes.
std::string ScriptStringLiteral(std::string_view text);

// Replaces every site-key and theme placeholder of `script` in one pass (a
// value is never searched for placeholders).
std::string FillCaptchaScript(std::string_view script, std::string_view siteKeyLiteral,
                              std::string_view themeLiteral);

// The full-screen CAPTCHA sheet: the page in a web view, hidden behind a
// spinner until it reports "didLoad"; "didSolve" and "didExpire" become the
// default notification centre's "solved" (the token) and "expired". Only
// messages from the main frame of the sheet's own origin count. Main thread
// only.
class CVNCaptchaController : public ui::ViewController {
 public:
  static std::shared_ptr<CVNCaptchaController> initWithSiteKey(const std::string& siteKey,
                                                               const std::string& theme,
                                                               const std::string& url);
  CVNCaptchaController(const std::string& siteKey, const std::string& theme,
                       const std::string& url);
  ~CVNCaptchaController() override;
  std::string className() const override { return "CVNCaptchaController"; }

  // The bundle's "reCaptcha_script.js" with the values filled in (empty,
  // logged, when the bundle has none).
  std::string readScript() const;

  // The page's messages; public for the web view's handler.
  void handleScriptMessage(const ui::ScriptMessage& message);
  void captchaDidLoad();
  void captchaDidSolve(const std::string& token);
  void captchaDidExpire();

  const std::shared_ptr<ui::WebView>& wk() const { return wk_; }
  const std::shared_ptr<ui::ActivityIndicatorView>& spinner() const { return spinner_; }
  // Script literals of the values as given.
  const std::string& siteKey() const { return siteKey_; }
  const std::string& theme() const { return theme_; }
  // The page address (normalised), or empty when it is not http(s).
  const std::string& url() const { return url_; }
  bool isDark() const { return dark_; }

 protected:
  void viewDidLoad() override;
  void viewDidLayoutSubviews() override;
  void viewWillAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidDisappear(bool animated) override;

 private:
  void initWebkitView();

  const std::string siteKey_;
  const std::string theme_;
  const bool dark_;
  std::string url_;
  std::shared_ptr<ui::WebView> wk_;
  std::shared_ptr<ui::ActivityIndicatorView> spinner_;
  bool statusBarHidden_ = false;
};

}  // namespace cvn
