/*
 * A process-wide atomic flag, starting true, that tests set to say whether mail can be sent.
 */
#include "platform/ui/mail_compose_view_controller.h"

#include <atomic>

namespace ui {
namespace {

std::atomic<bool> canSendMailSetting{true};

}  // namespace

bool MailComposeViewController::canSendMail() { return canSendMailSetting.load(); }
void MailComposeViewController::SetCanSendMail(bool can) { canSendMailSetting = can; }

}  // namespace ui
