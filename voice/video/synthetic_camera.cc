/*
 * Provides simulated cameras whose device entries carry flags that make opening or starting fail.
 * A shared State holds the device list and counters of opens, starts and stops. Info answers
 * WebRTC's device queries from that list. Capturer runs a thread that draws a moving pattern at
 * the format's rate. Info and capturers hold State by shared pointer and copy devices out under
 * its mutex, so SetDevices can replace the list while they exist.
 */
#include "voice/video/synthetic_camera.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/video/i420_buffer.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "rtc_base/time_utils.h"

namespace corvane::media {

// The counters are atomic, so they can be read without the mutex.
struct SyntheticCameras::State {
  std::mutex mutex;
  std::vector<SyntheticCameraDevice> devices;
  std::atomic<int> opened{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

  // Returns a copy, so callers can iterate while SetDevices replaces the list.
  std::vector<SyntheticCameraDevice> Devices() {
    std::lock_guard<std::mutex> lock(mutex);
    return devices;
  }

  // A null guid finds nothing. Otherwise the first device with an equal guid is copied out.
  bool Find(const char* guid, SyntheticCameraDevice* out) {
    if (guid == nullptr)
      return false;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& device : devices) {
      if (device.guid == guid) {
        *out = device;
        return true;
      }
    }
    return false;
  }
};

namespace {

// Copies text into a caller's fixed buffer, always NUL-terminated.
void CopyText(const std::string& text, char* out, uint32_t size) {
  if (out == nullptr || size == 0)
    return;
  // A size of 0 writes nothing because there is no room for the terminator. "camera" in a buffer
  // of 4 becomes "cam".
  size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// A moving pattern: a bright bar that walks across a vertical gradient, with
// chroma that cycles with the frame counter.
void DrawPattern(webrtc::I420Buffer& buffer, uint32_t counter) {
  const int width = buffer.width();
  const int height = buffer.height();
  // The bar is an eighth of the width, and at least 1 pixel wide.
  const int bar = std::max(1, width / 8);
  // The bar moves 8 pixels per frame and wraps around: at width 640, frame 85 puts it at 680 % 640
  // = 40.
  const int barX = static_cast<int>((counter * 8u) % static_cast<uint32_t>(width));
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer.MutableDataY() + y * buffer.StrideY();
    // Brightness runs from 16 at the top to about 215 at the bottom of a 480-row frame; the bar is
    // 235.
    const uint8_t base = static_cast<uint8_t>(16 + (y * 200) / std::max(1, height));
    for (int x = 0; x < width; ++x) {
      // The distance to the right of the bar wraps, so a bar crossing the right edge continues at
      // the left.
      const int d = (x - barX + width) % width;
      row[x] = d < bar ? 235 : base;
    }
  }
  // U cycles from 64 to 191 while V runs the other way, from 192 down to 65.
  const uint8_t u = static_cast<uint8_t>(64 + (counter % 128));
  const uint8_t v = static_cast<uint8_t>(192 - (counter % 128));
  const int chromaHeight = buffer.ChromaHeight();
  const int chromaWidth = buffer.ChromaWidth();
  for (int y = 0; y < chromaHeight; ++y) {
    // Each row is filled separately because the stride can be wider than the plane.
    std::memset(buffer.MutableDataU() + y * buffer.StrideU(), u, chromaWidth);
    std::memset(buffer.MutableDataV() + y * buffer.StrideV(), v, chromaWidth);
  }
}

}  // namespace

class SyntheticCameras::Info : public webrtc::VideoCaptureModule::DeviceInfo {
 public:
  explicit Info(std::shared_ptr<State> state) : state_(std::move(state)) {}

  uint32_t NumberOfDevices() override {
    return static_cast<uint32_t>(state_->Devices().size());
  }

  int32_t GetDeviceName(uint32_t deviceNumber, char* deviceNameUTF8, uint32_t deviceNameLength,
                        char* deviceUniqueIdUTF8, uint32_t deviceUniqueIdUTF8Length,
                        char* productUniqueIdUTF8, uint32_t productUniqueIdUTF8Length) override {
    auto devices = state_->Devices();
    // An index past the list returns -1. The list can shrink between calls.
    if (deviceNumber >= devices.size())
      return -1;
    CopyText(devices[deviceNumber].name, deviceNameUTF8, deviceNameLength);
    CopyText(devices[deviceNumber].guid, deviceUniqueIdUTF8, deviceUniqueIdUTF8Length);
    // The product id is always an empty string.
    CopyText("", productUniqueIdUTF8, productUniqueIdUTF8Length);
    return 0;
  }

  int32_t NumberOfCapabilities(const char* deviceUniqueIdUTF8) override {
    SyntheticCameraDevice device;
    if (!state_->Find(deviceUniqueIdUTF8, &device))
      return -1;
    return static_cast<int32_t>(device.capabilities.size());
  }

