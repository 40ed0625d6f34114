/*
 * Tests camera video sources made by CreateCameraVideoSource over synthetic cameras. While any
 * holder lives, a camera guid shares one source through CameraSourceCache; unopenable or guid-less
 * devices give no source. Capture restarts only when the output format changes, starting falls
 * back from I420 to other formats, and a sink's registration runs only when the poster's queued
 * tasks run. CameraTest queues those tasks in a FakePoster that the test drains with RunAll, while
 * CameraOnLoopTest uses a threaded event loop. Other tests check frame spacing after a slow reader
 * and a restart, that an unreachable size keeps the old one, and that restarting during delivery
 * does not deadlock.
 */
#include "voice/video/video_input_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <future>
#include <thread>

#include "native/uv/threaded_event_loop.h"
#include "tests/voice/video/video_test_util.h"
#include "voice/video/synthetic_camera.h"
#include "voice/video/vcm_camera_capturer.h"

namespace corvane::media {
namespace {

using testing::FakePoster;
using testing::LogCapture;
using testing::RecordingSink;

// Builds a capability of the given size, frame rate and pixel type for synthetic devices.
webrtc::VideoCaptureCapability Capability(int width, int height, int fps, webrtc::VideoType type) {
  webrtc::VideoCaptureCapability c;
  c.width = width;
  c.height = height;
  c.maxFPS = fps;
  c.videoType = type;
  return c;
}

// snprintf truncates to each fixed-size array and NUL-terminates it; d{} zeroes the rest.
VideoInputDeviceDescription Describe(const char* name, const char* guid) {
  VideoInputDeviceDescription d{};
  std::snprintf(d.name, sizeof(d.name), "%s", name);
  std::snprintf(d.guid, sizeof(d.guid), "%s", guid);
  return d;
}

class CameraTest : public ::testing::Test {
 protected:
  // Opens through the fixture's shared cache and synthetic camera factory; the default format is
  // 640x480 at 30 fps.
  std::shared_ptr<VideoInputDevice> Open(const char* guid, int width = 640, int height = 480,
                                         int fps = 30) {
    return CreateCameraVideoSource(poster_.poster(), Describe("Cam", guid), cache_,
                                   cameras_.CapturerFactory(), width, height, fps);
  }

  // A single synthetic camera, "Front", with guid cam-1 and the default capabilities.
  SyntheticCameras cameras_{{{"Front", "cam-1", SyntheticCameras::DefaultCapabilities()}}};
  FakePoster poster_;
  CameraSourceCache cache_;
};

TEST_F(CameraTest, OneSourcePerCameraWhileAlive) {
  LogCapture log;
  auto first = Open("cam-1");
  auto second = Open("cam-1");
  ASSERT_TRUE(first);
  // The second Open returns the same source: the camera is opened and started once, and one
  // "Creating capturer" line is logged.
  EXPECT_EQ(first, second);
  EXPECT_EQ(cameras_.opened(), 1);
  EXPECT_EQ(cameras_.starts(), 1);
  EXPECT_EQ(log.Count("Creating capturer: Cam: cam-1"), 1);
  EXPECT_EQ(FindCameraGuid(first, cache_), "cam-1");

  first.reset();
  second.reset();
  // A null source maps to an empty guid.
  EXPECT_EQ(FindCameraGuid(nullptr, cache_), "");
  auto third = Open("cam-1");
  ASSERT_TRUE(third);
  // With both holders gone, opening again creates a new capturer, and the cache still holds only
  // one entry.
  EXPECT_EQ(cameras_.opened(), 2);
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(FindCameraGuid(third, cache_), "cam-1");
}

TEST_F(CameraTest, UnopenableCamerasGiveNoSource) {
  LogCapture log;
  EXPECT_FALSE(Open("no-such-camera"));
  EXPECT_EQ(log.Count("Failed to create capturer"), 1);
  EXPECT_TRUE(cache_.empty());

  // The platform's own capture module has no such device either.
  EXPECT_FALSE(CreateCameraVideoSource(poster_.poster(), Describe("Cam", "corvane-no-such-camera"),
                                       cache_, CreateVcmCameraCapturer, 640, 480, 30));
  // The capture-module factory failing adds a second failure line.
  EXPECT_EQ(log.Count("Failed to create capturer"), 2);

  // A device without guid is refused without opening anything.
  EXPECT_FALSE(Open(""));
  // An empty guid adds no "Creating capturer" line, so the count stays at 2.
  EXPECT_EQ(log.Count("Creating capturer"), 2);
  EXPECT_EQ(cameras_.opened(), 0);
  EXPECT_TRUE(cache_.empty());
}

TEST_F(CameraTest, OutputFormatRestartsOnlyOnChange) {
  LogCapture log;
  auto source = Open("cam-1");
  ASSERT_TRUE(source);
  // The same format as the one opened triggers no restart.
  source->SetOutputFormat(640, 480, 30);
  EXPECT_EQ(cameras_.starts(), 1);
  EXPECT_EQ(log.Count("Capturer running with: I420 640x480x30"), 1);

  // A zero dimension stops the camera without starting it again, so no "not running" line appears.
  source->SetOutputFormat(0, 480, 30);
  EXPECT_EQ(cameras_.starts(), 1);
  EXPECT_EQ(cameras_.stops(), 1);
  EXPECT_EQ(log.Count("Capturer not running"), 0);

  // Negative numbers from the script count as 0: the camera stays off.
  source->SetOutputFormat(-1280, -720, -30);
  EXPECT_EQ(cameras_.starts(), 1);

  source->SetOutputFormat(1280, 720, 30);
  // A valid format starts the camera again, making the second start.
  EXPECT_EQ(cameras_.starts(), 2);
}

// Takes the frames' stamps, holding the capture thread on the third frame
// for several frame times, as a loaded machine or a slow reader would.
class StampSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Records the stamp under the lock and notifies waiters. On the third frame it then sleeps for
  // 150 ms outside the lock, so waiters are not blocked meanwhile.
  void OnFrame(const webrtc::VideoFrame& frame) override {
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stamps_.push_back(frame.timestamp_us());
      count = stamps_.size();
    }
    cv_.notify_all();
    if (count == 3) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Returns false if n stamps have not arrived within 10 s.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stamps_.size() >= n; });
  }
  std::vector<int64_t> stamps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stamps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int64_t> stamps_;
};

