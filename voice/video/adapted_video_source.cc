/*
 * Adapts each frame to the sinks' combined wishes and to the requested output format, then gives
 * every registered sink the same frame. Any sink change rebuilds the combined wishes under
 * sinksMutex_ and passes them to the cricket::VideoAdapter. SetOutputFormat first asks a separate
 * adapter whether the new size can be made from the frames seen last, or from the frames the
 * source expects, and only then commits it. BroadcastFrame takes the crop and output size from the
 * adapter and decides to drop or warn under the lock. It then crops, scales and rotates outside
 * the lock, and takes the lock again to deliver.
 */
#include "voice/video/adapted_video_source.h"

#include <algorithm>
#include <vector>

#include "libyuv/rotate.h"
#include "media/base/video_common.h"
#include "rtc_base/logging.h"
#include "voice/video/camera_capturer.h"

namespace corvane::media {
namespace {

// Turns an I420 buffer into one taken from the pool.
rtc::scoped_refptr<webrtc::I420BufferInterface> RotateInto(
    webrtc::VideoFrameBufferPool& pool, const webrtc::I420BufferInterface& src,
    webrtc::VideoRotation rotation) {
  // For 90 or 270 degrees the destination swaps its sides: a 640x480 source gives a 480x640
  // buffer.
  const bool turned = rotation == webrtc::kVideoRotation_90 || rotation == webrtc::kVideoRotation_270;
  const int width = turned ? src.height() : src.width();
  const int height = turned ? src.width() : src.height();
  auto dst = pool.CreateI420Buffer(width, height);
  // When the pool gives no buffer, null is returned and BroadcastFrame drops the frame.
  if (!dst)
    return nullptr;
  // libyuv gets the source's own width and height. The cast to RotationMode works because both
  // enums hold the angle in degrees.
  libyuv::I420Rotate(src.DataY(), src.StrideY(), src.DataU(), src.StrideU(), src.DataV(),
                     src.StrideV(), dst->MutableDataY(), dst->StrideY(), dst->MutableDataU(),
                     dst->StrideU(), dst->MutableDataV(), dst->StrideV(), src.width(),
                     src.height(), static_cast<libyuv::RotationMode>(rotation));
  return dst;
}

}  // namespace

// Starts from default wishes, whose limits are the largest int, so std::min keeps the smallest
// limit any sink gives. For example, 921600 and 307200 pixels give 307200. A count of 0 returns
// the defaults unchanged.
rtc::VideoSinkWants CombineSinkWants(const rtc::VideoSinkWants* wants, size_t count) {
  rtc::VideoSinkWants combined;
  for (size_t i = 0; i < count; ++i) {
    const auto& w = wants[i];
    combined.rotation_applied = combined.rotation_applied || w.rotation_applied;
    combined.black_frames = combined.black_frames || w.black_frames;
    combined.max_pixel_count = std::min(combined.max_pixel_count, w.max_pixel_count);
    // A sink without a target leaves the others' target alone; only a smaller set target replaces
    // the current one.
    if (w.target_pixel_count &&
        (!combined.target_pixel_count || *w.target_pixel_count < *combined.target_pixel_count))
      combined.target_pixel_count = w.target_pixel_count;
    combined.max_framerate_fps = std::min(combined.max_framerate_fps, w.max_framerate_fps);
  }
  return combined;
}

AdaptedVideoSource::AdaptedVideoSource() = default;
AdaptedVideoSource::~AdaptedVideoSource() = default;

void AdaptedVideoSource::AddOrUpdateSink(VideoSink* sink, const rtc::VideoSinkWants& wants) {
  // Null sinks are ignored. A known sink has its wishes replaced rather than being added a second
  // time.
  if (sink == nullptr)
    return;
  std::lock_guard<std::mutex> lock(sinksMutex_);
  sinks_.insert_or_assign(sink, wants);
  SinksChangedLocked();
}

void AdaptedVideoSource::RemoveSink(VideoSink* sink) {
  if (sink == nullptr)
    return;
  std::lock_guard<std::mutex> lock(sinksMutex_);
  // An unknown sink returns here, so the adapter and OnSinksChanged are left untouched.
  if (sinks_.erase(sink) == 0)
    return;
  SinksChangedLocked();
}

// The wishes are rebuilt from all sinks each time, so removing the strictest sink loosens the
// limits again. The adapter is updated before the hook runs.
void AdaptedVideoSource::SinksChangedLocked() {
  std::vector<rtc::VideoSinkWants> all;
  all.reserve(sinks_.size());
  for (const auto& [s, w] : sinks_)
    all.push_back(w);
  sinkWants_ = CombineSinkWants(all.data(), all.size());
  videoAdapter_.OnSinkWants(AdapterRequestLocked());
  OnSinksChanged();
}

rtc::VideoSinkWants AdaptedVideoSource::AdapterRequestLocked() const {
  // The adapter expects the aggregate record a broadcaster would add.
  rtc::VideoSinkWants request = sinkWants_;
  // Only the copy sent to an adapter gets the record; sinkWants_, which CombinedSinkWants returns,
  // stays without it.
  request.aggregates.emplace();
  return request;
}

void AdaptedVideoSource::WarnUnmadeLocked(int32_t frameWidth, int32_t frameHeight) {
  // WebRTC aborts on a buffer with a side below 1. The format was taken
  // before frames of this size came, or the wishes shrank it since.
  const OutputFormat format{outputWidth_, outputHeight_, outputFps_};
  // Nothing is logged when both the format and the frame size match the pair warned about last. A
  // new frame size or a new format warns again, so a stream of 640x480 frames against one format
  // warns only once.
  if (format.width == unmadeFormat_.width && format.height == unmadeFormat_.height &&
      frameWidth == unmadeFrameWidth_ && frameHeight == unmadeFrameHeight_)
    return;
  unmadeFormat_ = format;
  unmadeFrameWidth_ = frameWidth;
  unmadeFrameHeight_ = frameHeight;
  RTC_LOG(LS_WARNING) << "Video size " << format.width << "x" << format.height
                      << " cannot be made from " << frameWidth << "x" << frameHeight
                      << " frames: they are dropped";
}

bool AdaptedVideoSource::CanAdaptLocked(const cricket::VideoFormat& format,
                                        FrameSize size) const {
  // A fresh adapter: asking the source's own would count a frame and move
  // its frame-rate clock.
  cricket::VideoAdapter probe;
  probe.OnOutputFormatRequest(format);
  probe.OnSinkWants(AdapterRequestLocked());
  int cropWidth = 0, cropHeight = 0, outWidth = 0, outHeight = 0;
  // A dropped frame (false) does not count as a refusal; only an adapted side below 1 refuses the
  // format.
  if (!probe.AdaptFrameResolution(size.width, size.height, 0, &cropWidth, &cropHeight, &outWidth,
                                  &outHeight))
    return true;
  return outWidth >= 1 && outHeight >= 1;
}

void AdaptedVideoSource::SetOutputFormat(int32_t width, int32_t height, int32_t fps) {
  // The numbers come from the script's encoding options.
  width = std::max(width, 0);
  height = std::max(height, 0);
  fps = std::max(fps, 0);
  // With an fps of 0, FrameIntervalNs gives the minimum interval. The fourcc of 0 is left
  // unspecified.
  const cricket::VideoFormat format(width, height, FrameIntervalNs(fps), 0);
  // Asked before the sinks' lock is taken: a camera answers under its own,
  // which it holds while it takes the sinks' lock.
  const std::optional<FrameSize> expected =
      width >= 1 && height >= 1 ? ExpectedFrameSize(format) : std::nullopt;
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    // An unchanged request returns before the adapter or the hook is touched, so a repeated call
    // does not restart a camera.
    if (width == outputWidth_ && height == outputHeight_ && fps == outputFps_)
      return;
    // Before the first frame, the frames the source says will come: a size
    // taken then would drop every one of them.
    std::optional<FrameSize> frames = expected;
    // A frame that was actually seen wins over the source's expectation. BroadcastFrame records
    // its size even when the frame is dropped.
    if (lastFrameWidth_ >= 1 && lastFrameHeight_ >= 1)
      frames = FrameSize{lastFrameWidth_, lastFrameHeight_};
    // The adapter keeps the frame's orientation, crops it to the asked shape
    // and scales by steps: 1920x2 from 640x480 frames is 0 pixels high.
    if (width >= 1 && height >= 1 && frames && !CanAdaptLocked(format, *frames)) {
      RTC_LOG(LS_WARNING) << "Video size " << width << "x" << height << " refused: "
                          << frames->width << "x" << frames->height
                          << " frames cannot be adapted to it; " << outputWidth_ << "x"
                          << outputHeight_ << " stays";
      // The refusal changes no state and skips the hook. A width or height of 0 skips the check,
      // so turning output off is always accepted.
      return;
    }
    outputWidth_ = width;
    outputHeight_ = height;
    outputFps_ = fps;
    videoAdapter_.OnOutputFormatRequest(format);
  }
  // Runs after the lock is released, as the hook's contract needs.
  OnOutputFormatChanged();
}

