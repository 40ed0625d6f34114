#pragma once

#include <string>

#include "platform/ui/view.h"

namespace ui {

enum class ActivityIndicatorStyle { kWhiteLarge = 0, kWhite = 1, kGray = 2 };

// A spinning indicator: 20 x 20 points (37 x 37 for the large style), a
// style and whether it spins. Nothing is drawn. Main thread only.
class ActivityIndicatorView : public View {
 public:
  explicit ActivityIndicatorView(ActivityIndicatorStyle style = ActivityIndicatorStyle::kWhite);
  std::string className() const override { return "UIActivityIndicatorView"; }

  ActivityIndicatorStyle style() const { return style_; }
  void setStyle(ActivityIndicatorStyle style);
  bool isAnimating() const { return animating_; }
  void startAnimating();
  void stopAnimating();

  void describe(foundation::Dictionary& entry) override;

 private:
  ActivityIndicatorStyle style_;
  bool animating_ = false;
};

}  // namespace ui
