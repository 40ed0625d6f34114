/*
 * Keeps the last video frame handed to the view and turns it into a picture on demand. A frame
 * arrives on the delivering thread through renderFrame, which converts it to I420 and stores it in
 * shown_ under mutex_. Main-thread callers (currentImage, draw, describe) take a copy of that
 * state through shown(). They then rotate the buffer and convert it to RGBA through I420ToImage.
 */
#include "voice_module/video_view.h"

#include <utility>

#include "api/video/i420_buffer.h"
#include "libyuv/convert_argb.h"
#include "platform/foundation/value.h"
#include "platform/ui/image_view.h"
#include "platform/ui/main_thread.h"
#include "platform/ui/render/canvas.h"
#include "platform/ui/render/view_dump.h"

namespace cvn {

namespace {

// Any angle other than 90, 180 or 270 reads as unrotated; for example -90 and 360 both give
// kVideoRotation_0.
webrtc::VideoRotation RotationOf(int32_t degrees) {
  switch (degrees) {
    case 90: return webrtc::kVideoRotation_90;
    case 180: return webrtc::kVideoRotation_180;
    case 270: return webrtc::kVideoRotation_270;
    default: return webrtc::kVideoRotation_0;
  }
}

}  // namespace

graphics::Image I420ToImage(const webrtc::I420BufferInterface& buffer, int32_t rotation) {
  rtc::scoped_refptr<webrtc::I420Buffer> turned;
  const webrtc::I420BufferInterface* source = &buffer;
  // Rotate returns a new buffer, and the image is then sized from it: a 640x480 buffer turned by
  // 90 makes a 480x640 image.
  if (RotationOf(rotation) != webrtc::kVideoRotation_0) {
    turned = webrtc::I420Buffer::Rotate(buffer, RotationOf(rotation));
    source = turned.get();
  }
  graphics::Image image(source->width(), source->height());
  // A zero-sized frame gives an empty image with no conversion.
  if (image.isEmpty()) return image;
  // libyuv's "ABGR" is R, G, B, A in memory: the image's byte order.
  libyuv::I420ToABGR(source->DataY(), source->StrideY(), source->DataU(), source->StrideU(),
                     source->DataV(), source->StrideV(), image.mutableData(),
                     static_cast<int>(image.stride()), source->width(), source->height());
  image.setHasAlpha(false);
  return image;
}

VideoView::VideoView() { setContentMode(ui::ContentMode::kScaleAspectFit); }

void VideoView::renderFrame(const RtcVideoFrame& frame) {
  // Converted outside the lock: a native buffer's conversion may take a while.
  rtc::scoped_refptr<webrtc::I420BufferInterface> i420 =
      frame.buffer ? frame.buffer->ToI420() : nullptr;
  std::lock_guard lock(mutex_);
  // The count rises before the null check, so frames without a readable buffer still count.
  ++shown_.frameCount;
  if (!i420) return;
  shown_.buffer = std::move(i420);
  shown_.rotation = frame.rotation;
}

VideoView::Shown VideoView::shown() const {
  std::lock_guard lock(mutex_);
  // The copied scoped_refptr keeps the buffer alive after a later renderFrame replaces
  // shown_.buffer.
  return shown_;
}

// Converts anew on each call; nothing is cached between draws.
graphics::ImagePtr VideoView::currentImage() const {
  UI_CHECK_MAIN_THREAD();
  Shown now = shown();
  if (!now.buffer) return nullptr;
  return std::make_shared<graphics::Image>(I420ToImage(*now.buffer, now.rotation));
}

void VideoView::draw(ui::Canvas& canvas) {
  UI_CHECK_MAIN_THREAD();
  graphics::ImagePtr image = currentImage();
  if (!image) return;
  canvas.drawImage(*image, ui::ContentRect(image->size(), bounds(), contentMode()));
}

void VideoView::describe(foundation::Dictionary& entry) {
  UI_CHECK_MAIN_THREAD();
  Shown now = shown();
  if (now.buffer) {
    foundation::Value frame = foundation::Value::NewDictionary();
    frame.dictionary()->set("width", now.buffer->width());
    frame.dictionary()->set("height", now.buffer->height());
    frame.dictionary()->set("rotation", now.rotation);
    entry.set("videoFrame", frame);
  }
  // Present even before any frame, as 0.
  entry.set("frameCount", now.frameCount);
}

}  // namespace cvn
