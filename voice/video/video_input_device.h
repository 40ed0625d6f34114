#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <uv.h>

#include "native/uv/post_queue.h"
#include "voice/audio/device/device_description.h"
#include "voice/video/adapted_video_source.h"
#include "voice/video/camera_capturer.h"

namespace corvane::media {

// Runs a closure later on the worker loop.
using WorkerPoster = std::function<void(std::function<void()>)>;

class VideoInputDevice;

// The engine's open cameras by guid; entries whose source died are stale.
using CameraSourceCache = std::unordered_map<std::string, std::weak_ptr<VideoInputDevice>>;

// The camera source: frames from one capturer, adapted and handed to every
// sink. Lives in a std::shared_ptr; the last reference goes on the worker loop.
class VideoInputDevice : public AdaptedVideoSource,
                         public VideoSink,
                         public std::enable_shared_from_this<VideoInputDevice> {
 public:
  // The capturer registration goes through a queue of the source's own on
  // the worker loop. Constructed and destroyed on that loop.
  VideoInputDevice(uv_loop_t* workerLoop, std::unique_ptr<CameraCapturer> capturer);
  // The same with the caller's way onto the worker loop.
  VideoInputDevice(WorkerPoster postToWorker, std::unique_ptr<CameraCapturer> capturer);
  ~VideoInputDevice() override;

  void OnFrame(const webrtc::VideoFrame& frame) override;

 protected:
  void OnOutputFormatChanged() override;
  void OnSinksChanged() override;
  // The capture format a start would try first.
  std::optional<FrameSize> ExpectedFrameSize(const cricket::VideoFormat& format) override;

 private:
  void RegisterWithCapturer();
  bool StartCapturer(const cricket::VideoFormat& desired);

  // Destroyed before the capturer: registrations still queued never run.
  std::unique_ptr<uv::PostQueue> postQueue_;
  WorkerPoster postToWorker_;
  // Serialises every call into the capturer (restart, registration, removal).
  // Never held by the frame path, which takes only the sinks' lock, so a
  // stop that joins the delivery thread cannot wait for itself.
  std::mutex capturerMutex_;
  std::unique_ptr<CameraCapturer> capturer_;
};

// Opens the camera, or returns the source already open for its guid. A new
// camera starts with the default video encoding format. Empty when the
// camera has no guid or cannot be opened. Worker loop.
std::shared_ptr<VideoInputDevice> CreateCameraVideoSource(
    uv_loop_t* workerLoop, const VideoInputDeviceDescription& description,
    CameraSourceCache& cache, const CameraCapturerFactory& openCapturer);

// The same with the caller's poster and starting format.
std::shared_ptr<VideoInputDevice> CreateCameraVideoSource(
    const WorkerPoster& postToWorker, const VideoInputDeviceDescription& description,
    CameraSourceCache& cache, const CameraCapturerFactory& openCapturer, int32_t width,
    int32_t height, int32_t fps);

// The guid under which `source` is cached; empty when it is not.
std::string FindCameraGuid(const std::shared_ptr<VideoInputDevice>& source,
                           const CameraSourceCache& cache);

}  // namespace corvane::media
