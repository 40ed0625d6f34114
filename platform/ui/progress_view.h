#pragma once

#include <optional>
#include <string>

#include "platform/graphics/color.h"
#include "platform/graphics/image.h"
#include "platform/ui/view.h"

namespace ui {

// A bar filled from the left to its progress (0..1). Two points high by
// nature; as wide as it is laid out. Main thread only.
class ProgressView : public View {
 public:
  static constexpr double kIntrinsicHeight = 2;

  ProgressView() = default;
  std::string className() const override { return "UIProgressView"; }

  float progress() const { return progress_; }
  // Clamped to 0..1; NaN counts as 0.
  void setProgress(float progress, bool animated = false);
  // Whether the last change asked to animate.
  bool lastChangeAnimated() const { return lastChangeAnimated_; }

  // None: the defaults (a light grey track, the tint colour fill).
  std::optional<graphics::Color> trackTintColor() const { return trackTintColor_; }
  void setTrackTintColor(std::optional<graphics::Color> color);
  std::optional<graphics::Color> progressTintColor() const { return progressTintColor_; }
  void setProgressTintColor(std::optional<graphics::Color> color);
  // Drawn, stretched, over the filled part instead of the fill colour.
  const graphics::ImagePtr& progressImage() const { return progressImage_; }
  void setProgressImage(graphics::ImagePtr image);

  // The colours it draws with.
  graphics::Color shownTrackColor() const;
  graphics::Color shownProgressColor() const;
  // The filled part, in the bounds.
  graphics::Rect progressRect() const;

  graphics::Size sizeThatFits(graphics::Size size) const override;

  // The track over the bounds, then the fill (or the progress image) over
  // the filled part; the dump has the progress and the colours.
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;

 protected:
  void tintColorDidChange() override { setNeedsDisplay(); }

 private:
  float progress_ = 0;
  bool lastChangeAnimated_ = false;
  std::optional<graphics::Color> trackTintColor_;
  std::optional<graphics::Color> progressTintColor_;
  graphics::ImagePtr progressImage_;
};

}  // namespace ui
