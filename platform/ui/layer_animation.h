#pragma once

#include <any>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/clock.h"

namespace ui {

// An animation a layer runs under a key. A layer keeps its own copy, stamped
// with the time it was added; it ends when the current clock passes
// begin + totalDuration() and is then dropped from the layer. The model
// value of the animated property never changes.
class LayerAnimation {
 public:
  static constexpr double kForever = std::numeric_limits<double>::infinity();

  virtual ~LayerAnimation() = default;
  virtual std::unique_ptr<LayerAnimation> clone() const = 0;

  std::string keyPath;
  double duration = 0.25;  // seconds
  // Below 1 (and NaN) runs once; kForever never ends.
  double repeatCount = 0;

  // Seconds of one run, over all repeats (and both directions when it
  // reverses). kForever for endless repeats.
  virtual double totalDuration() const;
  // Set when added to a layer.
  foundation::TimePoint beginTime{};
  bool isFinished(foundation::TimePoint now) const;

 protected:
  double singleRunSeconds() const;
};

// Interpolates one number (opacity, scale) from `fromValue` to `toValue`.
class BasicAnimation : public LayerAnimation {
 public:
  std::unique_ptr<LayerAnimation> clone() const override {
    return std::make_unique<BasicAnimation>(*this);
  }
  double totalDuration() const override;

  std::optional<double> fromValue;
  std::optional<double> toValue;
  bool autoreverses = false;
};

// Steps through `values` (numbers, images: whatever the key path takes) at
// `keyTimes`, fractions of the duration; key times have one entry more than
// values when each value holds until the next time.
class KeyframeAnimation : public LayerAnimation {
 public:
  std::unique_ptr<LayerAnimation> clone() const override {
    return std::make_unique<KeyframeAnimation>(*this);
  }

  std::vector<std::any> values;
  std::vector<double> keyTimes;
};

}  // namespace ui
