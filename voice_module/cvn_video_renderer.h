#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/bridge/bridge.h"
#include "platform/graphics/geometry.h"
#include "platform/ui/script/direct_event.h"
#include "voice_module/video_view.h"

namespace cvn {

// A script view showing one video stream: bound to a stream id, it registers
// itself with the bridge's "VoiceEngine" module, which hands the engine a
// frame sink for it. Reports its first frame ("onReady") and each change of
// frame size or rotation ("onSize", width and height as shown: swapped for
// 90 and 270).
//
// Threads: made and configured on main (the stream id, the event props,
// moves in the tree); renderFrame runs on the frame's thread. Frames of the
// old and the new stream may arrive on two threads at once after a re-bind,
// while main changes the event props: ready, size, rotation and the event
// props are therefore kept under a small lock, and the events are sent
// outside it.
class CVNVideoRenderer : public VideoView {
 public:
  std::string className() const override { return "CVNVideoRenderer"; }

  // A view with a zero frame that finds the voice module through `bridge`.
  // Main thread.
  static std::shared_ptr<CVNVideoRenderer> initWithBridge(std::weak_ptr<bridge::Bridge> bridge);
  // Use initWithBridge (views are made through ui::Make).
  explicit CVNVideoRenderer(std::weak_ptr<bridge::Bridge> bridge);

  // Main thread. Unregisters the old id (if any), stores `streamId`, and
  // registers under it unless none: the same id registers again.
  void setStreamId(std::optional<std::string> streamId);
  const std::optional<std::string>& streamId() const;
  void setOnSize(ui::DirectEvent onSize);
  void setOnReady(ui::DirectEvent onReady);

  // Any thread.
  bool ready() const;
  std::shared_ptr<bridge::Bridge> bridge() const { return bridge_.lock(); }
  int64_t rotation() const;
  void setRotation(int64_t rotation);
  // As the frame gives it, before any swap.
  graphics::Size size() const;
  void setSize(graphics::Size size);
  ui::DirectEvent onSize() const;
  ui::DirectEvent onReady() const;

  // The frame's thread: shows the frame, then reports as above.
  void renderFrame(const RtcVideoFrame& frame) override;

  void describe(foundation::Dictionary& entry) override;

 protected:
  // Removal from the superview unregisters; the stream id stays. So does
  // leaving the window with a removed container.
  void willMoveToSuperview(ui::View* newSuperview) override;
  void willMoveToWindow(ui::Window* newWindow) override;

 private:
  // The voice module the bridge holds, or null (bridge or module gone).
  std::shared_ptr<CVNVoiceEngine> voiceEngine() const;
  std::shared_ptr<CVNVideoRenderer> self();
  void unbindOnRemoval();

  mutable std::mutex mutex_;  // guards ready_, rotation_, onSize_, onReady_, size_
  bool ready_ = false;
  // Weak: the bridge owns the voice module, whose renderer registry holds
  // this view while it is bound.
  const std::weak_ptr<bridge::Bridge> bridge_;
  int64_t rotation_ = 0;
  std::optional<std::string> streamId_;  // main thread
  // Registered under streamId_ since the last setStreamId (main thread).
  bool bound_ = false;
  ui::DirectEvent onSize_;
  ui::DirectEvent onReady_;
  graphics::Size size_;
};

}  // namespace cvn
