#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/uv/threaded_event_loop.h"
#include "tests/voice/audio/device/fake_audio_device.h"
#include "voice/media_engine.h"
#include "voice/video/synthetic_camera.h"

namespace corvane::media::testing {

// A connection that only reports its end, as the real one does.
class FakeConnection : public EngineConnection {
 public:
  ~FakeConnection() override { SignalDestroyed(); }
  void CreateLocalUser(std::string userId, uint32_t audioSsrc, uint32_t videoSsrc,
                       uint32_t rtxSsrc) override {
    this->userId = std::move(userId);
    ssrcs = {audioSsrc, videoSsrc, rtxSsrc};
  }
  std::string userId;
  std::vector<uint32_t> ssrcs;
};

// A local audio channel that, like the real one, is an audio sender of the
// engine while it lives. Records the sender count at both ends of its life.
class FakeChannel : public EngineAudioChannel {
 public:
  FakeChannel(Engine* engine, bool playback, std::vector<std::string>* log)
      : engine_(engine), log_(log) {
    engine_->AddAudioSender(this);
    log_->push_back(std::string(playback ? "play+" : "built+") + " senders=" +
                    std::to_string(engine_->GetAudioSenderCount()));
  }
  ~FakeChannel() override {
    engine_->RemoveAudioSender(this);
    log_->push_back("gone senders=" + std::to_string(engine_->GetAudioSenderCount()));
  }

 private:
  Engine* engine_;
  std::vector<std::string>* log_;
};

class FakeFactory : public EngineFactory {
 public:
  std::shared_ptr<EngineConnection> CreateConnection(Engine* engine, uv_loop_t* loop) override {
    EXPECT_EQ(loop, engine->GetLoop());
    return std::make_shared<FakeConnection>();
  }
  std::unique_ptr<EngineAudioChannel> CreateLocalAudioChannel(Engine* engine, uv_loop_t*,
                                                              bool playback) override {
    return std::make_unique<FakeChannel>(engine, playback, &channelLog);
  }
  std::vector<std::string> channelLog;  // worker loop only
};

// Forwards to the synthetic cameras' enumerator and notes the loop time of
// every poll.
class CountingEnumerator : public webrtc::VideoCaptureModule::DeviceInfo {
 public:
  CountingEnumerator(std::unique_ptr<DeviceInfo> inner, uv_loop_t* loop,
                     std::shared_ptr<std::vector<uint64_t>> polls)
      : inner_(std::move(inner)), loop_(loop), polls_(std::move(polls)) {}

  uint32_t NumberOfDevices() override {
    polls_->push_back(uv_now(loop_));
    return inner_->NumberOfDevices();
  }
  int32_t GetDeviceName(uint32_t n, char* name, uint32_t nameLength, char* guid,
                        uint32_t guidLength, char* product, uint32_t productLength) override {
    return inner_->GetDeviceName(n, name, nameLength, guid, guidLength, product, productLength);
  }
  int32_t NumberOfCapabilities(const char* id) override { return inner_->NumberOfCapabilities(id); }
  int32_t GetCapability(const char* id, uint32_t n, webrtc::VideoCaptureCapability& c) override {
    return inner_->GetCapability(id, n, c);
  }
  int32_t GetOrientation(const char* id, webrtc::VideoRotation& r) override {
    return inner_->GetOrientation(id, r);
  }
  int32_t GetBestMatchedCapability(const char* id, const webrtc::VideoCaptureCapability& want,
                                   webrtc::VideoCaptureCapability& got) override {
    return inner_->GetBestMatchedCapability(id, want, got);
  }
  int32_t DisplayCaptureSettingsDialogBox(const char*, const char*, void*, uint32_t,
                                          uint32_t) override {
    return -1;
  }

 private:
  std::unique_ptr<DeviceInfo> inner_;
  uv_loop_t* loop_;
  std::shared_ptr<std::vector<uint64_t>> polls_;
};

// Counts the emissions of the engine signals it is connected to.
struct SignalCounter : sigslot::has_slots<sigslot::single_threaded> {
  int count = 0;
  void On(Engine*) { ++count; }
};

inline SyntheticCameraDevice Camera(const std::string& name, const std::string& guid) {
  return {name, guid, SyntheticCameras::DefaultCapabilities()};
}

// An engine on its own worker loop, over synthetic cameras and fake
// connections and channels.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override { loop_ = std::make_shared<uv::ThreadedEventLoop>(); }
  void TearDown() override {
    if (engine_)
      DestroyEngine();
    loop_.reset();
  }

  EngineEnvironment Environment() {
    EngineEnvironment environment;
    environment.factory = connectionFactory_ ? connectionFactory_ : factory_;
    environment.createAudioDevice = [adm = deviceModule_](int32_t, webrtc::TaskQueueFactory*) {
      return adm;
    };
    environment.createCameraEnumerator = [this] {
      return std::make_unique<CountingEnumerator>(cameras_.CreateDeviceInfo(), loop_->GetLoop(),
                                                  polls_);
    };
    environment.openCamera = cameras_.CapturerFactory();
    return environment;
  }

  void CreateEngine(const std::string& logFolder = "", int logLevel = -1) {
    OnLoop([&] {
      engine_ = std::make_unique<MediaEngine>(loop_, AudioModeType::standard, logFolder, logLevel,
                                              Environment());
    });
  }
  void DestroyEngine() {
    OnLoop([&] { engine_.reset(); });
    engine_.reset();
  }
  Engine& engine() { return *engine_->GetEngine(); }

  // Runs `fn` on the worker loop and waits for it.
  template <typename Fn>
  void OnLoop(Fn&& fn) {
    ASSERT_TRUE(loop_->PostSync(std::forward<Fn>(fn)));
  }

  // Waits, bounded, until the device poll has run `count` times.
  bool WaitForPolls(size_t count) {
    for (int i = 0; i < 500; ++i) {
      size_t seen = 0;
      loop_->PostSync([&] { seen = polls_->size(); });
      if (seen >= count)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A hand-pumped device that logs the calls of the device layer; a test may
  // put another module in before it creates the engine.
  rtc::scoped_refptr<FakeAudioDevice> adm_ = FakeAudioDevice::Create();
  rtc::scoped_refptr<webrtc::AudioDeviceModule> deviceModule_ = adm_;
  SyntheticCameras cameras_{{Camera("Front", "cam-1"), Camera("Back", "cam-2")}};
  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
  // Replaces factory_ when set (before the engine is created).
  std::shared_ptr<EngineFactory> connectionFactory_;
  std::shared_ptr<std::vector<uint64_t>> polls_ = std::make_shared<std::vector<uint64_t>>();
  std::shared_ptr<uv::ThreadedEventLoop> loop_;
  std::unique_ptr<MediaEngine> engine_;
};

}  // namespace corvane::media::testing
