#pragma once

#include <memory>
#include <string>
#include <vector>

#include "modules/video_capture/video_capture.h"
#include "voice/video/camera_capturer.h"

namespace corvane::media {

// A camera that exists only in software, for tests and the demo on machines
// without one.
struct SyntheticCameraDevice {
  std::string name;
  std::string guid;
  std::vector<webrtc::VideoCaptureCapability> capabilities;
  bool failOpen = false;       // listed, but opening it fails
  bool failStartI420 = false;  // starting with an I420 format fails
  bool failStart = false;      // every start fails
  webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
};

// The set of synthetic cameras: an enumerator with the WebRTC device-info
// interface and a capturer factory. Each running capturer owns a thread that
// generates a moving I420 pattern at the capture format's frame rate; the
// frame id counts frames from 0 per start.
class SyntheticCameras {
 public:
  explicit SyntheticCameras(std::vector<SyntheticCameraDevice> devices = {});
  ~SyntheticCameras();

  void SetDevices(std::vector<SyntheticCameraDevice> devices);

  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> CreateDeviceInfo();
  // Stays valid while this object lives.
  CameraCapturerFactory CapturerFactory();
  std::unique_ptr<CameraCapturer> Open(const std::string& name, const std::string& guid);

  // Counters over every capturer made here: devices opened, capture starts
  // that succeeded, and stops of a running capture.
  int opened() const;
  int starts() const;
  int stops() const;

  // A common set of capabilities (I420 at 320x240, 640x480 and 1280x720, 30 fps).
  static std::vector<webrtc::VideoCaptureCapability> DefaultCapabilities();

  // The closest capability of the wanted pixel type (any type when unknown).
  static bool BestMatch(const std::vector<webrtc::VideoCaptureCapability>& capabilities,
                        const webrtc::VideoCaptureCapability& requested,
                        webrtc::VideoCaptureCapability* result);

 private:
  struct State;
  class Info;
  class Capturer;

  // Shared with device infos and capturers, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace corvane::media
