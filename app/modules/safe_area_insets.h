#pragma once

#include "platform/bridge/module.h"

namespace cvn {

// "CVNSafeAreaInsets": the key window's safe-area insets as the constants
// "top", "bottom", "left", "right", read once on the main thread when the
// constants are gathered. Before system version 11 they are integer zeros;
// without a key window 0.0.
class CVNSafeAreaInsets : public bridge::Module {
 public:
  bool requiresMainQueueSetup() const override { return true; }
  foundation::Value constantsToExport() override;
};

}  // namespace cvn
