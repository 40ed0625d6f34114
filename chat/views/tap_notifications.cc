/*
 * Posts a link tap on the default notification centre with a dictionary object holding the URL
 * under "url".
 */
#include "chat/views/tap_notifications.h"

#include "platform/foundation/notification_center.h"
#include "platform/ui/main_thread.h"

namespace cvn {

void PostDidTapLink(const foundation::Value& url) {
  UI_CHECK_MAIN_THREAD();
  // A fresh dictionary is made for each post, so no two posts share one object.
  auto object = std::make_shared<foundation::Dictionary>();
  object->set("url", url);
  foundation::NotificationCenter::Default().post(kDidTapLinkNotification, foundation::Value(object));
}

}  // namespace cvn