// A camera's frames are stamped at least a frame time apart, after a reader
// held the capture thread and across a restart at once: frames that left in
// a burst, stamped within a millisecond or nearly, were dropped by the
// encoder ("Same/old NTP timestamp") and read as jitter by the receiver.
TEST(SyntheticCameraTest, FramesStayAFrameTimeApartAfterAHoldAndARestart) {
  SyntheticCameras cameras({{"Front", "cam-1", SyntheticCameras::DefaultCapabilities()}});
  std::unique_ptr<CameraCapturer> capturer = cameras.Open("Front", "cam-1");
  ASSERT_TRUE(capturer);
  StampSink sink;
  capturer->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // cricket::VideoFormat intervals are in nanoseconds: 1e9 / 30 = 33,333,333. In microseconds that
  // is 33,333, and the check below allows 33,332 for rounding.
  const int64_t interval = cricket::VideoFormat::FpsToInterval(30);
  const cricket::VideoFormat format(640, 480, interval, cricket::FOURCC_I420);
  ASSERT_EQ(capturer->Start(format), CaptureState::kRunning);
  ASSERT_TRUE(sink.WaitFor(8));
  ASSERT_EQ(capturer->Start(format), CaptureState::kRunning);  // stops, then starts again
  const size_t beforeRestart = sink.stamps().size();
  // Waits for three frames after the restart, so the gaps across it are checked too.
  ASSERT_TRUE(sink.WaitFor(beforeRestart + 3));
  capturer->Stop();
  capturer->RemoveSink(&sink);
  const std::vector<int64_t> stamps = sink.stamps();
  for (size_t i = 1; i < stamps.size(); ++i)
    EXPECT_GE(stamps[i] - stamps[i - 1], interval / 1000 - 1) << "frame " << i << " of " << stamps.size();
}

