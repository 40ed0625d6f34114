#pragma once

#include <memory>

#include "platform/ui/script/view_manager.h"

namespace cvn {

// "CVNVideoRendererManager": makes CVNVideoRenderer views for the script.
// Props: "streamId" (a string; anything else, null included, means none),
// and the direct events "onSize" and "onReady".
class CVNVideoRendererManager : public ui::ViewManager {
 public:
  CVNVideoRendererManager();
  std::shared_ptr<ui::View> makeView() override;
};

}  // namespace cvn
