// The library's top-level object: its worker loop and engine, the order of
// its posted operations, the engine-wide operations, and its teardown.

#include "voice/corvane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modules/audio_processing/include/audio_processing.h"
#include "tests/voice/audio/device/fake_audio_device.h"
#include "tests/voice/corvane_test_util.h"

namespace corvane {
namespace {

using testing::ConnectRecorder;
using testing::Latch;
using testing::TestVoiceServer;
using testing::Waiter;
using Config = webrtc::AudioProcessing::Config;

class CorvaneTest : public testing::CorvaneFixture {
 protected:
  // Waits until the device poll has read the camera list.
  void WaitForCameras() {
    Waiter waiter;
    size_t cameras = 0;
    for (int i = 0; i < 200 && cameras < 2; ++i) {
      corvane_->GetVideoInputDevices([&](const auto& list) {
        waiter.Update([&] { cameras = list.size(); });
      });
      OnWorker([](media::Engine&) {});
      if (cameras < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(cameras, 2u);
  }
};

TEST_F(CorvaneTest, FirstQueryFindsTheEngine) {
  Start();
  Waiter waiter;
  std::vector<std::string> replies;
  bool onWorker = false;
  corvane_->GetAudioSubsystem([&](const std::string& mode, const std::string& layer) {
    waiter.Update([&] {
      replies = {mode, layer};
      onWorker = worker().IsCurrentThread();
    });
  });
  ASSERT_TRUE(waiter.WaitFor([&] { return !replies.empty(); }));
  EXPECT_EQ(replies, (std::vector<std::string>{"standard", "platformDefaultAudio"}));
  EXPECT_TRUE(onWorker);
}

// Setters called one after the other take effect in that order, before a
// query called after them.
TEST_F(CorvaneTest, EffectsInCallOrder) {
  Start();
  WaitForCameras();
  struct Seen {
    float input = 0, output = 0, noInput = 0;
    bool flush = false, camera = false;
    size_t senders = 0;
  };
  Waiter waiter;
  std::vector<Seen> seen;
  auto query = [&] {
    corvane_->GetAudioSubsystem([&](const std::string&, const std::string&) {
      media::Engine& engine = *corvane_->GetMediaEngine().GetEngine();
      Seen now{engine.GetInputVolume(),
               engine.GetOutputVolume(),
               engine.GetNoInputDetector()->GetThreshold(),
               engine.GetIdleJitterBufferFlush(),
               engine.GetVideoInputDevice() != nullptr,
               engine.GetAudioSenderCount()};
      waiter.Update([&] { seen.push_back(now); });
    });
  };

  corvane_->SetInputVolume(0.3f);
  corvane_->SetInputVolume(2.0f);
  corvane_->SetOutputVolume(0.25f);
  corvane_->SetNoInputThreshold(-42.0f);
  corvane_->SetIdleJitterBufferFlush(true);
  corvane_->SetVideoInputDevice(1);
  corvane_->SetKeepAliveChannel(true);
  query();
  corvane_->SetOutputVolume(1.5f);
  corvane_->SetIdleJitterBufferFlush(false);
  corvane_->SetVideoInputDevice(2);  // past the list: no camera
  corvane_->SetKeepAliveChannel(false);
  query();
  ASSERT_TRUE(waiter.WaitFor([&] { return seen.size() == 2; }));

  EXPECT_FLOAT_EQ(seen[0].input, 1.0f);
  EXPECT_FLOAT_EQ(seen[0].output, 0.25f);
  EXPECT_FLOAT_EQ(seen[0].noInput, -42.0f);
  EXPECT_TRUE(seen[0].flush);
  EXPECT_TRUE(seen[0].camera);
  EXPECT_EQ(seen[0].senders, 1u);
  EXPECT_FLOAT_EQ(seen[1].output, 1.5f);
  EXPECT_FALSE(seen[1].flush);
  EXPECT_FALSE(seen[1].camera);
  EXPECT_EQ(seen[1].senders, 0u);
}

TEST_F(CorvaneTest, SupportedVideoCodecsWhileTheWorkerIsHeld) {
  Start();
  Latch latch;
  latch.Hold(worker());
  const std::vector<std::string> codecs = corvane_->GetSupportedVideoCodecs();
  latch.Release();
  ASSERT_GE(codecs.size(), 2u);
  EXPECT_EQ(codecs[0], "VP8");
  EXPECT_EQ(codecs[1], "VP9");
  EXPECT_EQ(codecs, media::Engine::GetSupportedVideoCodecs());
}

// The device lists once, in the order (inputs, outputs, cameras); the
// change callback on a later change of a list.
TEST_F(CorvaneTest, Devices) {
  Start();
  WaitForCameras();
  Waiter waiter;
  int calls = 0;
  std::vector<std::string> cameras;
  corvane_->GetDevices([&](const auto&, const auto&, const auto& cams) {
    waiter.Update([&] {
      ++calls;
      for (const auto& camera : cams)
        cameras.push_back(camera.Guid());
    });
  });
  OnWorker([](media::Engine&) {});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cameras, (std::vector<std::string>{"cam-1", "cam-2"}));

  std::vector<std::string> changed;
  corvane_->SetOnDevicesChanged([&](const auto&, const auto&, const auto& cams) {
    waiter.Update([&] {
      changed.clear();
      for (const auto& camera : cams)
        changed.push_back(camera.Guid());
    });
  });
  cameras_.SetDevices({media::testing::Camera("Front", "cam-1")});
  ASSERT_TRUE(waiter.WaitFor([&] { return !changed.empty(); }));
  EXPECT_EQ(changed, (std::vector<std::string>{"cam-1"}));
  corvane_->SetOnDevicesChanged({});
  OnWorker([](media::Engine&) {});
}

// Enabling sets each component's levels again; disabling flips only
// `enabled`.
TEST_F(CorvaneTest, ProcessingSwitches) {
  Start();
  auto read = [&] {
    Config config;
    OnWorker([&](media::Engine& engine) {
      config = engine.GetAudioState()->audio_processing()->GetConfig();
    });
    return config;
  };
  auto detune = [&] {
    OnWorker([](media::Engine& engine) {
      webrtc::AudioProcessing* apm = engine.GetAudioState()->audio_processing();
      Config config = apm->GetConfig();
      config.noise_suppression.level = Config::NoiseSuppression::kLow;
      config.gain_controller1.mode = Config::GainController1::kFixedDigital;
      config.gain_controller1.compression_gain_db = 2;
      config.gain_controller1.target_level_dbfs = 7;
      config.gain_controller1.enable_limiter = false;
      apm->ApplyConfig(config);
    });
  };
  auto set = [&](bool on) {
    corvane_->SetEchoCancellation(on);
    corvane_->SetNoiseSuppression(on);
    corvane_->SetAutomaticGainControl(on);
  };
  auto expectTuned = [](const Config& config) {
    EXPECT_EQ(config.noise_suppression.level, Config::NoiseSuppression::kHigh);
    EXPECT_EQ(config.gain_controller1.mode, Config::GainController1::kAdaptiveAnalog);
    EXPECT_EQ(config.gain_controller1.compression_gain_db, 9);
    EXPECT_EQ(config.gain_controller1.target_level_dbfs, 3);
    EXPECT_TRUE(config.gain_controller1.enable_limiter);
  };

  detune();
  set(true);
  Config config = read();
  EXPECT_TRUE(config.echo_canceller.enabled);
  EXPECT_TRUE(config.noise_suppression.enabled);
  EXPECT_TRUE(config.gain_controller1.enabled);
  expectTuned(config);
  EXPECT_TRUE(config.high_pass_filter.enabled);  // the engine's own, untouched

  set(false);
  config = read();
  EXPECT_FALSE(config.echo_canceller.enabled);
  EXPECT_FALSE(config.noise_suppression.enabled);
  EXPECT_FALSE(config.gain_controller1.enabled);
  expectTuned(config);

  detune();
  set(false);
  config = read();
  EXPECT_EQ(config.noise_suppression.level, Config::NoiseSuppression::kLow);
  EXPECT_EQ(config.gain_controller1.target_level_dbfs, 7);

  set(true);
  config = read();
  EXPECT_TRUE(config.echo_canceller.enabled);
  expectTuned(config);
}

// The fake device, with and without a built-in echo canceller.
class AecDevice : public media::testing::FakeAudioDevice {
 public:
  explicit AecDevice(bool available)
      : FakeAudioDevice([] {
          media::SyntheticAudioDeviceConfig config;
          config.clockDriven = false;
          return config;
        }()),
        available_(available) {}
  bool BuiltInAECIsAvailable() const override { return available_; }
  int32_t EnableBuiltInAEC(bool enable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_.push_back(enable);
    return 0;
  }
  std::vector<bool> Enabled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
  }

