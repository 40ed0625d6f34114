#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "src/media/adapted_video_source.h"
#include "src/media/camera_capturer.h"
#include "src/media/device_description.h"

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
  // `postToWorker` carries the capturer registration to the worker loop.
  VideoInputDevice(WorkerPoster postToWorker, std::unique_ptr<CameraCapturer> capturer);
  ~VideoInputDevice() override;

  void OnFrame(const webrtc::VideoFrame& frame) override;

 protected:
  void OnOutputFormatChanged() override;
  void OnSinkWantsChanged() override;

 private:
  void RegisterWithCapturer();
  bool StartCapturer(const cricket::VideoFormat& desired);

  WorkerPoster postToWorker_;
  // Serialises every call into the capturer (restart, registration, removal).
  // Never held by the frame path, which takes only the sinks' lock, so a
  // stop that joins the delivery thread cannot wait for itself.
  std::mutex capturerMutex_;
  std::unique_ptr<CameraCapturer> capturer_;
};

// Opens the camera, or returns the source already open for its guid. The
// new camera starts with the given format. Empty when the camera has no guid
// or cannot be opened. Worker loop.
std::shared_ptr<VideoInputDevice> CreateCameraVideoSource(
    const WorkerPoster& postToWorker, const VideoInputDeviceDescription& description,
    CameraSourceCache& cache, const CameraCapturerFactory& openCapturer, int32_t width,
    int32_t height, int32_t fps);

// The guid under which `source` is cached; empty when it is not.
std::string FindCameraGuid(const std::shared_ptr<VideoInputDevice>& source,
                           const CameraSourceCache& cache);

}  // namespace corvane::media
