#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "api/audio/audio_frame_processor.h"
#include "api/task_queue/task_queue_base.h"

namespace corvane::media {

// WebRTC's hook between audio processing and the send streams: it sees every
// processed capture frame once, on WebRTC's processing queue, whatever the
// number of sending streams. Each frame goes to the consumer (the capture
// pipeline's captured-frame callback) and then on to the send streams.
class CapturedFrameProcessor : public webrtc::AudioFrameProcessor {
 public:
  using FrameConsumer = std::function<void(const webrtc::AudioFrame&)>;

  explicit CapturedFrameProcessor(FrameConsumer consumer);

  void Process(std::unique_ptr<webrtc::AudioFrame> frame) override;
  void SetSink(OnAudioFrameCallback sink) override;

  // Waits (bounded) until the frames already taken have reached the send
  // streams. WebRTC's transport destroys its lock before the processing queue
  // that still uses it: the owner drains once capture has stopped and before
  // the AudioState goes. The queue must still exist.
  void Drain();
  static constexpr int kDrainTimeoutMs = 1000;

 private:
  // The processing queue, known from the first frame.
  std::atomic<webrtc::TaskQueueBase*> queue_{nullptr};
  const FrameConsumer consumer_;
  // WebRTC replaces the sink from another thread while frames may be under
  // way; a frame is handed on under the lock, so a cleared sink is never
  // called afterwards.
  std::mutex sinkMutex_;
  OnAudioFrameCallback sink_;
};

}  // namespace corvane::media
