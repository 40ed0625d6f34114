/*
 * Helpers for video tests: a log sink that counts matching WebRTC log lines, a poster that queues
 * closures until the test runs them by hand, a thread-safe frame recorder a test can block on, and
 * builders for frames and black I420 buffers. RecordingSink shares one mutex between OnFrame and
 * its readers, and OnFrame wakes any WaitFor caller after each append. FakePoster's closures
 * capture `this`, so the poster must outlive every function poster() returns.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "rtc_base/logging.h"

namespace corvane::media::testing {

// Collects WebRTC log lines while it lives.
class LogCapture : public rtc::LogSink {
 public:
  // Registration at LS_INFO delivers messages of that severity and above, and the destructor
  // unregisters, so capture spans exactly this object's lifetime.
  LogCapture() { rtc::LogMessage::AddLogToStream(this, rtc::LS_INFO); }
  ~LogCapture() override { rtc::LogMessage::RemoveLogToStream(this); }

  void OnLogMessage(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }

  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& line : lines_)
      n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Keeps closures posted "to the worker" until the test runs them.
class FakePoster {
 public:
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> f) { pending_.push_back(std::move(f)); };
  }
  size_t pending() const { return pending_.size(); }
  void RunAll() {
    // Moving the queue out first means closures that post while running land in the fresh queue
    // for the next RunAll, not in this batch.
    auto batch = std::move(pending_);
    pending_.clear();
    for (auto& f : batch)
      f();
  }

 private:
  std::vector<std::function<void()>> pending_;
};

// Records the frames it receives.
class RecordingSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_.push_back(frame);
    }
    // Notifying after the lock is released lets a woken WaitFor take the mutex at once.
    cv_.notify_all();
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.clear();
  }

  void PopLast() {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.pop_back();
  }

  webrtc::VideoFrame last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.back();
  }

  // Bounded wait for at least n frames in total.
  bool WaitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers frames that arrived before the wait and spurious wakeups; the count is
    // the total since the last Clear, and the call returns false on timeout.
    return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<webrtc::VideoFrame> frames_;
};

inline webrtc::VideoFrame MakeFrame(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer,
                                    int64_t timestampUs,
                                    webrtc::VideoRotation rotation = webrtc::kVideoRotation_0) {
  return webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(buffer)
      .set_timestamp_us(timestampUs)
      .set_timestamp_rtp(static_cast<uint32_t>(timestampUs / 10))
      .set_rotation(rotation)
      .build();
}

inline rtc::scoped_refptr<webrtc::I420Buffer> GreyBuffer(int width, int height) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  // A new buffer's contents are not set, so it is filled before it is handed out.
  webrtc::I420Buffer::SetBlack(buffer.get());
  return buffer;
}

}  // namespace corvane::media::testing