TEST(CameraStartTest, FailuresAndRetries) {
  struct Case {
    const char* name;
    std::vector<webrtc::VideoCaptureCapability> capabilities;
    bool failStartI420;
    bool failStart;
    // Expected counts of the "Desired capture format" and "Failed to start capturer" log lines.
    int desiredLines;
    int failedLines;
    bool running;
  };
  const auto i420 = Capability(640, 480, 30, webrtc::VideoType::kI420);
  const auto yuy2 = Capability(640, 480, 30, webrtc::VideoType::kYUY2);
  // Case 1 tries I420, fails, then starts another format: two desired lines, one failure, running.
  // Case 2 fails both tries: two desired and two failed lines, not running. Case 3 has no I420
  // format, so nothing is tried and no desired line is logged.
  const Case cases[] = {
      {"I420 start fails, any format runs", {yuy2, i420}, true, false, 2, 1, true},
      {"every start fails", {i420, yuy2}, false, true, 2, 2, false},
      {"no I420 format: no start", {yuy2}, false, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticCameraDevice device{"Cam", "cam", c.capabilities};
    device.failStartI420 = c.failStartI420;
    device.failStart = c.failStart;
    SyntheticCameras cameras({device});
    FakePoster poster;
    CameraSourceCache cache;
    LogCapture log;
    auto source = CreateCameraVideoSource(poster.poster(), Describe("Cam", "cam"), cache,
                                          cameras.CapturerFactory(), 640, 480, 30);
    // The source exists even when capture is not running.
    ASSERT_TRUE(source);
    EXPECT_EQ(log.Count("Desired capture format: "), c.desiredLines);
    EXPECT_EQ(log.Count("Failed to start capturer with "), c.failedLines);
    EXPECT_EQ(log.Count("Capturer running with: "), c.running ? 1 : 0);
    EXPECT_EQ(log.Count("Capturer not running"), c.running ? 0 : 1);
    // Only successful starts are counted.
    EXPECT_EQ(cameras.starts(), c.running ? 1 : 0);
  }
}

TEST_F(CameraTest, FramesFlowOnlyAfterTheRegistrationRuns) {
  auto source = Open("cam-1", 320, 240, 30);
  ASSERT_TRUE(source);
  RecordingSink sink;
  RecordingSink stranger;
  // Removing a sink that was never added queues no task.
  source->RemoveSink(&stranger);
  EXPECT_EQ(poster_.pending(), 0u);

  source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // Adding a sink queues one task and delivers nothing until the task runs.
  EXPECT_EQ(poster_.pending(), 1u);
  EXPECT_EQ(sink.count(), 0u);
  poster_.RunAll();
  ASSERT_TRUE(sink.WaitFor(3));
  // Frames come at the requested 320x240.
  EXPECT_EQ(sink.last().width(), 320);
  EXPECT_EQ(sink.last().height(), 240);

  // The registration carries the combined wishes to the capturer, which
  // then sends black frames.
  rtc::VideoSinkWants black;
  black.black_frames = true;
  source->AddOrUpdateSink(&sink, black);
  poster_.RunAll();
  const size_t seen = sink.count();
  ASSERT_TRUE(sink.WaitFor(seen + 2));
  auto luma = sink.last().video_frame_buffer()->ToI420();
  // A luma value of 0 in the first pixel shows that the frames are black.
  EXPECT_EQ(luma->DataY()[0], 0);

  // The camera keeps running with no sink.
  source->RemoveSink(&sink);
  poster_.RunAll();
  // Removing the last sink does not stop the camera.
  EXPECT_EQ(cameras_.stops(), 0);
}

// A size its frames cannot be adapted to, asked for before the first frame
// came, is refused as it would be once they come: the camera's frames are
// then sent at the size before, not all dropped.
TEST_F(CameraTest, SizeTheFramesCannotMakeIsRefusedBeforeTheFirstFrame) {
  // The only capability is 640x480, so the requested size cannot be reached from it.
  cameras_.SetDevices({{"Front", "cam-1", {Capability(640, 480, 30, webrtc::VideoType::kI420)}}});
  auto source = Open("cam-1");
  ASSERT_TRUE(source);
  LogCapture log;
  RecordingSink sink;
  source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // The 1920x2 request comes before any frame has arrived.
  source->SetOutputFormat(1920, 2, 30);
  EXPECT_EQ(log.Count("Video size 1920x2 refused: 640x480 frames cannot be adapted to it; "
                      "640x480 stays"),
            1);
  // The output format stays 640 wide, and no restart is made.
  EXPECT_EQ(source->GetOutputFormat().width, 640);
  EXPECT_EQ(cameras_.starts(), 1);

  poster_.RunAll();
  ASSERT_TRUE(sink.WaitFor(3));
  EXPECT_EQ(sink.last().width(), 640);
  EXPECT_EQ(sink.last().height(), 480);
  source->RemoveSink(&sink);
}

TEST_F(CameraTest, DestructionDiscardsPendingRegistration) {
  auto source = Open("cam-1");
  ASSERT_TRUE(source);
  RecordingSink sink;
  source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  source->RemoveSink(&sink);
  // The add and the remove each queue a task.
  ASSERT_EQ(poster_.pending(), 2u);
  source.reset();
  // Destruction stops the camera at once.
  EXPECT_EQ(cameras_.stops(), 1);
  poster_.RunAll();  // finds the source gone
  EXPECT_EQ(sink.count(), 0u);
}

// The capturer's stop joins its delivery thread while that thread is on its
// way into the sinks' lock; a restart must not hold that lock meanwhile.
TEST_F(CameraTest, RestartWhileFramesFlowDoesNotDeadlock) {
  // Two 500 fps capabilities give frames every 2 ms, and the restarts alternate between these two
  // sizes.
  cameras_.SetDevices({{"Fast", "fast",
                        {Capability(160, 120, 500, webrtc::VideoType::kI420),
                         Capability(176, 144, 500, webrtc::VideoType::kI420)}}});
  auto source = Open("fast", 160, 120, 500);
  ASSERT_TRUE(source);
  RecordingSink sink;
  source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  poster_.RunAll();
  ASSERT_TRUE(sink.WaitFor(1));

  std::promise<void> done;
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      // Odd i asks for 160x120 and even i for 176x144, so every call changes the format and
      // restarts the camera.
      source->SetOutputFormat(i % 2 ? 160 : 176, i % 2 ? 120 : 144, 500);
      // Every 20th call waits briefly for a frame so that delivery runs between restarts; a
      // timeout is ignored.
      if (i % 20 == 0)
        sink.WaitFor(sink.count() + 1, std::chrono::seconds(2));
    }
    done.set_value();
  });
  // The restarts run on a worker thread so a deadlock is caught by the 60 s bound. The test aborts
  // because joining a stuck thread would hang.
  if (done.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "camera restart deadlocked";
    std::abort();
  }
  worker.join();
  // One initial start plus 200 restarts.
  EXPECT_EQ(cameras_.starts(), 201);
  const size_t before = sink.count();
  EXPECT_TRUE(sink.WaitFor(before + 1));
  source->RemoveSink(&sink);
}

