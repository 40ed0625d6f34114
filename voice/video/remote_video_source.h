#pragma once

#include <atomic>
#include <cstdint>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "voice/video/adapted_video_source.h"

namespace corvane::media {

// A remote user's video: the renderer of its video receive stream and the
// source registered with the engine under the user's stream id, so renderer
// views bind to it like any other stream. Frames that arrive while no sink
// is registered go nowhere.
//
// Threads: OnFrame on WebRTC's decoding thread; sinks are added and removed
// on the worker loop (the base's lock serialises the two).
class RemoteVideoSource : public AdaptedVideoSource,
                          public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  RemoteVideoSource() = default;

  void OnFrame(const webrtc::VideoFrame& frame) override;
  // Frames the stream decoded, sinks or not. Any thread.
  uint64_t GetDecodedFrames() const { return decodedFrames_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> decodedFrames_{0};
};

}  // namespace corvane::media
