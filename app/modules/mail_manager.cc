/*
 * Opens the platform mail composer, pre-filled from a script options dictionary. The two Composer
 * readers turn the optional "recipients", "subject" and "body" entries into typed values and log
 * entries of the wrong kind. compose applies whichever entries are present, then presents the
 * composer from the key window's root view controller. The finish handler dismisses through the
 * root of the key window, looked up again when the mail ends.
 */
#include "app/modules/mail_manager.h"

#include "platform/foundation/log.h"
#include "platform/ui/application.h"
#include "platform/ui/mail_compose_view_controller.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/window.h"

namespace cvn {

using foundation::Log;
using foundation::LogLevel;
using foundation::Value;

CORVANE_REGISTER_MODULE(CVNMailManager, "MailManager");

namespace {

void WrongKind(std::string_view what, std::string_view key) {
  Log(LogLevel::kWarning,
      std::string(what) + ": ignoring option \"" + std::string(key) + "\" of the wrong kind");
}

std::shared_ptr<ui::ViewController> KeyRootViewController() {
  std::shared_ptr<ui::Window> window = ui::Application::Shared().keyWindow();
  return window ? window->rootViewController() : nullptr;
}

}  // namespace

// Example: {"recipients": "a@b"} is not an array, so it is logged and nullopt comes back. An array
// keeps, in order, each element that toString turns into text and silently drops the rest; an
// empty array gives an empty vector.
std::optional<std::vector<std::string>> ComposerStrings(const Value& options, std::string_view key,
                                                        std::string_view what) {
  const Value& entry = options[key];
  if (entry.isNull()) return std::nullopt;
  if (!entry.isArray()) {
    WrongKind(what, key);
    return std::nullopt;
  }
  std::vector<std::string> strings;
  for (const Value& item : *entry.array()) {
    if (std::optional<std::string> s = item.toString()) strings.push_back(std::move(*s));
  }
  return strings;
}

std::optional<std::string> ComposerString(const Value& options, std::string_view key,
                                          std::string_view what) {
  const Value& entry = options[key];
  if (entry.isNull()) return std::nullopt;
  // A value that toString cannot turn into text is logged and treated as absent, so the composer
  // keeps its own default.
  std::optional<std::string> text = entry.toString();
  if (!text) WrongKind(what, key);
  return text;
}

CVNMailManager::CVNMailManager() {
  exportMethod("compose", {bridge::Arg::kDictionary, bridge::Arg::kCallback},
               [this](const bridge::Arguments& a) { compose(a[0], a.callback(1)); });
}

void CVNMailManager::compose(const Value& options, const bridge::Callback& callback) {
  UI_CHECK_MAIN_THREAD();
  if (!ui::MailComposeViewController::canSendMail()) {
    if (callback) callback({Value("notAvailable")});
    return;
  }
  auto composer = ui::Make<ui::MailComposeViewController>();
  if (auto to = ComposerStrings(options, "recipients", "MailManager")) composer->setToRecipients(*to);
  if (auto subject = ComposerString(options, "subject", "MailManager")) composer->setSubject(*subject);
  if (auto body = ComposerString(options, "body", "MailManager")) composer->setMessageBody(*body, false);
  // The handler ignores the result, so the callback is never called once the composer is shown.
  composer->setFinishHandler([](ui::MailComposeViewController&, ui::MailComposeResult) {
    if (auto root = KeyRootViewController()) root->dismiss(true);
  });
  std::shared_ptr<ui::ViewController> root = KeyRootViewController();
  // Without a key window the prepared composer is dropped and the callback hears nothing.
  if (!root) {
    Log(LogLevel::kWarning, "MailManager: no key window to show the mail composer in");
    return;
  }
  root->present(composer, true);
}

}  // namespace cvn
