/*
 * Builds a blurred backdrop view for script-driven UI and registers the manager that creates it
 * and maps its two props. updateBlur creates the blur layer lazily: when the style changes, when
 * vibrancy turns on, or when the first script child arrives. Later style changes only swap the
 * layer's effect. updateVibrancy builds the vibrancy layer from the current blur effect and nests
 * it in the blur layer's content view, so it needs the blur layer first. layoutSubviews keeps both
 * layers at the view's bounds.
 */
#include "app/modules/visual_effect_view_manager.h"

#include "platform/ui/main_thread.h"
#include "platform/ui/script/converters.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNVisualEffectViewManager, "CVNVisualEffectViewManager");

// The optional is compared straight against case-sensitive literals, so an absent style and any
// other string fall through; e.g. nullopt or "Dark" both give kExtraLight.
ui::VisualEffect CVNVisualEffectView::getBlurEffect(const std::optional<std::string>& style) {
  if (style == "light") return ui::VisualEffect::Blur(ui::BlurStyle::kLight);
  if (style == "dark") return ui::VisualEffect::Blur(ui::BlurStyle::kDark);
  return ui::VisualEffect::Blur(ui::BlurStyle::kExtraLight);
}

void CVNVisualEffectView::setBlurStyle(const std::optional<std::string>& style) {
  UI_CHECK_MAIN_THREAD();
  // This check also matches nullopt against the initial nullopt, so a null first value builds no
  // blur layer.
  if (style == blurStyle_) return;
  blurStyle_ = style;
  updateBlur();
}

// The effect is recomputed from the stored style each time. An existing blur layer gets it in
// place, so its children and any vibrancy layer inside it stay; only the first call creates the
// layer at the current bounds.
void CVNVisualEffectView::updateBlur() {
  UI_CHECK_MAIN_THREAD();
  blurEffect_ = getBlurEffect(blurStyle_);
  if (blurEffectView_) {
    blurEffectView_->setEffect(blurEffect_);
    return;
  }
  blurEffectView_ = ui::Make<ui::VisualEffectView>(blurEffect_);
  blurEffectView_->setFrame(bounds());
  addSubview(blurEffectView_);
}

void CVNVisualEffectView::setVibrancy(bool vibrancy) {
  UI_CHECK_MAIN_THREAD();
  if (vibrancy == vibrancy_) return;
  vibrancy_ = vibrancy;
  if (vibrancy) {
    // updateBlur runs first because updateVibrancy returns silently without a blur effect and blur
    // layer.
    if (vibrancyEffectView_) return;
    updateBlur();
    updateVibrancy();
    return;
  }
  // The script children on the layer go with it.
  if (vibrancyEffectView_) vibrancyEffectView_->removeFromSuperview();
  vibrancyEffectView_.reset();
}

void CVNVisualEffectView::updateVibrancy() {
  UI_CHECK_MAIN_THREAD();
  // Each call makes a new layer; setVibrancy calls this only when none exists.
  if (!blurEffect_ || !blurEffectView_) return;
  vibrancyEffectView_ =
      ui::Make<ui::VisualEffectView>(ui::VisualEffect::VibrancyFor(*blurEffect_));
  vibrancyEffectView_->setFrame(bounds());
  blurEffectView_->contentView().addSubview(vibrancyEffectView_);
}

// The index is ignored: children are appended in the order they arrive.
void CVNVisualEffectView::insertScriptSubview(const std::shared_ptr<ui::View>& subview, size_t) {
  UI_CHECK_MAIN_THREAD();
  if (vibrancyEffectView_) {
    vibrancyEffectView_->contentView().addSubview(subview);
    return;
  }
  // Without vibrancy there is no vibrancy layer to hold the child: it goes
  // on the blur layer (made now if need be) so it shows.
  if (!blurEffectView_) updateBlur();
  blurEffectView_->contentView().addSubview(subview);
}

void CVNVisualEffectView::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  // Both layers are resized only here, after the base layout.
  View::layoutSubviews();
  if (blurEffectView_) blurEffectView_->setFrame(bounds());
  if (vibrancyEffectView_) vibrancyEffectView_->setFrame(bounds());
}

CVNVisualEffectViewManager::CVNVisualEffectViewManager() {
  // blurStyle is a custom prop, so the raw value is converted here before setBlurStyle compares it
  // with the current style.
  exportCustomProp<CVNVisualEffectView>(
      "blurStyle", [](CVNVisualEffectView& view, const foundation::Value& value) {
        view.setBlurStyle(ui::script::ToString(value));
      });
  // The default false matches the field's initial value, so a defaulted prop returns early in
  // setVibrancy.
  exportProp<CVNVisualEffectView, bool>(
      "vibrancy", [](CVNVisualEffectView& view, bool on) { view.setVibrancy(on); }, false);
}

std::shared_ptr<ui::View> CVNVisualEffectViewManager::makeView() {
  return ui::Make<CVNVisualEffectView>();
}

}  // namespace cvn
