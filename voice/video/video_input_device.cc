/*
 * Turns a camera capturer into a shared video source driven from the worker loop, and opens
 * cameras through a cache keyed by device guid. VideoInputDevice takes the capturer's frames and
 * broadcasts them to its own sinks. When those sinks change, it posts a re-registration so the
 * capturer gets their combined wants; when the output format changes, it restarts capture and
 * prefers I420. capturerMutex_ guards each capturer call made here. OpenCamera reuses a live
 * source for a guid; otherwise it opens a capturer, sets the format and caches a weak reference.
 */
#include "voice/video/video_input_device.h"

#include "native/core/check.h"
#include "native/core/options.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"

namespace corvane::media {

VideoInputDevice::VideoInputDevice(uv_loop_t* workerLoop,
                                   std::unique_ptr<CameraCapturer> capturer)
    : postQueue_(std::make_unique<uv::PostQueue>(workerLoop)),
      postToWorker_([queue = postQueue_.get()](std::function<void()> closure) {
        queue->Post(std::move(closure));
      }),
      capturer_(std::move(capturer)) {
  CORVANE_CHECK(capturer_ && "capturer must be non-null");
}

// With a poster from the caller postQueue_ stays null, so the destructor's reset does nothing, and
// closures posted elsewhere depend on the weak-pointer check.
VideoInputDevice::VideoInputDevice(WorkerPoster postToWorker,
                                   std::unique_ptr<CameraCapturer> capturer)
    : postToWorker_(std::move(postToWorker)), capturer_(std::move(capturer)) {
  CORVANE_CHECK(capturer_ && "capturer must be non-null");
  CORVANE_CHECK(postToWorker_);
}

VideoInputDevice::~VideoInputDevice() {
  std::lock_guard<std::mutex> lock(capturerMutex_);
  // The sink is taken off the capturer under the lock before the queue or capturer is torn down.
  capturer_->RemoveSink(this);
  // Registration closures still queued are dropped (or, posted elsewhere,
  // find this source gone); destroying the capturer ends the capture.
  postQueue_.reset();
  capturer_.reset();
}

void VideoInputDevice::OnFrame(const webrtc::VideoFrame& frame) {
  BroadcastFrame(frame);
}

void VideoInputDevice::OnSinksChanged() {
  // weak_from_this is non-empty only because sources are created with make_shared below; a queued
  // closure neither extends the source's life nor touches it once it is gone.
  postToWorker_([weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->RegisterWithCapturer();
  });
}

void VideoInputDevice::RegisterWithCapturer() {
  std::lock_guard<std::mutex> lock(capturerMutex_);
  // Copied under the sinks' lock, handed over without it: the capturer's
  // delivery holds its own lock while it waits for the sinks' lock.
  const rtc::VideoSinkWants wants = CombinedSinkWants();
  capturer_->AddOrUpdateSink(this, wants);
}

void VideoInputDevice::OnOutputFormatChanged() {
  std::lock_guard<std::mutex> lock(capturerMutex_);
  // Capture stops before the new format is read, so a zero width or height leaves it stopped.
  capturer_->Stop();
  const OutputFormat format = GetOutputFormat();
  if (format.width == 0 || format.height == 0)
    return;
  const int64_t interval = FrameIntervalNs(format.fps);
  // Any pixel type is tried only when the I420 start fails. If no capability matches,
  // StartCapturer returns true, no fallback runs and capture stays stopped.
  if (!StartCapturer(cricket::VideoFormat(format.width, format.height, interval,
                                          cricket::FOURCC_I420))) {
    StartCapturer(cricket::VideoFormat(format.width, format.height, interval,
                                       cricket::FOURCC_ANY));
  }
  if (capturer_->IsRunning()) {
    const auto current = capturer_->GetCaptureFormat();
    RTC_LOG(LS_INFO) << "Capturer running with: "
                     << (current ? current->ToString() : std::string());
  } else {
    RTC_LOG(LS_WARNING) << "Capturer not running";
  }
}

std::optional<AdaptedVideoSource::FrameSize> VideoInputDevice::ExpectedFrameSize(
    const cricket::VideoFormat& format) {
  std::lock_guard<std::mutex> lock(capturerMutex_);
  // Predicts the size from the best I420 match, whatever the format's own fourcc, without starting
  // capture; this mirrors the first attempt in OnOutputFormatChanged.
  const auto best = capturer_->GetBestCaptureFormat(
      cricket::VideoFormat(format.width, format.height, format.interval, cricket::FOURCC_I420));
  if (!best)
    return std::nullopt;
  return FrameSize{best->width, best->height};
}

// Returns false only when a start was attempted and failed.
bool VideoInputDevice::StartCapturer(const cricket::VideoFormat& desired) {
  const auto best = capturer_->GetBestCaptureFormat(desired);
  // Finding no format is not a failed start, so the caller does not retry with another pixel type.
  if (!best)
    return true;
  RTC_LOG(LS_INFO) << "Desired capture format: " << desired.ToString()
                   << ", actual: " << best->ToString();
  if (capturer_->Start(*best) == CaptureState::kFailed) {
    RTC_LOG(LS_WARNING) << "Failed to start capturer with " << best->ToString();
    return false;
  }
  return true;
}

namespace {

using MakeSource =
    std::function<std::shared_ptr<VideoInputDevice>(std::unique_ptr<CameraCapturer>)>;

std::shared_ptr<VideoInputDevice> OpenCamera(const VideoInputDeviceDescription& description,
                                             CameraSourceCache& cache,
                                             const CameraCapturerFactory& openCapturer,
                                             const MakeSource& makeSource, int32_t width,
                                             int32_t height, int32_t fps) {
  // Expired entries are pruned on every open, so the cache holds only guids whose sources were
  // alive at the last open.
  std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });

  const std::string name = description.Name();
  const std::string guid = description.Guid();
  // The guid comes from the platform's device list.
  if (guid.empty()) {
    RTC_LOG(LS_WARNING) << "Camera without guid: " << foundation::EscapeForLog(name);
    return nullptr;
  }
  // A live source for the guid is returned as it is; the width, height and fps passed in do not
  // change its format.
  if (auto it = cache.find(guid); it != cache.end()) {
    if (auto existing = it->second.lock())
      return existing;
  }

  RTC_LOG(LS_INFO) << "Creating capturer: " << foundation::EscapeForLog(name) << ": "
                   << foundation::EscapeForLog(guid);
  std::unique_ptr<CameraCapturer> capturer = openCapturer ? openCapturer(name, guid) : nullptr;
  if (!capturer) {
    RTC_LOG(LS_WARNING) << "Failed to create capturer";
    return nullptr;
  }
  auto source = makeSource(std::move(capturer));
  source->SetOutputFormat(width, height, fps);
  // Only a weak reference is cached, so the source lives as long as its callers hold it.
  cache.try_emplace(guid, source);
  return source;
}

}  // namespace

std::shared_ptr<VideoInputDevice> CreateCameraVideoSource(
    uv_loop_t* workerLoop, const VideoInputDeviceDescription& description,
    CameraSourceCache& cache, const CameraCapturerFactory& openCapturer) {
  // The worker-loop variant takes size and frame rate from the default encoding options.
  const auto& defaults = kDefaultVideoEncodingOptions;
  return OpenCamera(
      description, cache, openCapturer,
      [workerLoop](std::unique_ptr<CameraCapturer> capturer) {
        return std::make_shared<VideoInputDevice>(workerLoop, std::move(capturer));
      },
      *defaults.width, *defaults.height, *defaults.frameRate);
}

std::shared_ptr<VideoInputDevice> CreateCameraVideoSource(
    const WorkerPoster& postToWorker, const VideoInputDeviceDescription& description,
    CameraSourceCache& cache, const CameraCapturerFactory& openCapturer, int32_t width,
    int32_t height, int32_t fps) {
  return OpenCamera(
      description, cache, openCapturer,
      [&postToWorker](std::unique_ptr<CameraCapturer> capturer) {
        return std::make_shared<VideoInputDevice>(postToWorker, std::move(capturer));
      },
      width, height, fps);
}

std::string FindCameraGuid(const std::shared_ptr<VideoInputDevice>& source,
                           const CameraSourceCache& cache) {
  // A stale entry also locks to null; no source has no guid.
  if (!source)
    return std::string();
  for (const auto& [guid, weak] : cache) {
    // A linear scan returns the first guid whose live source is this one; an empty string means no
    // match.
    if (weak.lock() == source)
      return guid;
  }
  return std::string();
}

}  // namespace corvane::media