  int32_t GetCapability(const char* deviceUniqueIdUTF8, uint32_t deviceCapabilityNumber,
                        webrtc::VideoCaptureCapability& capability) override {
    SyntheticCameraDevice device;
    if (!state_->Find(deviceUniqueIdUTF8, &device) ||
        deviceCapabilityNumber >= device.capabilities.size())
      return -1;
    capability = device.capabilities[deviceCapabilityNumber];
    return 0;
  }

  int32_t GetOrientation(const char* deviceUniqueIdUTF8,
                         webrtc::VideoRotation& orientation) override {
    SyntheticCameraDevice device;
    if (!state_->Find(deviceUniqueIdUTF8, &device))
      return -1;
    orientation = device.rotation;
    return 0;
  }

  int32_t GetBestMatchedCapability(const char* deviceUniqueIdUTF8,
                                   const webrtc::VideoCaptureCapability& requested,
                                   webrtc::VideoCaptureCapability& resulting) override {
    SyntheticCameraDevice device;
    if (!state_->Find(deviceUniqueIdUTF8, &device) ||
        !BestMatch(device.capabilities, requested, &resulting))
      return -1;
    // Returns the index of the first capability equal to the match, or -1 for an unknown device or
    // when no capability has the requested type.
    for (size_t i = 0; i < device.capabilities.size(); ++i) {
      if (device.capabilities[i] == resulting)
        return static_cast<int32_t>(i);
    }
    return -1;
  }

  int32_t DisplayCaptureSettingsDialogBox(const char*, const char*, void*, uint32_t,
                                          uint32_t) override {
    // There is no settings dialog, so this always reports failure.
    return -1;
  }

 private:
  std::shared_ptr<State> state_;
};

class SyntheticCameras::Capturer : public CameraCapturer {
 public:
  Capturer(SyntheticCameraDevice device, std::shared_ptr<State> state)
      : device_(std::move(device)), state_(std::move(state)) {}

  // The thread captures this, so the destructor must join it before the members go away.
  ~Capturer() override { Stop(); }

  std::optional<cricket::VideoFormat> GetBestCaptureFormat(
      const cricket::VideoFormat& desired) override {
    webrtc::VideoCaptureCapability best;
    if (!BestMatch(device_.capabilities, CapabilityFromFormat(desired), &best))
      return std::nullopt;
    return FormatFromCapability(best);
  }

  CaptureState Start(const cricket::VideoFormat& format) override {
    // A refused start returns before Stop, so a capture that is already running keeps running.
    if (device_.failStart || (device_.failStartI420 && format.fourcc == cricket::FOURCC_I420))
      return CaptureState::kFailed;
    if (format.width <= 0 || format.height <= 0)
      return CaptureState::kFailed;
    // The earlier thread must be joined first: assigning to a joinable std::thread calls
    // std::terminate.
    Stop();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
      format_ = format;
    }
    // format_ is set before the thread starts, so IsRunning is true as soon as Start returns.
    thread_ = std::thread([this, format] { Run(format); });
    ++state_->starts;
    return CaptureState::kRunning;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // With no thread, nothing is joined and stops does not grow, so the counter counts only runs
      // that were ended.
      if (!thread_.joinable())
        return;
      stopping_ = true;
      // format_ is cleared before the join, so IsRunning turns false at once.
      format_.reset();
    }
    wake_.notify_all();
    thread_.join();
    ++state_->stops;
  }

  bool IsRunning() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_.has_value();
  }

  std::optional<cricket::VideoFormat> GetCaptureFormat() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
  }

 private:
  void Run(cricket::VideoFormat format) {
    webrtc::VideoFrameBufferPool pool;
    // The interval is at least 1 ms: 30 fps gives 33,333,333 ns, and a shorter interval becomes
    // 1,000,000 ns.
    const auto interval = std::chrono::nanoseconds(std::max<int64_t>(format.interval, 1'000'000));
    uint32_t counter = 0;
    // A frame is stamped with its slot on the capture grid, as a sensor
    // stamps its exposure, and slots missed while a reader held the thread
    // are skipped, as a camera drops frames nobody took: frames late by more
    // than a slot would otherwise leave in a burst, stamped within the same
    // millisecond or nearly, and the encoder drops such a frame ("Same/old
    // NTP timestamp") while the receiver's timing reads the burst as jitter.
    // A restarted capture's first frame comes at least a slot after the last
    // run's (at most a slot late, whatever clock a test installed between).
    const int64_t intervalUs = std::chrono::duration_cast<std::chrono::microseconds>(interval).count();
    const int64_t nowUs = rtc::TimeMicros();
    // With a last stamp of 1,000,000 µs, an interval of 33,333 µs and a current time of 1,010,000
    // µs, the first frame waits 23,333 µs. A first run, with a stamp of 0, waits 0. The clamp also
    // keeps the wait at most one interval.
    const int64_t delayUs = std::clamp<int64_t>(lastStampUs_.load() + intervalUs - nowUs, 0, intervalUs);
    const auto start = std::chrono::steady_clock::now() + std::chrono::microseconds(delayUs);
    const int64_t startUs = nowUs + delayUs;
    auto next = start;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A Stop during the first wait ends the run before any frame is sent.
      if (wake_.wait_until(lock, start, [this] { return stopping_; }))
        return;
    }
    for (;;) {
      // A null buffer skips the frame, but the counter and the grid still advance.
      auto buffer = pool.CreateI420Buffer(format.width, format.height);
      if (buffer) {
        DrawPattern(*buffer, counter);
        const int64_t stampUs =
            startUs + std::chrono::duration_cast<std::chrono::microseconds>(next - start).count();
        // The stamp is stored before delivery, so a later run starts from it even if delivery
        // blocks.
        lastStampUs_ = stampUs;
        DeliverFrame(webrtc::VideoFrame::Builder()
                         .set_video_frame_buffer(buffer)
                         .set_timestamp_us(stampUs)
                         .set_timestamp_rtp(counter)
                         .set_id(static_cast<uint16_t>(counter))
                         .set_rotation(device_.rotation)
                         .build());
      }
      ++counter;
      next += interval;
      const auto now = std::chrono::steady_clock::now();
      // Missed slots are skipped: at a 33 ms interval with next 100 ms behind now, 100/33 = 3, so
      // next moves on by 3*33+33 = 132 ms and lands past now.
      if (next < now) next += (now - next) / interval * interval + interval;
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait ends early only when Stop sets stopping_ and notifies; a return here ends the
      // thread.
      if (wake_.wait_until(lock, next, [this] { return stopping_; }))
        return;
    }
  }

  const SyntheticCameraDevice device_;
  const std::shared_ptr<State> state_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::optional<cricket::VideoFormat> format_;
  std::thread thread_;
  // The last frame's stamp, kept across runs.
  std::atomic<int64_t> lastStampUs_{0};
};

