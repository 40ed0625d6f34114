/*
 * Implements the script video view that registers itself, by stream id, with the bridge's
 * "VoiceEngine" module and reports frames back to the script. setStreamId and the two removal
 * hooks run on main and use bound_ to track whether a registration is live. renderFrame runs on
 * the frame's thread: it updates ready, size and rotation under mutex_, copies out the events to
 * send, and calls them only after releasing the lock.
 */
#include "voice_module/cvn_video_renderer.h"

#include <utility>

#include "platform/foundation/log.h"
#include "platform/foundation/value.h"
#include "platform/ui/main_thread.h"
#include "voice_module/cvn_voice_engine.h"

namespace cvn {

using foundation::Value;

std::shared_ptr<CVNVideoRenderer> CVNVideoRenderer::initWithBridge(
    std::weak_ptr<bridge::Bridge> bridge) {
  return ui::Make<CVNVideoRenderer>(std::move(bridge));
}

CVNVideoRenderer::CVNVideoRenderer(std::weak_ptr<bridge::Bridge> bridge)
    : bridge_(std::move(bridge)) {}

std::shared_ptr<CVNVideoRenderer> CVNVideoRenderer::self() {
  return std::static_pointer_cast<CVNVideoRenderer>(shared());
}

std::shared_ptr<CVNVoiceEngine> CVNVideoRenderer::voiceEngine() const {
  std::shared_ptr<bridge::Bridge> bridge = bridge_.lock();
  std::shared_ptr<CVNVoiceEngine> engine =
      bridge ? bridge->moduleAs<CVNVoiceEngine>("VoiceEngine") : nullptr;
  // Once the bridge is gone or invalidated the engine has gone with it, as
  // when the views outlive the bridge at exit: nothing to say then.
  if (!engine && bridge && bridge->isValid())
    foundation::Log(foundation::LogLevel::kInfo, "CVNVideoRenderer: no VoiceEngine");
  return engine;
}

void CVNVideoRenderer::setStreamId(std::optional<std::string> streamId) {
  UI_CHECK_MAIN_THREAD();
  std::shared_ptr<CVNVoiceEngine> engine = voiceEngine();
  // The old id is cleared whenever an engine is reachable, whether or not a removal had already
  // unbound it.
  if (streamId_ && engine) engine->clearRenderer(self(), *streamId_);
  streamId_ = std::move(streamId);
  // True only when the registration below happens; with no engine the id is still stored but left
  // unbound, so a later removal clears nothing.
  bound_ = streamId_ && engine;
  if (bound_) engine->setRenderer(self(), *streamId_);
}

const std::optional<std::string>& CVNVideoRenderer::streamId() const {
  UI_CHECK_MAIN_THREAD();
  return streamId_;
}

void CVNVideoRenderer::willMoveToSuperview(ui::View* newSuperview) {
  UI_CHECK_MAIN_THREAD();
  if (!newSuperview) unbindOnRemoval();
}

void CVNVideoRenderer::willMoveToWindow(ui::Window* newWindow) {
  UI_CHECK_MAIN_THREAD();
  // A removed container tells only itself of the new superview; its
  // descendants learn only that they leave the window.
  if (!newWindow) unbindOnRemoval();
}

void CVNVideoRenderer::unbindOnRemoval() {
  // Removal can be reported twice (superview, then window); the second call finds bound_ false and
  // returns. streamId_ is kept, so a later setStreamId can register it again.
  if (!bound_ || !streamId_) return;
  bound_ = false;
  if (std::shared_ptr<CVNVoiceEngine> engine = voiceEngine()) {
    engine->clearRenderer(self(), *streamId_);
  }
}

void CVNVideoRenderer::setOnSize(ui::DirectEvent onSize) {
  UI_CHECK_MAIN_THREAD();
  std::lock_guard lock(mutex_);
  onSize_ = std::move(onSize);
}

void CVNVideoRenderer::setOnReady(ui::DirectEvent onReady) {
  UI_CHECK_MAIN_THREAD();
  std::lock_guard lock(mutex_);
  onReady_ = std::move(onReady);
}

bool CVNVideoRenderer::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

int64_t CVNVideoRenderer::rotation() const {
  std::lock_guard lock(mutex_);
  return rotation_;
}

void CVNVideoRenderer::setRotation(int64_t rotation) {
  std::lock_guard lock(mutex_);
  rotation_ = rotation;
}

graphics::Size CVNVideoRenderer::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void CVNVideoRenderer::setSize(graphics::Size size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

ui::DirectEvent CVNVideoRenderer::onSize() const {
  std::lock_guard lock(mutex_);
  return onSize_;
}

ui::DirectEvent CVNVideoRenderer::onReady() const {
  std::lock_guard lock(mutex_);
  return onReady_;
}

void CVNVideoRenderer::renderFrame(const RtcVideoFrame& frame) {
  VideoView::renderFrame(frame);
  // A frame without a buffer is still drawn, but it neither marks the view ready nor sends an
  // event.
  if (!frame.buffer) return;
  const int width = frame.buffer->width();
  const int height = frame.buffer->height();
  ui::DirectEvent readyEvent;
  ui::DirectEvent sizeEvent;
  {
    std::lock_guard lock(mutex_);
    // ready_ never resets here, so onReady can fire only on the first buffered frame; if onReady_
    // is empty at that moment, the ready event is never sent.
    if (!ready_) {
      ready_ = true;
      readyEvent = onReady_;
    }
    const graphics::Size frameSize{static_cast<double>(width), static_cast<double>(height)};
    // Size and rotation are recorded only while onSize_ is set, so the first frame after the prop
    // arrives always reports. A 640x480 frame at rotation 90 that follows the same size at
    // rotation 0 reports again.
    if (onSize_ && (size_ != frameSize || rotation_ != frame.rotation)) {
      size_ = frameSize;
      rotation_ = frame.rotation;
      sizeEvent = onSize_;
    }
  }
  // Sent outside the lock, so a handler that calls size() or onSize() cannot block on mutex_.
  if (readyEvent) readyEvent(Value::NewDictionary());
  if (sizeEvent) {
    // Example: a 640x480 buffer at rotation 270 reports width 480 and height 640, while size_
    // keeps 640x480.
    const bool sideways = frame.rotation == 90 || frame.rotation == 270;
    Value body = Value::NewDictionary();
    body.dictionary()->set("target", sizeEvent.tag());
    body.dictionary()->set("width", static_cast<double>(sideways ? height : width));
    body.dictionary()->set("height", static_cast<double>(sideways ? width : height));
    sizeEvent(std::move(body));
  }
}

void CVNVideoRenderer::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  if (streamId_) entry.set("streamId", *streamId_);
  VideoView::describe(entry);
}

}  // namespace cvn
