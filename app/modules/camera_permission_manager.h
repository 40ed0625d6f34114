#pragma once

#include "platform/bridge/module.h"

namespace cvn {

// "CameraPermissionManager": "checkVideoAuthorizationStatus" asks for camera
// access (a prompt only while the user has not decided) and resolves with
// whether it is granted; it never rejects.
class CVNCameraPermissionManager : public bridge::Module {
 public:
  CVNCameraPermissionManager();
  void checkVideoAuthorizationStatus(const bridge::Promise& promise);
};

}  // namespace cvn
