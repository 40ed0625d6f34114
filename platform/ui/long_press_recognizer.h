#pragma once

#include <memory>

#include "platform/foundation/run_loop.h"
#include "platform/ui/gesture_recognizer.h"

namespace ui {

// A press held for `minimumPressDuration` (on the current clock) without
// moving more than `allowableMovement` points begins; every move afterwards
// is a change, and lifting the finger ends it.
class LongPressRecognizer : public GestureRecognizer {
 public:
  using GestureRecognizer::GestureRecognizer;
  ~LongPressRecognizer() override;
  std::string className() const override { return "UILongPressGestureRecognizer"; }

  double minimumPressDuration() const { return minimumPressDuration_; }
  void setMinimumPressDuration(double seconds);
  double allowableMovement() const { return allowableMovement_; }
  void setAllowableMovement(double points);

 protected:
  void touchBegan(const Touch& touch) override;
  void touchMoved(const Touch& touch) override;
  void touchEnded(const Touch& touch) override;
  void touchCancelled(const Touch& touch) override;
  void reset() override;

 private:
  double minimumPressDuration_ = 0.5;
  double allowableMovement_ = 10;
  std::shared_ptr<foundation::Timer> timer_;
};

}  // namespace ui
