#pragma once

#include "platform/ui/layer_animation.h"

namespace cvn {

// The key the tap blink runs under on a layer.
inline constexpr char kCVNBlinkKey[] = "opacity";

// The blink a tapped row or button shows: opacity 1 to 0.2 in 0.2 s and
// back.
inline ui::BasicAnimation CVNBlinkAnimation() {
  ui::BasicAnimation blink;
  blink.keyPath = kCVNBlinkKey;
  blink.fromValue = 1.0;
  blink.toValue = 0.2;
  blink.duration = 0.2;
  blink.autoreverses = true;
  return blink;
}

}  // namespace cvn
