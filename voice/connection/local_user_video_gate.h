#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "voice/video/adapted_video_source.h"

namespace corvane::media {

// Stands between the camera and the local user's video send stream: frames
// reach the stream only while the connection can send (a socket client with
// its key), as the audio transport holds back audio. Handed video before
// that, WebRTC encodes it and warns of every packet the transport refuses;
// held back, the first frame after the key is set is a key frame the others
// can decode.
//
// Threads: the stream adds and removes its sink on its encoder queue; frames
// come on the camera's delivery thread; destruction on the worker loop,
// after the stream is gone.
class LocalUserVideoGate : public rtc::VideoSourceInterface<webrtc::VideoFrame> {
 public:
  LocalUserVideoGate(std::shared_ptr<VideoSource> source, std::function<bool()> canSend);
  ~LocalUserVideoGate() override;

  LocalUserVideoGate(const LocalUserVideoGate&) = delete;
  LocalUserVideoGate& operator=(const LocalUserVideoGate&) = delete;

  void AddOrUpdateSink(VideoSink* sink, const rtc::VideoSinkWants& wants) override;
  void RemoveSink(VideoSink* sink) override;

  // Frames held back so far.
  uint64_t GetHeldBack() const;

 private:
  class Gate;

  const std::shared_ptr<VideoSource> source_;
  const std::function<bool()> canSend_;
  mutable std::mutex mutex_;
  std::unordered_map<VideoSink*, std::unique_ptr<Gate>> gates_;
  std::atomic<uint64_t> heldBack_{0};
};

}  // namespace corvane::media
