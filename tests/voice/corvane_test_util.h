#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/voice/connection/connection_test_util.h"
#include "tools/voice_server/lib/voice_server.h"
#include "voice/audio/device/synthetic_audio_device.h"
#include "voice/corvane.h"
#include "voice/video/synthetic_camera.h"

namespace corvane::testing {

inline constexpr auto kWaitLimit = std::chrono::seconds(20);

// Waits, bounded, until `done` holds; `done` is read under the lock that the
// notifying side takes.
class Waiter {
 public:
  // Notifies under the lock: a waiter that wakes may destroy this object at
  // once, and the notifying thread touches nothing of it after the unlock.
  template <typename Fn>
  void Update(Fn&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }
  template <typename Fn>
  bool WaitFor(Fn&& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, std::forward<Fn>(done));
  }
  template <typename Fn>
  auto Read(Fn&& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    return read();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Holds the worker loop inside a task until released (or the bound runs out).
// The task shares the state, so the latch may go while it still runs.
class Latch {
 public:
  ~Latch() { Release(); }

  // Posts the holding task and returns once it runs.
  void Hold(uv::ThreadedEventLoop& loop) {
    loop.Post([state = state_] {
      state->waiter.Update([&] { state->held = true; });
      state->waiter.WaitFor([&] { return state->released; });
    });
    ASSERT_TRUE(state_->waiter.WaitFor([&] { return state_->held; }));
  }
  void Release() {
    state_->waiter.Update([&] { state_->released = true; });
  }

 private:
  struct State {
    Waiter waiter;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The loopback voice server with a fresh random key in lite mode.
class TestVoiceServer {
 public:
  static constexpr const char* kMode = "xsalsa20_poly1305_lite";

  explicit TestVoiceServer(uint32_t reflectSsrc = 0, tools::VoiceServerFaults faults = {})
      : key_(media::testing::RandomKey()) {
    tools::VoiceServerOptions options;
    options.mode = kMode;
    options.key = key_;
    options.reflect = reflectSsrc != 0;
    options.reflectSsrc = reflectSsrc;
    options.durationMs = 120000;
    options.faults = faults;
    server_ = std::make_unique<tools::VoiceServer>(options);
    std::string error;
    started_ = server_->Start(&error);
    EXPECT_TRUE(started_) << error;
  }

  uint16_t port() const { return server_->port(); }
  void SetFaults(const tools::VoiceServerFaults& faults) { server_->SetFaults(faults); }
  const std::vector<uint8_t>& key() const { return key_; }
  uint64_t Count(const char* name) const { return server_->Report()[name].asUInt64(); }
  // Waits, bounded, until the report's counter reaches `count`.
  bool WaitForCount(const char* name, uint64_t count) const {
    for (int i = 0; i < 2000 && Count(name) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Count(name) >= count;
  }
  // The record that keys a connection for this server.
  TransportOptions KeyOptions() const {
    TransportOptions options;
    options.connection = ConnectionSettings{.encryptionSettings = EncryptionSettings{kMode, key_}};
    return options;
  }

 private:
  const std::vector<uint8_t> key_;
  std::unique_ptr<tools::VoiceServer> server_;
  bool started_ = false;
};

// What a connect callback was told.
struct ConnectResult {
  ConnectionInfo info;
  std::string error;
  bool onWorker = false;
};

// Records connect callbacks: how many, and the last one. The callback holds
// the record: a connection released at the end of a test may still report
// "Disconnected before we managed to connect" from the worker after the
// recorder is gone.
class ConnectRecorder {
 public:
  voice::Connection::ConnectCallback Callback(uv::ThreadedEventLoop& loop) {
    return [state = state_, &loop](const ConnectionInfo& info, const std::string& error) {
      state->waiter.Update([&] {
        ++state->count;
        state->last = {info, error, loop.IsCurrentThread()};
      });
    };
  }
  bool WaitForCall() {
    return state_->waiter.WaitFor([&] { return state_->count > 0; });
  }
  int count() { return state_->waiter.Read([&] { return state_->count; }); }
  ConnectResult last() { return state_->waiter.Read([&] { return state_->last; }); }

 private:
  struct State {
    Waiter waiter;
    int count = 0;
    ConnectResult last;
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A Corvane over the synthetic audio device and cameras. Tests may replace
// the device module or the factory before Start.
class CorvaneFixture : public ::testing::Test {
 protected:
  void TearDown() override { corvane_.reset(); }

  media::EngineEnvironment Environment() {
    media::EngineEnvironment environment;
    environment.factory = factory_;
    environment.createAudioDevice = [adm = deviceModule_](int32_t, webrtc::TaskQueueFactory*) {
      return adm;
    };
    environment.createCameraEnumerator = [this] { return cameras_.CreateDeviceInfo(); };
    environment.openCamera = cameras_.CapturerFactory();
    return environment;
  }

  void Start() {
    corvane_ = std::make_unique<Corvane>(AudioModeType::standard, "", -1, Environment());
  }

  uv::ThreadedEventLoop& worker() { return corvane_->GetWorkerLoop(); }

  // Runs `fn` with the engine on the worker loop and waits.
  template <typename Fn>
  void OnWorker(Fn&& fn) {
    ASSERT_TRUE(worker().PostSync([&] { fn(*corvane_->GetMediaEngine().GetEngine()); }));
  }

  std::shared_ptr<voice::Connection> Connect(uint32_t ssrc, const std::string& userId,
                                             uint16_t port, ConnectRecorder& recorder,
                                             TransportOptions firstOptions = {}) {
    return corvane_->CreateVoiceConnection(ssrc, userId, "127.0.0.1", port,
                                           recorder.Callback(worker()), std::move(firstOptions));
  }

  // Drops the connection on the worker loop's terms: its release task has
  // run, and its teardown ended, when this returns.
  void Release(std::shared_ptr<voice::Connection>& connection) {
    connection.reset();
    OnWorker([](media::Engine&) {});
    WaitForTeardowns();
  }

  // A released connection takes its users down a few per loop turn.
  void WaitForTeardowns() {
    while (corvane_->GetMediaEngine().GetEngine()->GetClosingConnectionCount() > 0)
      OnWorker([](media::Engine&) {});
  }

  // Clock driven: the device captures tone bursts every 10 ms by itself.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> deviceModule_ =
      media::SyntheticAudioDevice::Create(media::SyntheticAudioDeviceConfig());
  media::SyntheticCameras cameras_{{media::testing::Camera("Front", "cam-1"),
                                    media::testing::Camera("Back", "cam-2")}};
  // Empty: real connections and local audio channels.
  std::shared_ptr<media::EngineFactory> factory_;
  std::unique_ptr<Corvane> corvane_;
};

}  // namespace corvane::testing
