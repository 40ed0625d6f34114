#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "api/audio/audio_frame_processor.h"
#include "api/task_queue/task_queue_base.h"
#include "api/task_queue/task_queue_factory.h"

namespace corvane::media {

// WebRTC's hook between audio processing and the send streams: it sees every
// processed capture frame once, on WebRTC's processing queue, whatever the
// number of sending streams. Each frame goes to the consumer (the capture
// pipeline's captured-frame callback) and then on to the send streams.
class CapturedFrameProcessor : public webrtc::AudioFrameProcessor {
 public:
  using FrameConsumer = std::function<void(const webrtc::AudioFrame&)>;

  // `queues` (which must outlive the processor) makes the processing queue
  // when WebRTC asks QueueFactory for it.
  explicit CapturedFrameProcessor(FrameConsumer consumer,
                                  webrtc::TaskQueueFactory* queues = nullptr);

  void Process(std::unique_ptr<webrtc::AudioFrame> frame) override;
  void SetSink(OnAudioFrameCallback sink) override;

  // The factory to give WebRTC's async processing: the processor notes the
  // queue as it is made, so Drain knows it before its first frame.
  webrtc::TaskQueueFactory& QueueFactory() { return queueFactory_; }

  // Waits until the processing queue is idle: the frames already taken have
  // reached the send streams. WebRTC's transport destroys its lock before
  // the processing queue that may still use it, so the owner drains once
  // capture has stopped and before the AudioState goes, and never gives up:
  // a drain that takes longer than kSlowDrainMs is logged, not cut short.
  // The queue must still exist.
  void Drain();
  static constexpr int kSlowDrainMs = 1000;

 private:
  class NotingQueueFactory : public webrtc::TaskQueueFactory {
   public:
    NotingQueueFactory(webrtc::TaskQueueFactory* inner,
                       std::atomic<webrtc::TaskQueueBase*>& queue)
        : inner_(inner), queue_(queue) {}
    std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> CreateTaskQueue(
        absl::string_view name, Priority priority) const override;

   private:
    webrtc::TaskQueueFactory* const inner_;
    std::atomic<webrtc::TaskQueueBase*>& queue_;
  };

  // The processing queue: known from its creation through QueueFactory,
  // else from the first frame.
  std::atomic<webrtc::TaskQueueBase*> queue_{nullptr};
  NotingQueueFactory queueFactory_;
  const FrameConsumer consumer_;
  // WebRTC replaces the sink from another thread while frames may be under
  // way; a frame is handed on under the lock, so a cleared sink is never
  // called afterwards.
  std::mutex sinkMutex_;
  OnAudioFrameCallback sink_;
};

}  // namespace corvane::media
