/*
 * A process-wide atomic flag, starting true, that tests set to say whether text messages can be
 * sent.
 */
#include "platform/ui/message_compose_view_controller.h"

#include <atomic>

namespace ui {
namespace {

std::atomic<bool> canSendTextSetting{true};

}  // namespace

bool MessageComposeViewController::canSendText() { return canSendTextSetting.load(); }
void MessageComposeViewController::SetCanSendText(bool can) { canSendTextSetting = can; }

}  // namespace ui