rtc::VideoSinkWants AdaptedVideoSource::CombinedSinkWants() const {
  std::lock_guard<std::mutex> lock(sinksMutex_);
  return sinkWants_;
}

AdaptedVideoSource::OutputFormat AdaptedVideoSource::GetOutputFormat() const {
  std::lock_guard<std::mutex> lock(sinksMutex_);
  return {outputWidth_, outputHeight_, outputFps_};
}

FrameAdaptation AdaptedVideoSource::AdaptFrame(const webrtc::VideoFrame& frame) {
  FrameAdaptation a;
  int cropWidth = 0, cropHeight = 0, outWidth = 0, outHeight = 0;
  // The adapter takes the time in nanoseconds for its frame-rate decisions, so microseconds are
  // multiplied by 1000.
  a.drop = !videoAdapter_.AdaptFrameResolution(
      frame.width(), frame.height(), frame.timestamp_us() * rtc::kNumNanosecsPerMicrosec,
      &cropWidth, &cropHeight, &outWidth, &outHeight);
  a.outputWidth = outWidth;
  a.outputHeight = outHeight;
  a.cropWidth = cropWidth;
  a.cropHeight = cropHeight;
  // The crop is centred: a 640-wide frame cropped to 480 gives a cropX of (640-480)/2 = 80.
  a.cropX = (frame.width() - cropWidth) / 2;
  a.cropY = (frame.height() - cropHeight) / 2;
  return a;
}

