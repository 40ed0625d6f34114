#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/view_controller.h"

namespace ui {

enum class MessageComposeResult { kCancelled = 0, kSent = 1, kFailed = 2 };

// The text-message composer sheet. Nothing is sent: the fields are kept,
// and tests end it with `finish`, which tells the finish handler. Main
// thread only.
class MessageComposeViewController : public ViewController {
 public:
  using FinishHandler = std::function<void(MessageComposeViewController&, MessageComposeResult)>;

  // Whether the device can send text messages; a test setting (default true).
  static bool canSendText();
  static void SetCanSendText(bool can);

  std::string className() const override { return "MessageComposeViewController"; }

  const std::string& body() const { return body_; }
  void setBody(std::string body) { body_ = std::move(body); }
  const std::vector<std::string>& recipients() const { return recipients_; }
  void setRecipients(std::vector<std::string> recipients) { recipients_ = std::move(recipients); }
  void setFinishHandler(FinishHandler handler) { finishHandler_ = std::move(handler); }

  // Test hook: the user sends or cancels, or sending fails. Any number
  // stands for a result the platform may add later.
  void finish(MessageComposeResult result) {
    // A copy: the handler may replace itself.
    FinishHandler handler = finishHandler_;
    if (handler) handler(*this, result);
  }

 private:
  std::string body_;
  std::vector<std::string> recipients_;
  FinishHandler finishHandler_;
};

}  // namespace ui
