#pragma once

#include <optional>
#include <string>

#include "platform/graphics/color.h"
#include "platform/ui/view_controller.h"

namespace ui {

// The in-app browser sheet: shows one http(s) page with the application's
// bar and control tints. Nothing is fetched here; the URL and tints are
// kept for whoever checks. The user closes it with its own Done control
// (`done`). Main thread only.
class InAppBrowserController : public ViewController {
 public:
  explicit InAppBrowserController(std::string url) : url_(std::move(url)) {}
  std::string className() const override { return "InAppBrowserController"; }

  const std::string& url() const { return url_; }
  std::optional<graphics::Color> preferredBarTintColor() const { return barTint_; }
  void setPreferredBarTintColor(std::optional<graphics::Color> color) { barTint_ = color; }
  std::optional<graphics::Color> preferredControlTintColor() const { return controlTint_; }
  void setPreferredControlTintColor(std::optional<graphics::Color> color) { controlTint_ = color; }

  // The Done control.
  void done() { dismiss(true); }

 private:
  const std::string url_;
  std::optional<graphics::Color> barTint_;
  std::optional<graphics::Color> controlTint_;
};

}  // namespace ui
