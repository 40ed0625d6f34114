/*
 * Backs the audio route selector view manager. makeView picks the view kind by system version, and
 * the "theme" prop recolours whichever kind was made.
 */
#include "app/modules/audio_route_selector_manager.h"

#include "platform/image/assets.h"
#include "platform/ui/button.h"
#include "platform/ui/device.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/route_picker_view.h"
#include "platform/ui/volume_view.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNAudioRouteSelectorManager, "CVNAudioRouteSelectorManager");

CVNAudioRouteSelectorManager::CVNAudioRouteSelectorManager() {
  exportCustomProp<ui::View>("theme", &CVNAudioRouteSelectorManager::setTheme);
}

std::shared_ptr<ui::View> CVNAudioRouteSelectorManager::makeView() {
  // Only the major version is compared, so any system 11 release gets the route picker.
  if (ui::Device::Current().systemMajorVersion() >= 11) return ui::Make<ui::RoutePickerView>();
  auto volume = ui::Make<ui::VolumeView>();
  volume->setShowsRouteButton(true);
  volume->setShowsVolumeSlider(false);
  return volume;
}

void CVNAudioRouteSelectorManager::setTheme(ui::View& view, const foundation::Value& theme) {
  UI_CHECK_MAIN_THREAD();
  // A missing or non-string theme counts as not light, so it gives the white look.
  const bool light = theme.toString() == "light";
  // The cast matches the kind makeView built; any other view is left unchanged.
  if (auto* picker = dynamic_cast<ui::RoutePickerView*>(&view)) {
    picker->setTintColor(light ? graphics::Color{0.31f, 0.329f, 0.361f, 1.0f}
                               : graphics::Color::White());
  } else if (auto* volume = dynamic_cast<ui::VolumeView*>(&view)) {
    volume->setRouteButtonImage(
        image::ImageNamed(light ? kAudioDeviceGreyImage : kAudioDeviceWhiteImage),
        ui::Button::kStateNormal);
  }
}

}  // namespace cvn
