/*
 * Watches touches as a gesture recognizer that is never prevented and forwards each touch phase to
 * the script as a direct event. touchBegan picks the target once per sequence by asking the view
 * host for the script tag of the hit view. The later phases reuse that target, and reset clears
 * it. send resolves the tag to its view for local coordinates and measures page coordinates in the
 * attached view.
 */
#include "platform/ui/script/script_touch_handler.h"

#include <chrono>

#include "platform/ui/main_thread.h"
#include "platform/ui/script/direct_event.h"
#include "platform/ui/script/script_view_host.h"
#include "platform/ui/view.h"

namespace ui {

ScriptTouchHandler::ScriptTouchHandler(std::weak_ptr<ScriptViewHost> host,
                                       std::weak_ptr<bridge::Bridge> bridge)
    : host_(std::move(host)), bridge_(std::move(bridge)) {
  // Touches keep reaching the views underneath, because this recognizer never cancels them.
  setCancelsTouchesInView(false);
}

void ScriptTouchHandler::attachToView(View& view) {
  UI_CHECK_MAIN_THREAD();
  // Attaching to the same view again does nothing; attaching to another view first detaches from
  // the current one.
  if (this->view() == &view) return;
  detachFromView();
  // shared_from_this needs the handler to be owned by a shared_ptr already, which is why it must
  // be created through ui::Make.
  view.addGestureRecognizer(std::static_pointer_cast<GestureRecognizer>(shared_from_this()));
}

void ScriptTouchHandler::detachFromView() {
  UI_CHECK_MAIN_THREAD();
  if (View* current = view()) current->removeGestureRecognizer(*this);
}

void ScriptTouchHandler::touchBegan(const Touch& touch) {
  auto host = host_.lock();
  auto hit = touch.view.lock();
  // A target of 0, set when the host or the hit view is gone, makes send drop every phase of this
  // sequence.
  target_ = host && hit ? host->scriptTagOf(hit.get()) : 0;
  send("onTouchStart", touch);
}

void ScriptTouchHandler::touchMoved(const Touch& touch) { send("onTouchMove", touch); }
void ScriptTouchHandler::touchEnded(const Touch& touch) { send("onTouchEnd", touch); }
void ScriptTouchHandler::touchCancelled(const Touch& touch) { send("onTouchCancel", touch); }

void ScriptTouchHandler::send(const char* name, const Touch& touch) {
  auto host = host_.lock();
  // The host is needed to resolve the tag, so once the host is destroyed every event is dropped.
  if (!host || target_ == 0) return;
  std::shared_ptr<View> target = host->viewForTag(target_);
  graphics::Point local = touch.locationIn(target.get());
  graphics::Point page = touch.locationIn(view());
  // The value is fractional milliseconds since the epoch of the touch clock; a timestamp 2.5 s
  // after that epoch gives 2500.0.
  double ms = std::chrono::duration<double, std::milli>(touch.timestamp.time_since_epoch()).count();
  // A temporary DirectEvent is made for each phase, and it drops the event itself once the bridge
  // is gone or invalidated.
  DirectEvent(bridge_, target_, name)(foundation::MakeDictionary({{"locationX", local.x},
                                                                  {"locationY", local.y},
                                                                  {"pageX", page.x},
                                                                  {"pageY", page.y},
                                                                  {"timestamp", ms}}));
}

}  // namespace ui
