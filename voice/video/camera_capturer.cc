/*
 * Keeps a camera's sink list next to a VideoBroadcaster, which delivers the frames and combines
 * the wishes. Also converts between capture capabilities and capture formats through one table of
 * pixel types and fourccs. Both directions search that table and take the first match.
 */
#include "voice/video/camera_capturer.h"

#include <algorithm>

namespace corvane::media {

void CameraCapturer::AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                                     const rtc::VideoSinkWants& wants) {
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    // The vector only records which sinks are known, so RemoveSink can skip unknown ones and an
    // update adds no duplicate.
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end())
      sinks_.push_back(sink);
  }
  // The broadcaster is called outside sinksMutex_. Every add, an update included, reports the
  // newly combined wishes.
  broadcaster_.AddOrUpdateSink(sink, wants);
  OnWantsChanged(broadcaster_.wants());
}

void CameraCapturer::RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    // An unknown sink returns before the broadcaster or OnWantsChanged is reached.
    if (it == sinks_.end())
      return;
    sinks_.erase(it);
  }
  broadcaster_.RemoveSink(sink);
  OnWantsChanged(broadcaster_.wants());
}

namespace {

struct TypeFourcc {
  webrtc::VideoType type;
  uint32_t fourcc;
};

constexpr TypeFourcc kTypeFourccs[] = {
    {webrtc::VideoType::kI420, cricket::FOURCC_I420},
    {webrtc::VideoType::kIYUV, cricket::FOURCC_IYUV},
    {webrtc::VideoType::kRGB24, cricket::FOURCC_24BG},
    {webrtc::VideoType::kARGB, cricket::FOURCC_ARGB},
    {webrtc::VideoType::kRGB565, cricket::FOURCC_RGBP},
    {webrtc::VideoType::kYUY2, cricket::FOURCC_YUY2},
    {webrtc::VideoType::kYV12, cricket::FOURCC_YV12},
    {webrtc::VideoType::kUYVY, cricket::FOURCC_UYVY},
    {webrtc::VideoType::kMJPEG, cricket::FOURCC_MJPG},
    {webrtc::VideoType::kBGRA, cricket::FOURCC_BGRA},
    {webrtc::VideoType::kNV12, cricket::FOURCC_NV12},
};

}  // namespace

webrtc::VideoCaptureCapability CapabilityFromFormat(const cricket::VideoFormat& format) {
  webrtc::VideoCaptureCapability capability;
  capability.width = format.width;
  capability.height = format.height;
  capability.maxFPS = cricket::VideoFormat::IntervalToFps(format.interval);
  // A fourcc not in the table, FOURCC_ANY among them, leaves the capability's default type.
  for (const auto& entry : kTypeFourccs) {
    if (entry.fourcc == format.fourcc) {
      capability.videoType = entry.type;
      break;
    }
  }
  return capability;
}

cricket::VideoFormat FormatFromCapability(const webrtc::VideoCaptureCapability& capability) {
  uint32_t fourcc = cricket::FOURCC_ANY;
  for (const auto& entry : kTypeFourccs) {
    if (entry.type == capability.videoType) {
      fourcc = entry.fourcc;
      break;
    }
  }
  // A type not in the table becomes FOURCC_ANY, which matches any pixel format.
  return cricket::VideoFormat(capability.width, capability.height,
                              FrameIntervalNs(capability.maxFPS), fourcc);
}

int64_t FrameIntervalNs(int fps) {
  // A negative rate such as -5 is turned into 0 before the conversion.
  return cricket::VideoFormat::FpsToInterval(fps > 0 ? fps : 0);
}

}  // namespace corvane::media
