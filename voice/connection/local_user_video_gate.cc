#include "voice/connection/local_user_video_gate.h"

#include <utility>

namespace corvane::media {

// One per sink of the stream: passes frames on while the connection can send.
class LocalUserVideoGate::Gate : public VideoSink {
 public:
  Gate(VideoSink* sink, const std::function<bool()>& canSend, std::atomic<uint64_t>& heldBack)
      : sink_(sink), canSend_(canSend), heldBack_(heldBack) {}

  void OnFrame(const webrtc::VideoFrame& frame) override {
    if (!canSend_()) {
      heldBack_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    sink_->OnFrame(frame);
  }
  void OnDiscardedFrame() override { sink_->OnDiscardedFrame(); }

 private:
  VideoSink* const sink_;
  const std::function<bool()>& canSend_;
  std::atomic<uint64_t>& heldBack_;
};

LocalUserVideoGate::LocalUserVideoGate(std::shared_ptr<VideoSource> source,
                                       std::function<bool()> canSend)
    : source_(std::move(source)),
      canSend_(std::move(canSend)) {}

LocalUserVideoGate::~LocalUserVideoGate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The stream took its sink away when it stopped; this covers one that
  // did not.
  for (auto& [sink, gate] : gates_)
    source_->RemoveSink(gate.get());
}

void LocalUserVideoGate::AddOrUpdateSink(VideoSink* sink, const rtc::VideoSinkWants& wants) {
  if (sink == nullptr)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& gate = gates_[sink];
  if (!gate)
    gate = std::make_unique<Gate>(sink, canSend_, heldBack_);
  source_->AddOrUpdateSink(gate.get(), wants);
}

void LocalUserVideoGate::RemoveSink(VideoSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = gates_.find(sink);
  if (it == gates_.end())
    return;
  // After this the source hands the gate no further frame.
  source_->RemoveSink(it->second.get());
  gates_.erase(it);
}

uint64_t LocalUserVideoGate::GetHeldBack() const {
  return heldBack_.load(std::memory_order_relaxed);
}

}  // namespace corvane::media
