#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/modules/captcha_controller.h"
#include "platform/bridge/module.h"

namespace cvn {

// "CaptchaManager": shows the CAPTCHA sheet from the key window's root view
// controller and forwards the sheet's "solved" / "expired" notifications as
// events while the script listens. Main queue.
class CVNCaptchaManager : public bridge::EventEmitter {
 public:
  ~CVNCaptchaManager() override;
  CVNCaptchaManager();

  std::shared_ptr<foundation::Queue> methodQueue() override { return foundation::Queue::Main(); }
  std::vector<std::string> supportedEvents() const override;
  void startObserving() override;
  void stopObserving() override;

  // Not over a screen the root controller already presents (logged).
  void showCaptcha(const std::string& siteKey, const std::string& theme, const std::string& url);
  void closeCaptcha();

  const std::shared_ptr<CVNCaptchaController>& captchaVC() const { return captchaVC_; }

 private:
  std::shared_ptr<CVNCaptchaController> captchaVC_;
};

}  // namespace cvn
