#pragma once

#include <mutex>

#include "platform/graphics/geometry.h"

namespace ui {

// The device screen: bounds in points, pixels per point, the user's text-size
// multiplier (scaled fonts follow it) and the unsafe edges. Settable for
// tests; any thread (fonts may be made off main). Invalid values (NaN, not
// positive; negative insets) are refused with a log line.
class Screen {
 public:
  static Screen& Main();

  graphics::Rect bounds() const;
  void setSize(graphics::Size size);
  double scale() const;
  void setScale(double scale);
  double textSizeMultiplier() const;
  void setTextSizeMultiplier(double multiplier);
  graphics::EdgeInsets safeAreaInsets() const;
  void setSafeAreaInsets(graphics::EdgeInsets insets);

  // Back to the defaults: 390 x 844 points, scale 3, multiplier 1, insets
  // 47 top and 34 bottom.
  void reset();

 private:
  Screen() = default;

  mutable std::mutex mutex_;
  graphics::Size size_{390, 844};
  double scale_ = 3;
  double textSizeMultiplier_ = 1;
  graphics::EdgeInsets safeAreaInsets_{47, 0, 34, 0};
};

}  // namespace ui
