/*
 * Registers the view manager under "CVNVideoRendererManager". Its constructor maps the script
 * props onto each CVNVideoRenderer's setters, and makeView gives each new view the manager's
 * bridge.
 */
#include "voice_module/cvn_video_renderer_manager.h"

#include "platform/foundation/log.h"
#include "voice_module/cvn_video_renderer.h"

namespace cvn {

CORVANE_REGISTER_MODULE(CVNVideoRendererManager, "CVNVideoRendererManager");

CVNVideoRendererManager::CVNVideoRendererManager() {
  exportCustomProp<CVNVideoRenderer>(
      "streamId", [](CVNVideoRenderer& view, const foundation::Value& value) {
        // This only logs the bad type. The value still goes through toString to setStreamId, so
        // the view's previous id is replaced either way.
        if (!value.isNull() && !value.isString()) {
          foundation::Log(foundation::LogLevel::kError,
                          "prop \"streamId\" of CVNVideoRendererManager is not a string; none");
        }
        view.setStreamId(value.toString());
      });
  exportDirectEvent<CVNVideoRenderer>(
      "onSize", [](CVNVideoRenderer& view, ui::DirectEvent event) { view.setOnSize(event); });
  exportDirectEvent<CVNVideoRenderer>(
      "onReady", [](CVNVideoRenderer& view, ui::DirectEvent event) { view.setOnReady(event); });
}

std::shared_ptr<ui::View> CVNVideoRendererManager::makeView() {
  // The view keeps the bridge only weakly, so a view that outlives it finds no engine and stays
  // unbound.
  return CVNVideoRenderer::initWithBridge(bridge());
}

}  // namespace cvn
