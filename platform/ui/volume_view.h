#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/graphics/image.h"
#include "platform/ui/view.h"

namespace ui {

class ImageView;

// The system volume view of systems before 11: a volume slider and a route
// button, each shown or not. The route button shows its image for the
// current state (normal unless set otherwise). Main thread only.
class VolumeView : public View {
 public:
  VolumeView();
  std::string className() const override { return "MPVolumeView"; }

  bool showsRouteButton() const { return showsRouteButton_; }
  void setShowsRouteButton(bool shows);
  bool showsVolumeSlider() const { return showsVolumeSlider_; }
  void setShowsVolumeSlider(bool shows);

  // The route button's image for `state` (Button::State bits).
  void setRouteButtonImage(graphics::ImagePtr image, uint32_t state);
  graphics::ImagePtr routeButtonImage(uint32_t state) const;

  void layoutSubviews() override;
  void describe(foundation::Dictionary& entry) override;

 private:
  void ensureSubviews();

  bool showsRouteButton_ = false;
  bool showsVolumeSlider_ = true;
  std::map<uint32_t, graphics::ImagePtr> routeImages_;
  std::shared_ptr<View> slider_;
  std::shared_ptr<ImageView> routeButton_;
};

}  // namespace ui
