/*
 * Backs the "BrowserManager" bridge module. It exports the saved browser choice and whether Chrome
 * is installed, stores a new choice in the standard defaults, and opens addresses either in Chrome
 * or in an in-app browser presented over the topmost view controller. Every action runs on the
 * main thread.
 */
#include "app/modules/browser_manager.h"

#include "app/theme/colors.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "platform/services/browser_app_opener.h"
#include "platform/services/url_rules.h"
#include "platform/ui/in_app_browser_controller.h"
#include "platform/ui/main_thread.h"

namespace cvn {

using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

CORVANE_REGISTER_MODULE(CVNBrowserManager, "BrowserManager");

CVNBrowserManager::CVNBrowserManager() {
  using bridge::Arg;
  using bridge::Arguments;
  exportMethod("selectBrowser", {Arg::kNumber},
               [this](const Arguments& a) { selectBrowser(a.number(0)); });
  exportMethod("openInChromeURL", {Arg::kString, Arg::kString, Arg::kBoolean},
               [this](const Arguments& a) {
                 openInChromeURL(a.string(0).value_or(""), a.string(1).value_or(""),
                                 a.boolean(2));
               });
  exportMethod("openInAppURL", {Arg::kString, Arg::kString}, [this](const Arguments& a) {
    openInAppURL(a.string(0).value_or(""), a.string(1).value_or(""));
  });
}

Value CVNBrowserManager::constantsToExport() {
  std::optional<Value> stored = foundation::UserDefaults::Standard()->object(kSelectedBrowserKey);
  // An absent key gives kDefaultSelectedBrowser; a stored value that does not read as an integer
  // gives 0.
  int64_t selected = stored ? stored->toInt64().value_or(0) : kDefaultSelectedBrowser;
  return foundation::MakeDictionary(
      {{"selectedBrowser", selected},
       {"isChromeInstalled", services::BrowserAppOpener::Shared()->isChromeInstalled()}});
}

void CVNBrowserManager::selectBrowser(double browser) {
  UI_CHECK_MAIN_THREAD();
  // The integer value, as the script's number reads as one (saturating).
  foundation::UserDefaults::Standard()->set(kSelectedBrowserKey, Value(browser).toInt64().value_or(0));
}

void CVNBrowserManager::openInChromeURL(const std::string& url, const std::string& callbackURL,
                                        bool newTab) {
  UI_CHECK_MAIN_THREAD();
  // An address that does not normalise is logged and nothing opens.
  std::optional<std::string> target = services::NormalizeUrl(url);
  if (!target) {
    Log(LogLevel::kWarning, "BrowserManager: not opening an address that does not parse");
    return;
  }
  // An unparsable callback address is no callback, as the platform's would be.
  std::string callback = services::NormalizeUrl(callbackURL).value_or("");
  services::BrowserAppOpener::Shared()->openInChrome(*target, callback, newTab);
}

void CVNBrowserManager::openInAppURL(const std::string& url, const std::string& theme) {
  UI_CHECK_MAIN_THREAD();
  // A rejected address is logged with the checker's reason and no browser is created.
  services::UrlCheck check = services::CheckHttpUrl(url, false);
  if (!check.allowed) {
    Log(LogLevel::kWarning, "BrowserManager: not showing an address in the in-app browser: " +
                                check.reason);
    return;
  }
  auto browser = ui::Make<ui::InAppBrowserController>(check.url);
  // Only exactly "light" gets white bars with the primary control colour; anything else gets the
  // darker primary bars with white controls.
  if (theme == "light") {
    browser->setPreferredBarTintColor(graphics::Color::White());
    browser->setPreferredControlTintColor(primaryColor());
  } else {
    browser->setPreferredBarTintColor(primary700Color());
    browser->setPreferredControlTintColor(graphics::Color::White());
  }
  // With no topmost controller the browser is dropped after a warning.
  std::shared_ptr<ui::ViewController> top = ui::TopmostViewController();
  if (!top) {
    Log(LogLevel::kWarning, "BrowserManager: no window to show the in-app browser in");
    return;
  }
  top->present(browser, true);
}

}  // namespace cvn
