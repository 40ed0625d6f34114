#pragma once

#include "platform/ui/gesture_recognizer.h"

namespace ui {

// A single tap: recognizes when the finger lifts within kAllowableMovement
// points of where it went down.
class TapRecognizer : public GestureRecognizer {
 public:
  static constexpr double kAllowableMovement = 10;

  using GestureRecognizer::GestureRecognizer;
  std::string className() const override { return "UITapGestureRecognizer"; }

 protected:
  void touchMoved(const Touch& touch) override;
  void touchEnded(const Touch& touch) override;
  void touchCancelled(const Touch& touch) override;
};

}  // namespace ui
