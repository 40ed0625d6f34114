/*
 * Wraps WebRTC frames for renderer callbacks and gates their delivery. VideoFrameI420 holds one
 * reference on its buffer for its own lifetime. VideoStreamSink puts its Registration on the
 * source and, for each frame, calls the bound callback under a mutex; a ready flag that a false
 * return clears decides whether the callback runs.
 */
#include "voice/video/video_frame.h"

#include "native/core/check.h"
#include "voice/video/adapted_video_source.h"

namespace corvane::media {

VideoFrameI420::VideoFrameI420(webrtc::VideoFrameBuffer* buffer, int32_t rotation)
    : buffer_(buffer), rotation_(rotation) {
  if (buffer_)
    buffer_->AddRef();
}

VideoFrameI420::~VideoFrameI420() {
  if (buffer_)
    buffer_->Release();
}

webrtc::VideoFrameBuffer* VideoFrameI420::buffer() const {
  CORVANE_CHECK(buffer_);
  return buffer_;
}

VideoStreamSink::VideoStreamSink(std::shared_ptr<AdaptedVideoSource> source)
    : source_(std::move(source)) {
  CORVANE_CHECK(source_);
  source_->AddOrUpdateSink(&registration_, rtc::VideoSinkWants());
}

VideoStreamSink::~VideoStreamSink() {
  source_->RemoveSink(&registration_);
}

void VideoStreamSink::SetCallback(VideoFrameCallback callback) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  const bool arm = static_cast<bool>(callback);
  callback_ = std::move(callback);
  // A renderer bound later must not inherit the stop of an earlier one.
  if (arm)
    ready_.store(true);
}

void VideoStreamSink::OnFrame(const webrtc::VideoFrame& frame) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  if (!callback_)
    return;
  // The flag is cleared before the call, so a callback returning false leaves delivery stopped
  // until SetCallback arms it again.
  if (!ready_.exchange(false))
    return;
  const VideoFrameI420 out(frame.video_frame_buffer().get(), frame.rotation());
  if (callback_(out))
    ready_.store(true);
}

}  // namespace corvane::media
