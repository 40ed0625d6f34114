/*
 * Lays out a plain View used as the slider and an ImageView used as the route button, with the
 * button in a trailing square. Both are added lazily on the first setter or layout call. Route
 * button images are stored per state, but only the normal-state image is shown and dumped.
 */
#include "platform/ui/volume_view.h"

#include "platform/foundation/value.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/main_thread.h"

namespace ui {

VolumeView::VolumeView() {
  slider_ = Make<View>();
  routeButton_ = Make<ImageView>();
  routeButton_->setContentMode(ContentMode::kCenter);
  routeButton_->setHidden(true);
}

void VolumeView::ensureSubviews() {
  // A view adds subviews only once it is owned, so not in the constructor.
  if (slider_->superview()) return;
  addSubview(slider_);
  addSubview(routeButton_);
}

void VolumeView::setShowsRouteButton(bool shows) {
  UI_CHECK_MAIN_THREAD();
  ensureSubviews();
  showsRouteButton_ = shows;
  routeButton_->setHidden(!shows);
  setNeedsLayout();
}

void VolumeView::setShowsVolumeSlider(bool shows) {
  UI_CHECK_MAIN_THREAD();
  ensureSubviews();
  showsVolumeSlider_ = shows;
  slider_->setHidden(!shows);
  setNeedsLayout();
}

void VolumeView::setRouteButtonImage(graphics::ImagePtr image, uint32_t state) {
  UI_CHECK_MAIN_THREAD();
  ensureSubviews();
  // Setting an image for any state refreshes the button with the normal-state image. Images for
  // other states are stored but not displayed.
  routeImages_[state] = std::move(image);
  routeButton_->setImage(routeButtonImage(Button::kStateNormal));
}

graphics::ImagePtr VolumeView::routeButtonImage(uint32_t state) const {
  auto it = routeImages_.find(state);
  return it != routeImages_.end() ? it->second : nullptr;
}

void VolumeView::layoutSubviews() {
  UI_CHECK_MAIN_THREAD();
  ensureSubviews();
  View::layoutSubviews();
  // The button keeps a square at the trailing end; the slider the rest.
  graphics::Rect b = bounds();
  // For bounds of 200 by 40 with the button shown, side is 40: the button sits at x 160 with width
  // 40 and the slider gets width 160. A hidden button gives side 0 and a full-width slider.
  double side = showsRouteButton_ ? std::min(b.size.width, b.size.height) : 0;
  routeButton_->setFrame(graphics::Rect(b.size.width - side, 0, side, b.size.height));
  slider_->setFrame(graphics::Rect(0, 0, b.size.width - side, b.size.height));
}

void VolumeView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  View::describe(entry);
  entry.set("showsRouteButton", showsRouteButton_);
  entry.set("showsVolumeSlider", showsVolumeSlider_);
  graphics::ImagePtr image = routeButtonImage(Button::kStateNormal);
  // Without a normal-state image the dump holds an empty value.
  entry.set("routeButtonImage", image ? foundation::Value(image->source()) : foundation::Value());
}

}  // namespace ui
