/*
 * Exposes the CAPTCHA sheet to script as an event emitter. showCaptcha builds and keeps a new
 * CVNCaptchaController and presents it from the key window's root controller, unless there is no
 * root or the root already presents a screen. closeCaptcha dismisses the kept controller. While
 * the script listens, each "solved" or "expired" post on the default notification centre is
 * re-emitted as an event of the same name carrying the post's object.
 */
#include "app/modules/captcha_manager.h"

#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/application.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/window.h"

namespace cvn {

using foundation::Log;
using foundation::LogLevel;
using foundation::NotificationCenter;

CORVANE_REGISTER_MODULE(CVNCaptchaManager, "CaptchaManager");

CVNCaptchaManager::CVNCaptchaManager() {
  using bridge::Arg;
  using bridge::Arguments;
  // A missing string argument becomes empty; an empty url fails the controller's http(s) check, so
  // the sheet then shows only its spinner.
  exportMethod("showCaptcha", {Arg::kString, Arg::kString, Arg::kString},
               [this](const Arguments& a) {
                 showCaptcha(a.string(0).value_or(""), a.string(1).value_or(""),
                             a.string(2).value_or(""));
               });
  exportMethod("closeCaptcha", {}, [this](const Arguments&) { closeCaptcha(); });
}

// Drops every observation registered under this module, in case it is destroyed while the script
// still listens.
CVNCaptchaManager::~CVNCaptchaManager() { NotificationCenter::Default().removeObserver(this); }

std::vector<std::string> CVNCaptchaManager::supportedEvents() const {
  return {std::string(kCaptchaSolvedNotification), std::string(kCaptchaExpiredNotification)};
}

void CVNCaptchaManager::startObserving() {
  // Weak, so the notification centre's closures never keep the module alive.
  std::weak_ptr<Module> weak = weak_from_this();
  for (std::string_view name : {kCaptchaSolvedNotification, kCaptchaExpiredNotification}) {
    NotificationCenter::Default().addObserver(
        this, name, [weak, name](const foundation::Notification& n) {
          if (auto self = weak.lock())
            static_cast<CVNCaptchaManager*>(self.get())->sendEvent(name, n.object);
        });
  }
}

void CVNCaptchaManager::stopObserving() { NotificationCenter::Default().removeObserver(this); }

void CVNCaptchaManager::showCaptcha(const std::string& siteKey, const std::string& theme,
                                    const std::string& url) {
  UI_CHECK_MAIN_THREAD();
  captchaVC_ = CVNCaptchaController::initWithSiteKey(siteKey, theme, url);
  std::shared_ptr<ui::Window> window = ui::Application::Shared().keyWindow();
  std::shared_ptr<ui::ViewController> root = window ? window->rootViewController() : nullptr;
  if (!root) {
    Log(LogLevel::kWarning, "CaptchaManager: no key window to show the CAPTCHA in");
    return;
  }
  if (root->presentedViewController()) {
    Log(LogLevel::kWarning, "CaptchaManager: another screen is presented; not showing the CAPTCHA");
    return;
  }
  root->present(captchaVC_, true);
}

void CVNCaptchaManager::closeCaptcha() {
  UI_CHECK_MAIN_THREAD();
  // Does nothing before the first showCaptcha.
  if (captchaVC_) captchaVC_->dismiss(true);
}

}  // namespace cvn
