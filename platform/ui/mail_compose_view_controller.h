#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/view_controller.h"

namespace ui {

enum class MailComposeResult { kCancelled = 0, kSaved = 1, kSent = 2, kFailed = 3 };

// The mail composer sheet. Nothing is sent: the fields are kept, and tests
// end it with `finish`, which tells the finish handler. Main thread only.
class MailComposeViewController : public ViewController {
 public:
  using FinishHandler = std::function<void(MailComposeViewController&, MailComposeResult)>;

  // Whether the device has a mail account; a test setting (default true).
  static bool canSendMail();
  static void SetCanSendMail(bool can);

  std::string className() const override { return "MailComposeViewController"; }

  const std::vector<std::string>& toRecipients() const { return to_; }
  void setToRecipients(std::vector<std::string> to) { to_ = std::move(to); }
  const std::string& subject() const { return subject_; }
  void setSubject(std::string subject) { subject_ = std::move(subject); }
  const std::string& messageBody() const { return body_; }
  bool isBodyHTML() const { return bodyIsHTML_; }
  void setMessageBody(std::string body, bool isHTML) {
    body_ = std::move(body);
    bodyIsHTML_ = isHTML;
  }
  void setFinishHandler(FinishHandler handler) { finishHandler_ = std::move(handler); }

  // Test hook: the user sends, saves or cancels.
  void finish(MailComposeResult result) {
    // A copy: the handler may replace itself.
    FinishHandler handler = finishHandler_;
    if (handler) handler(*this, result);
  }

 private:
  std::vector<std::string> to_;
  std::string subject_;
  std::string body_;
  bool bodyIsHTML_ = false;
  FinishHandler finishHandler_;
};

}  // namespace ui
