#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/responder.h"

namespace ui {

class Window;

// The application's own page in the system settings.
inline constexpr std::string_view kOpenSettingsURLString = "app-settings:";

// The process's application object: the key window, nil-targeted actions,
// hardware keys and a few process-wide flags. Main thread only.
class Application {
 public:
  static Application& Shared();

  std::shared_ptr<Window> keyWindow() const { return keyWindow_.lock(); }
  // The key window's first responder, or null.
  std::shared_ptr<Responder> firstResponder() const;

  // Runs `action` on `target`, or without a target on the key window's
  // first responder. False when there is nobody to take it.
  bool sendAction(const std::function<void(Responder&)>& action, Responder* target = nullptr);

  // A hardware key press: the first key command along the responder chain
  // from the key window's first responder (or the key window) that matches
  // runs. False when none matched.
  bool pressKey(std::string_view input, uint32_t modifiers = kKeyModifierNone);

  bool isIdleTimerDisabled() const { return idleTimerDisabled_; }
  void setIdleTimerDisabled(bool disabled);
  bool isStatusBarHidden() const { return statusBarHidden_; }
  void setStatusBarHidden(bool hidden);

  // Opening a URL in another application: nothing opens here, the URL is
  // recorded (in order) for whoever checks. Always true.
  bool openURL(std::string url);
  const std::vector<std::string>& openedURLs() const { return openedURLs_; }
  // Whether openURL would find a taker; true unless a test refuses it.
  bool canOpenURL(std::string_view url) const;
  void setCanOpenURLForTesting(std::function<bool(std::string_view)> canOpen);
  void clearOpenedURLs();

 private:
  friend class Window;
  Application() = default;
  void setKeyWindow(const std::shared_ptr<Window>& window) { keyWindow_ = window; }

  std::weak_ptr<Window> keyWindow_;
  bool idleTimerDisabled_ = false;
  bool statusBarHidden_ = false;
  std::vector<std::string> openedURLs_;
  std::function<bool(std::string_view)> canOpen_;
};

}  // namespace ui
