#pragma once

#include <memory>

#include "platform/foundation/value.h"
#include "platform/ui/script/view_manager.h"

namespace cvn {

inline constexpr char kAudioDeviceGreyImage[] = "ic_audio_device_grey_24px";
inline constexpr char kAudioDeviceWhiteImage[] = "ic_audio_device_white_24px";

// "CVNAudioRouteSelectorManager": the system's audio route button, a route
// picker from system 11 on, before it a volume view with the route button
// only. Prop "theme": exactly "light" gives the grey look, anything else
// the white one.
class CVNAudioRouteSelectorManager : public ui::ViewManager {
 public:
  CVNAudioRouteSelectorManager();
  std::shared_ptr<ui::View> makeView() override;

  // Main thread.
  static void setTheme(ui::View& view, const foundation::Value& theme);
};

}  // namespace cvn
