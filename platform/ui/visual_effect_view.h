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
// renderer draws a blur as a translucent fill of its style (there is no
// backdrop to blur). Main thread only.
class VisualEffectView : public ContentHostView {
 public:
  explicit VisualEffectView(std::optional<VisualEffect> effect = std::nullopt);
  std::string className() const override { return "UIVisualEffectView"; }

  const std::optional<VisualEffect>& effect() const { return effect_; }
  void setEffect(std::optional<VisualEffect> effect);
  View& contentView() const { return *contentViewPtr(); }

  // What the renderer fills the bounds with: none for no effect and for
  // vibrancy (its content draws itself).
  std::optional<graphics::Color> fillColor() const;

  // The fill over the bounds; the dump has the effect and its style.
  void draw(Canvas& canvas) override;
  void describe(foundation::Dictionary& entry) override;

 private:
  std::optional<VisualEffect> effect_;
};

}  // namespace ui
