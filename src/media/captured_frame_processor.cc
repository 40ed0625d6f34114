#include "src/media/captured_frame_processor.h"

#include <utility>

#include "api/audio/audio_frame.h"
#include "rtc_base/event.h"

namespace corvane::media {

CapturedFrameProcessor::CapturedFrameProcessor(FrameConsumer consumer)
    : consumer_(std::move(consumer)) {}

void CapturedFrameProcessor::Process(std::unique_ptr<webrtc::AudioFrame> frame) {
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
  // A frame processed before the first marker hands itself on before the
  // second one is posted; the queue runs in order.
  for (int round = 0; round < 2; ++round) {
    webrtc::TaskQueueBase* queue = queue_.load(std::memory_order_relaxed);
    if (!queue) return;
    auto done = std::make_shared<rtc::Event>();
    queue->PostTask([done] { done->Set(); });
    done->Wait(webrtc::TimeDelta::Millis(kDrainTimeoutMs));
  }
}

}  // namespace corvane::media
