/*
 * Sits between WebRTC's audio processing and the send streams: Process shows each frame to the
 * consumer, then hands it to the sink set by SetSink under sinkMutex_, and notes the queue it runs
 * on. The queue pointer is shared with the factory wrapper, which records it as soon as WebRTC
 * creates the queue, so Drain can reach it before any frame. Drain posts two marker tasks in turn
 * and blocks until each has run.
 */
#include "voice/audio/captured_frame_processor.h"

#include <utility>

#include "api/audio/audio_frame.h"
#include "native/core/check.h"
#include "rtc_base/event.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace corvane::media {

std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter>
CapturedFrameProcessor::NotingQueueFactory::CreateTaskQueue(absl::string_view name,
                                                            Priority priority) const {
  CORVANE_CHECK(inner_ != nullptr);
  auto queue = inner_->CreateTaskQueue(name, priority);
  // Stored before the queue is returned, so the pointer is set before the queue can process a
  // frame; the atomic is the processor's queue_, bound by reference.
  queue_.store(queue.get());
  return queue;
}

CapturedFrameProcessor::CapturedFrameProcessor(FrameConsumer consumer,
                                               webrtc::TaskQueueFactory* queues)
    : queueFactory_(queues, queue_), consumer_(std::move(consumer)) {}

void CapturedFrameProcessor::Process(std::unique_ptr<webrtc::AudioFrame> frame) {
  // Repeats what the factory noted, or supplies the queue when it was made by some other factory.
  queue_.store(webrtc::TaskQueueBase::Current(), std::memory_order_relaxed);
  if (consumer_) consumer_(*frame);
  std::lock_guard<std::mutex> lock(sinkMutex_);
  // Without a sink the frame is dropped, as WebRTC expects.
  if (sink_) sink_(std::move(frame));
}

void CapturedFrameProcessor::SetSink(OnAudioFrameCallback sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  sink_ = std::move(sink);
}

void CapturedFrameProcessor::Drain() {
  webrtc::TaskQueueBase* queue = queue_.load();
  if (!queue) return;
  const int64_t startMs = rtc::TimeMillis();
  bool slow = false;
  // A frame taken before the first marker posts its hand-over to the send
  // streams before that marker runs; the second marker runs after it.
  for (int round = 0; round < 2; ++round) {
    auto done = std::make_shared<rtc::Event>();
    queue->PostTask([done] { done->Set(); });
    // Waits in steps of kSlowDrainMs; a timeout only marks the drain slow, so the first warning is
    // logged once and the final one only after a slow drain.
    while (!done->Wait(webrtc::TimeDelta::Millis(kSlowDrainMs))) {
      if (!slow) {
        RTC_LOG(LS_WARNING) << "Audio processing queue still busy after "
                            << rtc::TimeMillis() - startMs << " ms; waiting for it";
      }
      slow = true;
    }
  }
  if (slow) {
    RTC_LOG(LS_WARNING) << "Audio processing queue drained after "
                        << rtc::TimeMillis() - startMs << " ms";
  }
}

}  // namespace corvane::media
