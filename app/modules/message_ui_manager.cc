/*
 * Opens the platform text-message composer, pre-filled from a script options dictionary, and
 * reports how it ended. send checks availability and fills the body and recipients through the
 * mail module's Composer readers. It then installs a finish handler that holds the callback, so
 * the result goes back only after the sheet is dismissed. Every outcome is reported as three
 * booleans built by ResultFlags.
 */
#include "app/modules/message_ui_manager.h"

#include "app/modules/mail_manager.h"
#include "platform/foundation/log.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/message_compose_view_controller.h"

namespace cvn {

using foundation::Value;
using ui::MessageComposeResult;

CORVANE_REGISTER_MODULE(CVNMessageUIManager, "MessageUIManager");

namespace {

// Any result other than sent or cancelled, including kFailed, maps to [false, false, true].
std::vector<Value> ResultFlags(MessageComposeResult result) {
  switch (result) {
    case MessageComposeResult::kSent: return {true, false, false};
    case MessageComposeResult::kCancelled: return {false, true, false};
    default: return {false, false, true};
  }
}

}  // namespace

CVNMessageUIManager::CVNMessageUIManager() {
  exportMethod("send", {bridge::Arg::kDictionary, bridge::Arg::kCallback},
               [this](const bridge::Arguments& a) { send(a[0], a.callback(1)); });
}

void CVNMessageUIManager::send(const Value& options, const bridge::Callback& callback) {
  UI_CHECK_MAIN_THREAD();
  if (!ui::MessageComposeViewController::canSendText()) {
    if (callback) callback(ResultFlags(MessageComposeResult::kFailed));
    return;
  }
  auto composer = ui::Make<ui::MessageComposeViewController>();
  if (auto body = ComposerString(options, "body", "MessageUIManager")) composer->setBody(*body);
  if (auto to = ComposerStrings(options, "recipients", "MessageUIManager"))
    composer->setRecipients(*to);
  composer->setFinishHandler(
      [callback](ui::MessageComposeViewController& finished, MessageComposeResult result) {
        // Once: a second finish of the same sheet reports nothing more.
        finished.setFinishHandler(nullptr);
        // Calling the callback from the dismiss completion means the script hears back only once
        // the sheet is gone.
        finished.dismiss(true, [callback, result] {
          if (callback) callback(ResultFlags(result));
        });
      });
  std::shared_ptr<ui::ViewController> top = ui::TopmostViewController();
  if (!top) {
    foundation::Log(foundation::LogLevel::kWarning,
                    "MessageUIManager: no key window to show the text-message composer in");
    // The script still hears back, as when no text can be sent.
    if (callback) callback(ResultFlags(MessageComposeResult::kFailed));
    return;
  }
  top->present(composer, true);
}

}  // namespace cvn
