#include "voice/audio/captured_frame_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "api/audio/audio_frame.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "modules/async_audio_processing/async_audio_processing.h"
#include "rtc_base/event.h"
#include "tests/support/log_capture.h"
#include "tests/voice/audio/capture_test_util.h"

namespace corvane::media {
namespace {

// A frame still being handed on when the owner drains: the drain outlasts
// its slow-drain mark (logged) and ends only once the queue is idle. The
// queue is known from its creation, so a drain begun before the first frame
// has even started waits for it too.
TEST(CapturedFrameProcessorTest, DrainWaitsUntilTheQueueIsIdle) {
  auto taskQueues = webrtc::CreateDefaultTaskQueueFactory();
  rtc::Event entered, release;
  std::atomic<bool> handedOn{false};
  CapturedFrameProcessor processor(
      [&](const webrtc::AudioFrame&) {
        entered.Set();
        release.Wait(webrtc::TimeDelta::Seconds(30));
      },
      taskQueues.get());
  webrtc::AsyncAudioProcessing processing(
      processor, processor.QueueFactory(),
      [&](std::unique_ptr<webrtc::AudioFrame>) { handedOn = true; });
  corvane::testing::LogCapture log(rtc::LS_WARNING);

  processing.Process(std::make_unique<webrtc::AudioFrame>());
  std::atomic<bool> drained{false};
  std::thread owner([&] {
    processor.Drain();
    drained = true;
  });
  ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(10)));
  EXPECT_TRUE(testing::WaitFor([&] { return log.Contains("still busy"); })) << log.Text();
  EXPECT_FALSE(drained.load());
  release.Set();
  owner.join();
  EXPECT_TRUE(handedOn.load());
  EXPECT_TRUE(log.Contains("Audio processing queue drained after"));
}

}  // namespace
}  // namespace corvane::media
