#pragma once

#include <vector>

namespace ui {

// Haptic feedback stand-in: there is no motor, so every impact is recorded
// for tests. Main thread only.
class ImpactFeedbackGenerator {
 public:
  enum class Style { kLight = 0, kMedium = 1, kHeavy = 2 };
  struct Impact {
    Style style;
    bool prepared;  // prepare() ran before it
  };

  explicit ImpactFeedbackGenerator(Style style = Style::kMedium);

  Style style() const { return style_; }
  void prepare();
  void impactOccurred();

  // Every impact since the last clear, oldest first.
  static std::vector<Impact> Recorded();
  static void ClearRecorded();

 private:
  Style style_;
  bool prepared_ = false;
};

}  // namespace ui
