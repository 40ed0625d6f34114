#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/script/script_view_host.h"
#include "platform/ui/script/view_manager.h"
#include "platform/ui/visual_effect_view.h"

namespace cvn {

// A blurred backdrop with optional vibrancy. The blur layer is a direct
// subview made on first need; the vibrancy layer sits in its content view
// while `vibrancy` is on and keeps the effect it was made with. Script
// children go on the vibrancy layer, or on the blur layer while vibrancy is
// off (so they show). Main thread only.
class CVNVisualEffectView : public ui::View, public ui::ScriptViewHooks {
 public:
  std::string className() const override { return "CVNVisualEffectView"; }

  // "light", "dark", anything else (or none) extra light.
  static ui::VisualEffect getBlurEffect(const std::optional<std::string>& style);

  const std::optional<std::string>& blurStyle() const { return blurStyle_; }
  void setBlurStyle(const std::optional<std::string>& style);
  bool vibrancy() const { return vibrancy_; }
  void setVibrancy(bool vibrancy);
  void updateBlur();
  void updateVibrancy();

  const std::optional<ui::VisualEffect>& blurEffect() const { return blurEffect_; }
  const std::shared_ptr<ui::VisualEffectView>& blurEffectView() const { return blurEffectView_; }
  const std::shared_ptr<ui::VisualEffectView>& vibrancyEffectView() const {
    return vibrancyEffectView_;
  }

  void insertScriptSubview(const std::shared_ptr<ui::View>& subview, size_t index) override;
  void layoutSubviews() override;

 private:
  std::optional<std::string> blurStyle_;
  bool vibrancy_ = false;
  std::optional<ui::VisualEffect> blurEffect_;
  std::shared_ptr<ui::VisualEffectView> blurEffectView_;
  std::shared_ptr<ui::VisualEffectView> vibrancyEffectView_;
};

// "CVNVisualEffectViewManager": props "blurStyle" and "vibrancy".
class CVNVisualEffectViewManager : public ui::ViewManager {
 public:
  CVNVisualEffectViewManager();
  std::shared_ptr<ui::View> makeView() override;
};

}  // namespace cvn
