#pragma once

namespace webrtc {
class AudioFrame;
}

namespace corvane::media {

// Anything that watches captured audio. The capture pipeline asks
// WantsCapture on the thread that delivers recorded audio (the audio
// device's recording thread, or the worker loop while silence is pumped) and
// calls OnCapturedFrame on the queue that hands processed frames on, without
// a lock, while the worker loop may be changing the observer. Implementations
// return quickly, never add or remove observers from inside, and answer
// WantsCapture from atomics: the recording thread must never wait.
class CaptureObserver {
 public:
  virtual ~CaptureObserver() = default;

  // Whether recorded audio must be passed on to WebRTC's send path; the
  // pipeline passes a block on while at least one observer says so.
  virtual bool WantsCapture() = 0;

  // One processed capture frame with the average level of the last 20 frames
  // and this frame's level, both in dB with the floor -100.
  virtual void OnCapturedFrame(const webrtc::AudioFrame& frame, float averageLevel,
                               float level) = 0;
};

}  // namespace corvane::media
