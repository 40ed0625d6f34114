#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/voice/connection/connection_test_util.h"

namespace corvane::media::testing {

inline constexpr uint32_t kLoopSsrc = 1234;
inline constexpr uint32_t kReflectedAudio = 5678;
inline constexpr uint32_t kReflectedVideo = 5679;

// The whole path: synthetic camera, VP8 send stream, encryption, the voice
// server reflecting each source under another, and the same connection
// decoding it as user "u2", whose video reaches a sink bound by id.
class VideoLoopFixture : public ServerConnectionFixture {
 protected:
  VideoLoopFixture()
      : ServerConnectionFixture(0, {{kLoopSsrc, kReflectedAudio},
                                    {kLoopSsrc + 1, kReflectedVideo}}) {}

  // Opens "me" with an audio input device, merges "u2" (the reflection of
  // our own sources) and binds a sink to u2's video.
  std::shared_ptr<Connection> OpenLoop() {
    auto connection = Open("me", kLoopSsrc);
    OnLoop([&] {
      adm_->recordingCount = 1;
      engine().SetAudioInputDevice("default");
      engine().CheckDevices();
      engine().SetVideoInputDevice(0);
      connection->MergeUsers("u2", kReflectedAudio, kReflectedVideo, 0);
      const std::string id = connection->FindRemoteUser("u2")->GetVideoStreamId();
      engine().SetVideoSink(id, [this](const VideoFrameI420& frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        sizes_.emplace_back(frame.buffer()->width(), frame.buffer()->height());
        return true;
      });
    });
    return connection;
  }

  size_t FramesOfCameraSize() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(sizes_.begin(), sizes_.end(), std::pair<int, int>(640, 480));
  }

  // Bounded, generously: a loaded machine under a sanitizer encodes slowly.
  bool WaitForFrames(size_t count) {
    for (int i = 0; i < 3000 && FramesOfCameraSize() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FramesOfCameraSize() >= count;
  }

  std::mutex mutex_;
  std::vector<std::pair<int, int>> sizes_;
};

}  // namespace corvane::media::testing
