#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "api/scoped_refptr.h"
#include "api/video/video_frame_buffer.h"
#include "platform/graphics/image.h"
#include "platform/ui/view.h"
#include "voice_module/cvn_voice_engine.h"

namespace cvn {

// The view that shows a video stream: it keeps the last frame it was given
// (as I420) and counts the frames, and the renderer draws that frame upright
// into its bounds by content mode (aspect fit unless set). Stands in for the
// platform's GPU video view; nothing is drawn until someone renders the tree.
//
// renderFrame runs on the thread that delivers the frames; the rest of the
// view is main-thread as every view.
class VideoView : public ui::View, public VideoRenderer {
 public:
  // What the view shows: the last frame with a usable buffer (null before
  // one came), its rotation, and how many frames arrived in all.
  struct Shown {
    rtc::scoped_refptr<webrtc::I420BufferInterface> buffer;
    int32_t rotation = 0;
    uint64_t frameCount = 0;
  };

  VideoView();
  std::string className() const override { return "VideoView"; }

  // Any thread. A frame without a buffer, or one that cannot be read as
  // I420, is counted and leaves the shown frame as it was.
  void renderFrame(const RtcVideoFrame& frame) override;
  // Any thread.
  Shown shown() const;

  // The shown frame as an opaque RGB image, turned by its rotation; null
  // before the first frame. Main thread.
  graphics::ImagePtr currentImage() const;

  void draw(ui::Canvas& canvas) override;
  // "videoFrame": {"width", "height" (as the buffer has them), "rotation"}
  // once a frame is shown, and "frameCount".
  void describe(foundation::Dictionary& entry) override;

 private:
  mutable std::mutex mutex_;  // guards shown_
  Shown shown_;
};

// `buffer` turned by `rotation` (0, 90, 180, 270; others read as 0) and
// converted to RGBA, opaque.
graphics::Image I420ToImage(const webrtc::I420BufferInterface& buffer, int32_t rotation);

}  // namespace cvn
