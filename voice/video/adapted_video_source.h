#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "api/video/video_source_interface.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "media/base/video_adapter.h"

namespace corvane::media {

using VideoSink = rtc::VideoSinkInterface<webrtc::VideoFrame>;

// A video source of this library: WebRTC's source interface plus a requested
// output format.
class VideoSource : public rtc::VideoSourceInterface<webrtc::VideoFrame> {
 public:
  // Width, height and frame rate; negative values count as 0. A width or
  // height of 0 means no output (the camera stays off).
  virtual void SetOutputFormat(int32_t width, int32_t height, int32_t fps) = 0;
};

// How one frame is turned into the frame the sinks get: a centred crop, then
// a scale to the output size.
struct FrameAdaptation {
  bool drop = false;
  int32_t outputWidth = 0;
  int32_t outputHeight = 0;
  int32_t cropX = 0;
  int32_t cropY = 0;
  int32_t cropWidth = 0;
  int32_t cropHeight = 0;
};

// The combined wishes of several sinks: any sink's rotation or black-frame
// wish, the smallest pixel and frame-rate limits, the smallest target among
// the sinks that give one (not limited by the maximum).
rtc::VideoSinkWants CombineSinkWants(const rtc::VideoSinkWants* wants, size_t count);

// The shared base of the library's video sources: keeps the sinks and their
// wishes, adapts each frame to them and to the requested output format, and
// hands every sink the same frame.
class AdaptedVideoSource : public VideoSource {
 public:
  ~AdaptedVideoSource() override;
  AdaptedVideoSource(const AdaptedVideoSource&) = delete;
  AdaptedVideoSource& operator=(const AdaptedVideoSource&) = delete;

  // Any thread. After RemoveSink returns the sink gets no further frame.
  void AddOrUpdateSink(VideoSink* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(VideoSink* sink) override;
  // Worker loop: a camera restarts inside it. A size the adapter cannot make
  // (a side would round to 0) from the frames seen last, or before the first
  // from the frames the source says it will deliver (ExpectedFrameSize), is
  // refused with a warning: the previous format stays.
  void SetOutputFormat(int32_t width, int32_t height, int32_t fps) override;

  rtc::VideoSinkWants CombinedSinkWants() const;

  struct OutputFormat {
    int32_t width = 0;
    int32_t height = 0;
    int32_t fps = 0;
  };
  OutputFormat GetOutputFormat() const;

  // Frames handed to the sinks so far (dropped frames do not count).
  int32_t GetFrameCount() const;

  struct FrameSize {
    int32_t width = 0;
    int32_t height = 0;
  };

 protected:
  AdaptedVideoSource();

  // The size of the frames the source would deliver for `format`, when it
  // knows before they come (a camera's capture format). Runs without the
  // sinks' lock held.
  virtual std::optional<FrameSize> ExpectedFrameSize(const cricket::VideoFormat& /*format*/) {
    return std::nullopt;
  }
  // Runs after a change of the output format, without the sinks' lock held:
  // a camera restart joins the thread that delivers frames, and that thread
  // takes the sinks' lock. Calls for successive changes may overlap; the
  // hook reads the current format with GetOutputFormat.
  virtual void OnOutputFormatChanged() {}
  // Runs with the sinks' lock held after the sink set or the combined
  // wishes changed.
  virtual void OnSinksChanged() {}

  // Adapts the frame and hands it to every sink; on the delivering thread.
  // A frame the adapter would turn into one with a side below 1 is dropped,
  // with one warning per output format and frame size.
  void BroadcastFrame(const webrtc::VideoFrame& frame);

  FrameAdaptation AdaptFrame(const webrtc::VideoFrame& frame);

 private:
  void SinksChangedLocked();
  // Under sinksMutex_: whether the adapter, asked for the format with the
  // current wishes, would make a frame of at least 1x1 from frames of `size`.
  bool CanAdaptLocked(const cricket::VideoFormat& format, FrameSize size) const;
  rtc::VideoSinkWants AdapterRequestLocked() const;
  // Under sinksMutex_: one warning per output format and frame size.
  void WarnUnmadeLocked(int32_t frameWidth, int32_t frameHeight);

  cricket::VideoAdapter videoAdapter_;
  mutable std::mutex sinksMutex_;
  std::unordered_map<VideoSink*, rtc::VideoSinkWants> sinks_;
  rtc::VideoSinkWants sinkWants_;
  int32_t outputWidth_ = 0;
  int32_t outputHeight_ = 0;
  int32_t outputFps_ = 0;
  int32_t frameCount_ = 0;
  // The size of the last frame given to BroadcastFrame, and the output
  // format and frame size last warned about.
  int32_t lastFrameWidth_ = 0;
  int32_t lastFrameHeight_ = 0;
  OutputFormat unmadeFormat_;
  int32_t unmadeFrameWidth_ = 0;
  int32_t unmadeFrameHeight_ = 0;
  webrtc::VideoFrameBufferPool scaledBufferPool_;
  webrtc::VideoFrameBufferPool rotatedBufferPool_;
};

}  // namespace corvane::media
