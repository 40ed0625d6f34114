/*
 * Gift-code card: setUp builds the shared card, and each tap hook runs the base behaviour first,
 * then posts its own notification carrying the model's gift code.
 */
#include "chat/invites/gift_code_embed_view.h"

#include "platform/foundation/notification_center.h"
#include "platform/ui/main_thread.h"

namespace cvn {

std::shared_ptr<CVNGiftCodeEmbedView> CVNGiftCodeEmbedView::initWithGiftCode(const foundation::Value& giftCode,
                                                                             bool dark) {
  auto view = ui::Make<CVNGiftCodeEmbedView>();
  view->setUp(giftCode, dark);
  return view;
}

void CVNGiftCodeEmbedView::handleSingleTap(ui::GestureRecognizer& recognizer) {
  CVNBaseInviteEmbedView::handleSingleTap(recognizer);
  post(kDidTapGiftCodeEmbedNotification);
}

void CVNGiftCodeEmbedView::handleAcceptLabelTap(ui::GestureRecognizer& recognizer) {
  CVNBaseInviteEmbedView::handleAcceptLabelTap(recognizer);
  post(kDidTapGiftCodeAcceptNotification);
}

// A fresh dictionary is built for each post; a missing gift code is stored as an explicit null, so
// the key is always present.
void CVNGiftCodeEmbedView::post(std::string_view name) {
  UI_CHECK_MAIN_THREAD();
  const std::optional<std::string>& code = model()->giftCode;
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("giftCode", code ? foundation::Value(*code) : foundation::Value());
  foundation::NotificationCenter::Default().post(name, foundation::Value(object));
}

}  // namespace cvn
