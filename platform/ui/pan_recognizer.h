#pragma once

#include "platform/foundation/clock.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/gesture_recognizer.h"

namespace ui {

// A drag: begins once the finger has moved more than kSlop points from
// where it went down, changes with every move after that, and ends when it
// lifts. The translation and velocity are in window coordinates.
class PanRecognizer : public GestureRecognizer {
 public:
  static constexpr double kSlop = 10;

  using GestureRecognizer::GestureRecognizer;
  std::string className() const override { return "UIPanGestureRecognizer"; }

  // From where the finger went down to where it is now.
  graphics::Point translation() const { return translation_; }
  // Points per second over the last move (zero when the finger rested for
  // longer than a few frames before lifting).
  graphics::Point velocity() const { return velocity_; }

 protected:
  void touchBegan(const Touch& touch) override;
  void touchMoved(const Touch& touch) override;
  void touchEnded(const Touch& touch) override;
  void touchCancelled(const Touch& touch) override;
  void reset() override;

 private:
  void track(const Touch& touch);

  graphics::Point translation_;
  graphics::Point velocity_;
  graphics::Point lastLocation_;
  foundation::TimePoint lastTime_{};
};

}  // namespace ui