// On the worker loop, with the source's own queue.
class CameraOnLoopTest : public ::testing::Test {
 protected:
  // Runs the creation on the loop thread, with the loop as poster and the default format, and
  // waits for it.
  std::shared_ptr<VideoInputDevice> OpenOnLoop() {
    std::shared_ptr<VideoInputDevice> source;
    loop_.PostSync([&] {
      source = CreateCameraVideoSource(loop_.GetLoop(), Describe("Cam", "cam-1"), cache_,
                                       cameras_.CapturerFactory());
    });
    return source;
  }
  // Drops the last reference on the loop thread.
  void ReleaseOnLoop(std::shared_ptr<VideoInputDevice>& source) {
    loop_.PostSync([&] { source.reset(); });
  }

  SyntheticCameras cameras_{{{"Front", "cam-1", SyntheticCameras::DefaultCapabilities()}}};
  CameraSourceCache cache_;
  uv::ThreadedEventLoop loop_;
};

TEST_F(CameraOnLoopTest, RegistrationRunsOnTheWorkerLoop) {
  LogCapture log;
  auto source = OpenOnLoop();
  ASSERT_TRUE(source);
  EXPECT_EQ(log.Count("Capturer running with: I420 640x480x30"), 1);
  RecordingSink sink;
  source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  // The registration runs on the loop without any manual draining.
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_EQ(sink.last().width(), 640);
  source->RemoveSink(&sink);
  ReleaseOnLoop(source);
  EXPECT_EQ(cameras_.stops(), 1);
}

TEST_F(CameraOnLoopTest, DestructionDropsQueuedRegistration) {
  RecordingSink sink;
  // Creation, add, remove and destruction all happen in one loop task, because the source is local
  // to it. The queued registration is therefore still pending when the source is destroyed.
  loop_.PostSync([&] {
    auto source = CreateCameraVideoSource(loop_.GetLoop(), Describe("Cam", "cam-1"), cache_,
                                          cameras_.CapturerFactory());
    ASSERT_TRUE(source);
    source->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
    source->RemoveSink(&sink);
  });
  // A later pass would have run the registration.
  loop_.PostSync([] {});
  // Destruction stopped the camera, and the sink received nothing.
  EXPECT_EQ(cameras_.stops(), 1);
  EXPECT_EQ(sink.count(), 0u);
}

}  // namespace
}  // namespace corvane::media
