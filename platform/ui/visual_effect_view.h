#pragma once

#include <optional>
#include <string>

#include "platform/ui/content_host_view.h"

namespace ui {

enum class BlurStyle { kExtraLight = 0, kLight = 1, kDark = 2 };

// A blur of what lies behind, or vibrancy: content drawn to stand out on
// such a blur.
struct VisualEffect {
  enum class Kind { kBlur, kVibrancy };
  Kind kind = Kind::kBlur;
  BlurStyle style = BlurStyle::kExtraLight;

  static VisualEffect Blur(BlurStyle style) { return {Kind::kBlur, style}; }
  // For content over a blur of `blur`'s style.
  static VisualEffect VibrancyFor(const VisualEffect& blur) { return {Kind::kVibrancy, blur.style}; }
  friend bool operator==(const VisualEffect&, const VisualEffect&) = default;
};

// Shows its effect over its bounds; subviews go into the content view. The
// renderer blurs what is already drawn under the bounds (what lies behind
// the view within its window, or within an enclosing translucent view),
// then lays the style's translucent tint over it. Main thread only.
class VisualEffectView : public ContentHostView {
 public:
  explicit VisualEffectView(std::optional<VisualEffect> effect = std::nullopt);
  std::string className() const override { return "UIVisualEffectView"; }

  const std::optional<VisualEffect>& effect() const { return effect_; }
  void setEffect(std::optional<VisualEffect> effect);
  View& contentView() const { return *contentViewPtr(); }

  // How far a blur spreads, in points.
  static constexpr double kBlurRadius = 12;

  // The tint laid over the blur: none for no effect and for vibrancy (its
  // content draws itself).
  std::optional<graphics::Color> fillColor() const;

  // The blur and tint over the bounds; the dump has the effect and its style.
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;

 private:
  std::optional<VisualEffect> effect_;
};

}  // namespace ui
