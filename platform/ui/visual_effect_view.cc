/*
 * Draws a blur effect as a blur of what is already on the canvas under the bounds, then a
 * translucent tint, both rounded by the layer's corner radius. It also writes the effect into view
 * dumps. The tint comes from fillColor, which yields a colour only for blur effects, so vibrancy
 * and no effect draw nothing.
 */
#include "platform/ui/visual_effect_view.h"

#include "platform/foundation/value.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"

namespace ui {

VisualEffectView::VisualEffectView(std::optional<VisualEffect> effect)
    : ContentHostView(WithContentView::kYes), effect_(effect) {}

void VisualEffectView::setEffect(std::optional<VisualEffect> effect) {
  UI_CHECK_MAIN_THREAD();
  effect_ = effect;
  // Changing the effect only schedules a redraw; layout is untouched.
  setNeedsDisplay();
}

std::optional<graphics::Color> VisualEffectView::fillColor() const {
  UI_CHECK_MAIN_THREAD();
  // Only blur effects get a tint; vibrancy and no effect return nullopt.
  if (!effect_ || effect_->kind != VisualEffect::Kind::kBlur) return std::nullopt;
  switch (effect_->style) {
    case BlurStyle::kExtraLight: return graphics::Color{0.97f, 0.97f, 0.97f, 0.8f};
    case BlurStyle::kLight: return graphics::Color{0.93f, 0.93f, 0.93f, 0.6f};
    case BlurStyle::kDark: return graphics::Color{0.11f, 0.11f, 0.11f, 0.73f};
  }
  return std::nullopt;
}

void VisualEffectView::draw(Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  std::optional<graphics::Color> fill = fillColor();
  if (!fill) return;
  // The tint is laid over the blurred result, so the blur call comes first.
  canvas.blurRect(bounds(), kBlurRadius, layer().cornerRadius());
  canvas.fillRect(bounds(), *fill, layer().cornerRadius());
}

void VisualEffectView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  if (!effect_) {
    entry.set("effect", foundation::Value());
    return;
  }
  // Indexed by the BlurStyle value, which runs 0 to 2 in this same order.
  static const char* styles[] = {"extraLight", "light", "dark"};
  entry.set("effect", effect_->kind == VisualEffect::Kind::kBlur ? "blur" : "vibrancy");
  entry.set("blurStyle", styles[static_cast<int>(effect_->style)]);
}

}  // namespace ui