SyntheticCameras::SyntheticCameras(std::vector<SyntheticCameraDevice> devices)
    : state_(std::make_shared<State>()) {
  state_->devices = std::move(devices);
}

SyntheticCameras::~SyntheticCameras() = default;

// Capturers already opened keep the device they copied.
void SyntheticCameras::SetDevices(std::vector<SyntheticCameraDevice> devices) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->devices = std::move(devices);
}

std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> SyntheticCameras::CreateDeviceInfo() {
  return std::make_unique<Info>(state_);
}

CameraCapturerFactory SyntheticCameras::CapturerFactory() {
  // The lambda holds State, so it can outlive this object. It looks the device up by guid only and
  // ignores the name.
  return [state = state_](const std::string& name, const std::string& guid)
             -> std::unique_ptr<CameraCapturer> {
    SyntheticCameraDevice device;
    // An unknown guid or the failOpen flag returns null without counting an open.
    if (!state->Find(guid.c_str(), &device) || device.failOpen)
      return nullptr;
    ++state->opened;
    return std::make_unique<Capturer>(std::move(device), state);
  };
}

std::unique_ptr<CameraCapturer> SyntheticCameras::Open(const std::string& name,
                                                       const std::string& guid) {
  return CapturerFactory()(name, guid);
}

int SyntheticCameras::opened() const { return state_->opened; }
int SyntheticCameras::starts() const { return state_->starts; }
int SyntheticCameras::stops() const { return state_->stops; }

std::vector<webrtc::VideoCaptureCapability> SyntheticCameras::DefaultCapabilities() {
  std::vector<webrtc::VideoCaptureCapability> capabilities;
  // Three I420 sizes, each at 30 fps.
  for (auto [width, height] : {std::pair{320, 240}, {640, 480}, {1280, 720}}) {
    webrtc::VideoCaptureCapability capability;
    capability.width = width;
    capability.height = height;
    capability.maxFPS = 30;
    capability.videoType = webrtc::VideoType::kI420;
    capabilities.push_back(capability);
  }
  return capabilities;
}

bool SyntheticCameras::BestMatch(const std::vector<webrtc::VideoCaptureCapability>& capabilities,
                                 const webrtc::VideoCaptureCapability& requested,
                                 webrtc::VideoCaptureCapability* result) {
  // The closest capability is the smallest sum of width and height differences, with ties broken
  // by frame-rate difference; on a full tie the first one found is kept. For 800x600, 640x480
  // scores 280 and 1280x720 scores 600, so 640x480 wins.
  bool found = false;
  int64_t bestSize = 0;
  int bestFps = 0;
  for (const auto& capability : capabilities) {
    // A requested type of kUnknown accepts every pixel type.
    if (requested.videoType != webrtc::VideoType::kUnknown &&
        capability.videoType != requested.videoType)
      continue;
    // The sum is computed in 64 bits so that large differences cannot overflow int.
    const int64_t size = std::llabs(int64_t{capability.width} - requested.width) +
                         std::llabs(int64_t{capability.height} - requested.height);
    const int fps = std::abs(capability.maxFPS - requested.maxFPS);
    if (!found || size < bestSize || (size == bestSize && fps < bestFps)) {
      found = true;
      bestSize = size;
      bestFps = fps;
      *result = capability;
    }
  }
  return found;
}

}  // namespace corvane::media
