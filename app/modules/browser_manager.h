#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/bridge/module.h"

namespace cvn {

inline constexpr std::string_view kSelectedBrowserKey = "SELECTED_BROWSER";
inline constexpr int64_t kDefaultSelectedBrowser = 1;

// "BrowserManager": the user's browser choice (standard user defaults), the
// Chrome app through the shared browser-app opener, and the in-app browser
// presented from the topmost view controller. Main queue.
class CVNBrowserManager : public bridge::Module {
 public:
  CVNBrowserManager();

  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }
  bool requiresMainQueueSetup() const override { return true; }
  foundation::Value constantsToExport() override;

  void selectBrowser(double browser);
  void openInChromeURL(const std::string& url, const std::string& callbackURL, bool newTab);
  // Only http and https addresses are shown; others are logged and dropped.
  void openInAppURL(const std::string& url, const std::string& theme);
};

}  // namespace cvn