 private:
  const bool available_;
  std::mutex mutex_;
  std::vector<bool> enabled_;
};

TEST_F(CorvaneTest, BuiltInEchoCancellationOnlyWhereAvailable) {
  for (bool available : {false, true}) {
    SCOPED_TRACE(available);
    auto device = rtc::make_ref_counted<AecDevice>(available);
    deviceModule_ = device;
    Start();
    corvane_->SetBuiltInEchoCancellation(true);
    corvane_->SetBuiltInEchoCancellation(false);
    OnWorker([](media::Engine&) {});
    const std::vector<bool> expected =
        available ? std::vector<bool>{true, false} : std::vector<bool>{};
    EXPECT_EQ(device->Enabled(), expected);
    corvane_.reset();
  }
}

// A query with an empty reply posts nothing (an empty function called on
// the worker would end the process).
TEST_F(CorvaneTest, EmptyRepliesPostNothing) {
  Start();
  corvane_->GetDevices({});
  corvane_->GetInputDevices({});
  corvane_->GetOutputDevices({});
  corvane_->GetVideoInputDevices({});
  corvane_->GetAudioSubsystem({});
  bool answered = false;
  corvane_->GetAudioSubsystem([&](const std::string&, const std::string&) { answered = true; });
  OnWorker([](media::Engine&) {});
  EXPECT_TRUE(answered);
}

// A second level callback replaces the first (which never runs again once a
// later task ran); an empty one stops them.
TEST_F(CorvaneTest, VoiceLevelsReplacedAndStopped) {
  Start();
  Waiter waiter;
  int first = 0, second = 0;
  float lastLevel = 1.0f;
  auto counting = [&](int* count) {
    return [&, count](float level, unsigned) {
      waiter.Update([&] {
        ++*count;
        lastLevel = level;
      });
    };
  };
  corvane_->SetInputDeviceIndex(-1);
  // Keeps the microphone running once the level channel is gone.
  corvane_->SetKeepAliveChannel(true);
  corvane_->SetEmitVADLevel(counting(&first), false);
  ASSERT_TRUE(waiter.WaitFor([&] { return first >= 2; }));
  const float level = waiter.Read([&] { return lastLevel; });
  EXPECT_LE(level, 0.0f);
  EXPECT_GE(level, -100.0f);

  corvane_->SetEmitVADLevel(counting(&second), true);
  OnWorker([](media::Engine&) {});
  const int firstFinal = waiter.Read([&] { return first; });
  ASSERT_TRUE(waiter.WaitFor([&] { return second >= 3; }));
  EXPECT_EQ(waiter.Read([&] { return first; }), firstFinal);

  corvane_->SetEmitVADLevel({}, false);
  OnWorker([](media::Engine&) {});
  const int secondFinal = waiter.Read([&] { return second; });
  // Three hundred milliseconds of capture later, still nothing.
  auto* device = static_cast<media::SyntheticAudioDevice*>(deviceModule_.get());
  const uint64_t blocks = device->CapturedBlocks();
  for (int i = 0; i < 2000 && device->CapturedBlocks() < blocks + 30; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(device->CapturedBlocks(), blocks + 30);
  EXPECT_EQ(waiter.Read([&] { return second; }), secondFinal);
}

// A local audio channel that notes the thread it dies on.
class NotingFactory : public media::EngineFactory {
 public:
  class Channel : public media::EngineAudioChannel {
   public:
    explicit Channel(std::thread::id* goneOn) : goneOn_(goneOn) {}
    ~Channel() override { *goneOn_ = std::this_thread::get_id(); }

   private:
    std::thread::id* goneOn_;
  };
  std::shared_ptr<media::EngineConnection> CreateConnection(media::Engine*, uv_loop_t*) override {
    return nullptr;
  }
  std::unique_ptr<media::EngineAudioChannel> CreateLocalAudioChannel(media::Engine*, uv_loop_t*,
                                                                     bool) override {
    return std::make_unique<Channel>(&goneOn);
  }
  std::thread::id goneOn;  // written on the worker, read after its join
};

// The engine goes on the worker thread, before the destructor returns; a
// query posted just before the destructor still answers there, and so does
// one its reply posts.
TEST_F(CorvaneTest, TeardownOnTheWorker) {
  auto device = media::testing::FakeAudioDevice::Create();
  deviceModule_ = device;
  auto factory = std::make_shared<NotingFactory>();
  factory_ = factory;
  Start();
  corvane_->SetKeepAliveChannel(true);
  std::thread::id workerId;
  OnWorker([&](media::Engine&) { workerId = std::this_thread::get_id(); });

  std::atomic<int> devices{0}, inputs{0};
  Corvane* corvane = corvane_.get();
  corvane->GetDevices([&, corvane](const auto&, const auto&, const auto&) {
    ++devices;
    corvane->GetInputDevices([&](const auto&) { ++inputs; });
  });
  corvane_.reset();
  EXPECT_EQ(devices.load(), 1);
  EXPECT_EQ(inputs.load(), 1);
  EXPECT_EQ(factory->goneOn, workerId);
  EXPECT_GE(device->terminated, 1);
}

// A connection whose last reference goes inside a worker task right before
// the destructor is closed before the engine.
TEST_F(CorvaneTest, ConnectionReleasedInTheLastTurn) {
  TestVoiceServer server;
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded);
    Start();
    ConnectRecorder recorder;
    auto connection = Connect(1000, "u1", server.port(), recorder);
    // Outlive the destructor, which lets the work end.
    Waiter waiter;
    bool running = false, dropped = false;
    if (guarded) {
      // The weak-guarded work holds it while it runs, and the owner lets go
      // meanwhile.
      connection->PostToWorker([&] {
        waiter.Update([&] { running = true; });
        waiter.WaitFor([&] { return dropped; });
      });
      ASSERT_TRUE(waiter.WaitFor([&] { return running; }));
      connection.reset();
      waiter.Update([&] { dropped = true; });
    } else {
      worker().Post([kept = std::move(connection)] {});
    }
    corvane_.reset();
  }
}

// Misuse is fatal with a clear text. One misuse a test: each death
// re-executes this program and starts a library, slow at load.
TEST_F(CorvaneTest, ConnectionKeptPastTeardownIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestVoiceServer server;
        Start();
        ConnectRecorder recorder;
        auto kept = Connect(1000, "u1", server.port(), recorder);
        corvane_.reset();
      },
      "subsystems did not release event loop refs");
}

TEST_F(CorvaneTest, ConnectOnTheWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Start();
        worker().PostSync([&] {
          ConnectRecorder recorder;
          Connect(1000, "u1", 9, recorder);
        });
      },
      "CreateVoiceConnection waits for the worker thread");
}

TEST_F(CorvaneTest, DestroyedOnItsWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Start();
        worker().PostSync([&] { corvane_.reset(); });
      },
      "must not be destroyed on its worker thread");
}

TEST_F(CorvaneTest, CreatedOnAWorkerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Start();
        worker().PostSync([&] { Corvane nested(AudioModeType::standard, "", -1, Environment()); });
      },
      "must not be created on a worker thread");
}

}  // namespace
}  // namespace corvane
