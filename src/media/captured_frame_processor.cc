#include "src/media/captured_frame_processor.h"

#include <utility>

#include "api/audio/audio_frame.h"

namespace corvane::media {

CapturedFrameProcessor::CapturedFrameProcessor(FrameConsumer consumer)
    : consumer_(std::move(consumer)) {}

void CapturedFrameProcessor::Process(std::unique_ptr<webrtc::AudioFrame> frame) {
  if (consumer_) consumer_(*frame);
  std::lock_guard<std::mutex> lock(sinkMutex_);
  // Without a sink the frame is dropped, as WebRTC expects.
  if (sink_) sink_(std::move(frame));
}

void CapturedFrameProcessor::SetSink(OnAudioFrameCallback sink) {
  std::lock_guard<std::mutex> lock(sinkMutex_);
  sink_ = std::move(sink);
}

}  // namespace corvane::media
