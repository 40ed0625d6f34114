#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "api/video/video_sink_interface.h"

namespace corvane::media {

class AdaptedVideoSource;

// The frame a renderer callback gets: the source frame's buffer, shared and
// not copied (I420 or a platform-native kind), and its rotation in degrees,
// not yet applied. Valid for the duration of one callback.
class VideoFrameI420 {
 public:
  VideoFrameI420(webrtc::VideoFrameBuffer* buffer, int32_t rotation);
  ~VideoFrameI420();
  VideoFrameI420(const VideoFrameI420&) = delete;
  VideoFrameI420& operator=(const VideoFrameI420&) = delete;

  webrtc::VideoFrameBuffer* buffer() const;
  int32_t rotation() const { return rotation_; }

 private:
  webrtc::VideoFrameBuffer* buffer_;
  int32_t rotation_;
};

using VideoFrameCallback = std::function<bool(const VideoFrameI420&)>;

// Passes one stream's frames to the renderer callback bound to it. Registered
// on its source from construction to destruction; both on the worker loop.
class VideoStreamSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit VideoStreamSink(std::shared_ptr<AdaptedVideoSource> source);
  ~VideoStreamSink() override;
  VideoStreamSink(const VideoStreamSink&) = delete;
  VideoStreamSink& operator=(const VideoStreamSink&) = delete;

  // An empty callback stops delivery. A non-empty one is armed afresh, also
  // when an earlier callback stopped delivery by returning false. Once this
  // returns the old callback is never called again.
  void SetCallback(VideoFrameCallback callback);

  // The source's delivering thread. The callback returns false to stop.
  void OnFrame(const webrtc::VideoFrame& frame) override;

 private:
  // What the source holds instead of this object: the destructor takes it off
  // the source while frames may still arrive, and a derived sink is already
  // half taken down by then (its dynamic type changing under a delivery).
  class Registration final : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
   public:
    explicit Registration(VideoStreamSink* sink) : sink_(sink) {}
    void OnFrame(const webrtc::VideoFrame& frame) override {
      sink_->VideoStreamSink::OnFrame(frame);
    }

   private:
    VideoStreamSink* const sink_;
  };

  std::shared_ptr<AdaptedVideoSource> source_;
  VideoFrameCallback callback_;
  std::atomic<bool> ready_{true};
  std::mutex callbackMutex_;
  Registration registration_{this};
};

}  // namespace corvane::media
