#pragma once

#include <memory>

#include "platform/bridge/bridge.h"
#include "platform/ui/gesture_recognizer.h"

namespace ui {

class ScriptViewHost;

// Forwards the touches in a hosted view (usually a root) to the script: each
// phase goes as the direct event "onTouchStart", "onTouchMove",
// "onTouchEnd" or "onTouchCancel" of the script view under the touch
// (its "target"), with "locationX"/"locationY" in that view, "pageX"/"pageY"
// in the attached view and "timestamp" in milliseconds. It only watches: no
// other recognizer is held back by it, nor the views' own touch handling.
// Create with ui::Make. Main thread.
class ScriptTouchHandler : public GestureRecognizer {
 public:
  ScriptTouchHandler(std::weak_ptr<ScriptViewHost> host, std::weak_ptr<bridge::Bridge> bridge);
  std::string className() const override { return "ScriptTouchHandler"; }

  void attachToView(View& view);
  void detachFromView();
  bool canBePreventedBy(const GestureRecognizer&) const override { return false; }

 protected:
  void touchBegan(const Touch& touch) override;
  void touchMoved(const Touch& touch) override;
  void touchEnded(const Touch& touch) override;
  void touchCancelled(const Touch& touch) override;
  void reset() override { target_ = 0; }

 private:
  void send(const char* name, const Touch& touch);

  std::weak_ptr<ScriptViewHost> host_;
  std::weak_ptr<bridge::Bridge> bridge_;
  int64_t target_ = 0;  // of the current sequence
};

}  // namespace ui
