/*
 * Adapts a WebRTC platform video capture module to the CameraCapturer interface. The factory
 * function builds a device-info object and a capture module for one unique id. The capturer
 * registers itself as the module's frame callback when constructed, removes it when destroyed, and
 * passes each frame to DeliverFrame. Start always stops first and records the format only once the
 * module accepts it, so GetCaptureFormat reports a format only after a successful start that no
 * Stop has cleared.
 */
#include "voice/video/vcm_camera_capturer.h"

#include <mutex>

#include "modules/video_capture/video_capture_factory.h"
#include "rtc_base/logging.h"

namespace corvane::media {
namespace {

class VcmCameraCapturer : public CameraCapturer,
                          private rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  VcmCameraCapturer(std::string guid, rtc::scoped_refptr<webrtc::VideoCaptureModule> module,
                    std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info)
      : guid_(std::move(guid)), module_(std::move(module)), info_(std::move(info)) {
    module_->RegisterCaptureDataCallback(this);
  }

  ~VcmCameraCapturer() override {
    // Capture stops before the callback is deregistered, so the module is no longer capturing when
    // this object stops listening.
    Stop();
    module_->DeRegisterCaptureDataCallback();
  }

  std::optional<cricket::VideoFormat> GetBestCaptureFormat(
      const cricket::VideoFormat& desired) override {
    webrtc::VideoCaptureCapability best;
    // The request is turned into a capability and the match back into a format; a negative return
    // means no capability fits.
    if (info_->GetBestMatchedCapability(guid_.c_str(), CapabilityFromFormat(desired), best) < 0)
      return std::nullopt;
    return FormatFromCapability(best);
  }

  CaptureState Start(const cricket::VideoFormat& format) override {
    Stop();
    const auto capability = CapabilityFromFormat(format);
    // On failure format_ keeps the reset value Stop just left, so GetCaptureFormat returns empty.
    if (module_->StartCapture(capability) != 0)
      return CaptureState::kFailed;
    std::lock_guard<std::mutex> lock(mutex_);
    format_ = format;
    return CaptureState::kRunning;
  }

  void Stop() override {
    if (module_->CaptureStarted())
      module_->StopCapture();
    std::lock_guard<std::mutex> lock(mutex_);
    format_.reset();
  }

  bool IsRunning() override { return module_->CaptureStarted(); }

  std::optional<cricket::VideoFormat> GetCaptureFormat() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
  }

 private:
  void OnWantsChanged(const rtc::VideoSinkWants& wants) override {
    // The module rotates frames itself only when the sinks ask for rotation to be applied.
    module_->SetApplyRotation(wants.rotation_applied);
  }

  void OnFrame(const webrtc::VideoFrame& frame) override { DeliverFrame(frame); }

  const std::string guid_;
  const rtc::scoped_refptr<webrtc::VideoCaptureModule> module_;
  const std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info_;
  std::mutex mutex_;
  std::optional<cricket::VideoFormat> format_;
};

}  // namespace

std::unique_ptr<CameraCapturer> CreateVcmCameraCapturer(const std::string& name,
                                                        const std::string& guid) {
  std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info(
      webrtc::VideoCaptureFactory::CreateDeviceInfo());
  if (!info)
    return nullptr;
  auto module = webrtc::VideoCaptureFactory::Create(guid.c_str());
  if (!module)
    return nullptr;
  return std::make_unique<VcmCameraCapturer>(guid, std::move(module), std::move(info));
}

}  // namespace corvane::media