void AdaptedVideoSource::BroadcastFrame(const webrtc::VideoFrame& frame) {
  const FrameAdaptation a = AdaptFrame(frame);
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  webrtc::VideoRotation rotation = frame.rotation();
  bool applyRotation;
  {
    std::lock_guard<std::mutex> lock(sinksMutex_);
    // The size is stored before the drop checks, so SetOutputFormat can test against frames that
    // were refused.
    lastFrameWidth_ = frame.width();
    lastFrameHeight_ = frame.height();
    if (a.drop)
      return;
    // An adapted side below 1 would abort WebRTC's buffer code, so the frame is dropped here with
    // a rate-limited warning.
    if (a.outputWidth < 1 || a.outputHeight < 1 || a.cropWidth < 1 || a.cropHeight < 1) {
      WarnUnmadeLocked(frame.width(), frame.height());
      return;
    }
    // The rotation wish is read under the lock and used after it is released.
    applyRotation = sinkWants_.rotation_applied;
  }

  // Crop and scale the frame as it came, then turn it: the crop rectangle is
  // computed for the unturned frame.
  if (a.outputWidth != frame.width() || a.outputHeight != frame.height()) {
    // The frame is scaled only when the output size differs from the frame's. When the buffer
    // cannot be converted or the pool gives no buffer, the frame is dropped without a warning.
    auto source = buffer->ToI420();
    auto scaled = scaledBufferPool_.CreateI420Buffer(a.outputWidth, a.outputHeight);
    if (!source || !scaled)
      return;
    scaled->CropAndScaleFrom(*source, a.cropX, a.cropY, a.cropWidth, a.cropHeight);
    buffer = scaled;
  }
  // Rotation is done only when some sink asked for it; otherwise the angle travels on in the
  // frame's metadata.
  if (applyRotation && rotation != webrtc::kVideoRotation_0) {
    auto source = buffer->ToI420();
    if (!source)
      return;
    auto rotated = RotateInto(rotatedBufferPool_, *source, rotation);
    if (!rotated)
      return;
    buffer = rotated;
    // The turned frame is marked unrotated so that sinks do not turn it again.
    rotation = webrtc::kVideoRotation_0;
  }

  // The time is cut to whole milliseconds: 1234567 µs becomes 1234 ms, which is stored as 1234000
  // µs.
  const int64_t renderTimeMs = frame.timestamp_us() / rtc::kNumMicrosecsPerMillisec;
  const webrtc::VideoFrame out = webrtc::VideoFrame::Builder()
                                     .set_video_frame_buffer(buffer)
                                     .set_timestamp_rtp(frame.timestamp())
                                     .set_timestamp_us(renderTimeMs * rtc::kNumMicrosecsPerMillisec)
                                     .set_ntp_time_ms(0)
                                     .set_rotation(rotation)
                                     .build();

  // Delivery holds the lock, so RemoveSink waits for a frame in progress. The count grows once per
  // broadcast, even with no sinks.
  std::lock_guard<std::mutex> lock(sinksMutex_);
  for (const auto& [sink, wants] : sinks_)
    sink->OnFrame(out);
  ++frameCount_;
}

int32_t AdaptedVideoSource::GetFrameCount() const {
  std::lock_guard<std::mutex> lock(sinksMutex_);
  return frameCount_;
}

}  // namespace corvane::media
