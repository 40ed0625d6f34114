#include "app/modules/camera_permission_manager.h"

#include "platform/media/camera_authorization.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNCameraPermissionManager, "CameraPermissionManager");

CVNCameraPermissionManager::CVNCameraPermissionManager() {
  exportMethod("checkVideoAuthorizationStatus", {bridge::Arg::kPromise},
               [this](const bridge::Arguments& a) { checkVideoAuthorizationStatus(a.promise()); });
}

void CVNCameraPermissionManager::checkVideoAuthorizationStatus(const bridge::Promise& promise) {
  // The answer comes on a queue of the system's choosing; promises may be
  // settled from any thread.
  media::CameraAuthorization::Shared().requestAccess(
      [promise](bool granted) { promise.resolve(granted); });
}

}  // namespace cvn
