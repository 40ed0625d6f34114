#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media/base/video_broadcaster.h"
#include "media/base/video_common.h"
#include "modules/video_capture/video_capture_defines.h"

namespace corvane::media {

// The result of a capture start; the numbers match the capture states the
// camera source reasons about (3 = failed).
enum class CaptureState : int {
  kStopped = 0,
  kStarting = 1,
  kRunning = 2,
  kFailed = 3,
};

// One opened camera. The camera source calls every method but the sink
// registration from the worker loop only; frames arrive on the capturer's own
// delivery thread. Stop() and the destructor return only once no frame is
// being delivered any more.
class CameraCapturer {
 public:
  virtual ~CameraCapturer() = default;
  CameraCapturer(const CameraCapturer&) = delete;
  CameraCapturer& operator=(const CameraCapturer&) = delete;

  // The capture format closest to `desired` that the camera offers; a fourcc
  // of cricket::FOURCC_ANY accepts any pixel format.
  virtual std::optional<cricket::VideoFormat> GetBestCaptureFormat(
      const cricket::VideoFormat& desired) = 0;
  virtual CaptureState Start(const cricket::VideoFormat& format) = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  // The format of the running capture, empty while stopped.
  virtual std::optional<cricket::VideoFormat> GetCaptureFormat() = 0;

  // Sinks receive every captured frame. RemoveSink waits for a delivery in
  // progress, so after it returns the sink gets nothing more. Removing a sink
  // that is not registered does nothing.
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants& wants);
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink);
  rtc::VideoSinkWants wants() const { return broadcaster_.wants(); }

 protected:
  CameraCapturer() = default;
  // Called by implementations on their delivery thread.
  void DeliverFrame(const webrtc::VideoFrame& frame) { broadcaster_.OnFrame(frame); }
  // Lets an implementation pass wishes on to its device (rotation).
  virtual void OnWantsChanged(const rtc::VideoSinkWants& wants) {}

 private:
  std::mutex sinksMutex_;
  std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks_;
  rtc::VideoBroadcaster broadcaster_;
};

// Opens a camera by its name and unique id; returns null when no such device
// exists or it cannot be opened.
using CameraCapturerFactory = std::function<std::unique_ptr<CameraCapturer>(
    const std::string& name, const std::string& guid)>;

// Conversions between WebRTC's capture capabilities and capture formats; an
// unknown pixel type stands for any format.
webrtc::VideoCaptureCapability CapabilityFromFormat(const cricket::VideoFormat& format);
cricket::VideoFormat FormatFromCapability(const webrtc::VideoCaptureCapability& capability);

// Frame interval in nanoseconds for a frame rate; a rate of 0 or less gives
// WebRTC's minimum interval.
int64_t FrameIntervalNs(int fps);

}  // namespace corvane::media
