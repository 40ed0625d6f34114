#pragma once

#include <string_view>

#include "platform/bridge/module.h"

namespace cvn {

// "AppStoreManager": "requestReview" asks the store for its review prompt
// (system 10.3 and later; earlier ones do nothing). The store decides
// whether the prompt shows; nothing is reported.
class CVNAppStoreManager : public bridge::Module {
 public:
  CVNAppStoreManager();
  void requestReview();
  // Whether a dotted version ("10.3.1") is at least major.minor.
  static bool VersionAtLeast(std::string_view version, int major, int minor);
};

}  // namespace cvn
