#include "voice/engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "rtc_base/thread.h"
#include "tests/voice/engine/engine_test_util.h"
#include "tests/voice/video/video_test_util.h"
#include "voice/video/video_codec_factories.h"

namespace corvane::media {
namespace {

using testing::EngineFixture;
using testing::FakeConnection;
using testing::LogCapture;
using testing::SignalCounter;

// A source that pushes frames on demand and notes whether WebRTC still had a
// current thread on the worker when it died.
class EngineTestSource : public AdaptedVideoSource {
 public:
  explicit EngineTestSource(std::atomic<int>* diedWithThread = nullptr)
      : diedWithThread_(diedWithThread) {}
  ~EngineTestSource() override {
    if (diedWithThread_)
      *diedWithThread_ = rtc::Thread::Current() != nullptr ? 1 : 0;
  }
  void Push() {
    timestampUs_ += 40'000;
    BroadcastFrame(testing::MakeFrame(testing::GreyBuffer(64, 48), timestampUs_));
  }

 private:
  int64_t timestampUs_ = 0;
  std::atomic<int>* diedWithThread_;
};

// Counts renderer calls.
struct FrameCounter {
  std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
  VideoFrameCallback Callback() const {
    return [frames = frames](const VideoFrameI420&) {
      ++*frames;
      return true;
    };
  }
  bool WaitFor(int n) const {
    for (int i = 0; i < 1000 && *frames < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *frames >= n;
  }
};

class EngineTest : public EngineFixture {};

TEST_F(EngineTest, TeardownLeavesNoWebRtcThreadAndOutlivesTheStreams) {
  CreateEngine();
  std::atomic<int> diedWithThread{-1};
  OnLoop([&] {
    EXPECT_NE(rtc::Thread::Current(), nullptr);
    auto source = std::make_shared<EngineTestSource>(&diedWithThread);
    EXPECT_EQ(engine().RegisterVideoStream(source), "1");
  });
  DestroyEngine();
  // The registry's last source went while WebRTC's thread still existed.
  EXPECT_EQ(diedWithThread, 1);
  OnLoop([] { EXPECT_EQ(rtc::ThreadManager::Instance()->CurrentThread(), nullptr); });
}

TEST_F(EngineTest, LogFilesOnlyForAnExistingFolder) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("engine-logs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  CreateEngine(folder.string(), -1);  // missing folder: built as usual
  DestroyEngine();
  EXPECT_FALSE(std::filesystem::exists(folder));

  std::filesystem::create_directories(folder);
  CreateEngine(folder.string(), -1);
  OnLoop([] { RTC_LOG(LS_INFO) << "engine log probe"; });
  DestroyEngine();
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename().string().rfind("corvane-webrtc", 0), 0u);
    EXPECT_LE(entry.file_size(), 1'000'000u);
    ++files;
  }
  EXPECT_GE(files, 1);
  EXPECT_LE(files, 2);
  std::filesystem::remove_all(folder);
}

TEST_F(EngineTest, DevicePollRunsInTheNextPassThenEverySecond) {
  SignalCounter changes;
  OnLoop([&] {
    engine_ = std::make_unique<MediaEngine>(loop_, AudioModeType::standard, "", -1, Environment());
    engine().SignalDevicesChanged.connect(&changes, &SignalCounter::On);
    EXPECT_TRUE(polls_->empty());
  });
  // The next pass has run the first poll, which found two cameras.
  OnLoop([&] {
    EXPECT_EQ(polls_->size(), 1u);
    EXPECT_EQ(changes.count, 1);
    auto cameras = engine().GetVideoInputDevices();
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[1].Guid(), "cam-2");
    EXPECT_EQ(cameras[1].index, 1);
  });
  ASSERT_TRUE(WaitForPolls(3));
  OnLoop([&] {
    for (size_t i = 1; i < polls_->size(); ++i)
      EXPECT_GE((*polls_)[i] - (*polls_)[i - 1], Engine::kDevicePollIntervalMs);
    EXPECT_EQ(changes.count, 1);  // same list, same order: no change
  });

  // Two cameras swapping places is a change, reported once.
  cameras_.SetDevices({testing::Camera("Back", "cam-2"), testing::Camera("Front", "cam-1")});
  OnLoop([&] { engine().CheckDevices(); });
  OnLoop([&] {
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(engine().GetVideoInputDevices()[0].Guid(), "cam-2");
  });
  DestroyEngine();  // before the counter goes: the poll emits on the loop
}

TEST_F(EngineTest, DeviceChangesReachTheCallbackWithTheirLogLines) {
  CreateEngine();
  LogCapture log;
  std::vector<std::string> calls;
  OnLoop([&] {
    engine().SignalDevicesChanged(&engine());  // no callback: silent
    engine().SetDevicesChangedCallback(
        [&](const std::vector<DeviceDescription>& inputs,
            const std::vector<DeviceDescription>& outputs,
            const std::vector<VideoInputDeviceDescription>& cameras) {
          calls.push_back(std::to_string(inputs.size()) + "/" + std::to_string(outputs.size()) +
                          "/" + std::to_string(cameras.size()));
        });
  });
  EXPECT_EQ(log.Count("*** OnDevicesChanged:"), 0);
  cameras_.SetDevices({testing::Camera("Front", "cam-1")});
  OnLoop([&] { engine().CheckDevices(); });
  EXPECT_EQ(calls, std::vector<std::string>{"0/0/1"});
  EXPECT_EQ(log.Count("*** OnDevicesChanged:"), 1);
  EXPECT_EQ(log.Count("* audioInput:"), 1);
  EXPECT_EQ(log.Count("* audioOutput:"), 1);
  EXPECT_EQ(log.Count("- "), 0);
  DestroyEngine();  // the callback refers to this test's locals
}

TEST_F(EngineTest, LastConnectionStopsPlayout) {
  CreateEngine();
  LogCapture log;
  std::shared_ptr<EngineConnection> first, second;
  OnLoop([&] {
    // Without a speaker holder the last connection stops nothing.
    engine().CreateConnection("user", 1, 2, 3).reset();
    EXPECT_EQ(log.Count("Stoppng audio output device"), 0);

    engine().SetAudioOutputDevice("default");
    first = engine().CreateConnection("user", 100, 101, 102);
    second = engine().CreateConnection("user", 200, 201, 202);
    engine().GetAudioOutputDevice()->Start();  // what a connection does
    auto* fake = static_cast<FakeConnection*>(first.get());
    EXPECT_EQ(fake->userId, "user");
    EXPECT_EQ(fake->ssrcs, (std::vector<uint32_t>{100, 101, 102}));
    EXPECT_EQ(engine().GetConnectionCount(), 2);
    first.reset();
    EXPECT_EQ(engine().GetConnectionCount(), 1);
    EXPECT_TRUE(adm_->Playing());
    second.reset();
    EXPECT_EQ(engine().GetConnectionCount(), 0);
    EXPECT_FALSE(adm_->Playing());
  });
  EXPECT_EQ(log.Count("Stoppng audio output device"), 1);
}

TEST(EngineDeathTest, LiveConnectionAtTeardownIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto loop = std::make_shared<uv::ThreadedEventLoop>();
        SyntheticCameras cameras;
        std::unique_ptr<MediaEngine> engine;
        std::shared_ptr<EngineConnection> connection;
        loop->PostSync([&] {
          EngineEnvironment environment;
          environment.factory = std::make_shared<testing::FakeFactory>();
          environment.createCameraEnumerator = [&] { return cameras.CreateDeviceInfo(); };
          engine = std::make_unique<MediaEngine>(loop, AudioModeType::standard, "", -1, environment);
          connection = engine->GetEngine()->CreateConnection("user", 1, 2, 3);
          engine.reset();
        });
      },
      "all connections must be closed by now");
}

// The engine's containers and signals take no lock: every entry point but
// the fixed accessors refuses to run off the worker loop. One entry point a
// test: each death re-executes this program and makes an engine, slow at
// load. The engine's pipeline is handed out to any thread, its changes are
// not.
struct OffLoopCall {
  const char* label;
  void (*call)(Engine&);
};
void PrintTo(const OffLoopCall& call, std::ostream* out) {
  *out << call.label;
}

struct NoCapture : CaptureObserver {
  bool WantsCapture() override { return false; }
  void OnCapturedFrame(const webrtc::AudioFrame&, float, float) override {}
};
NoCapture g_observer;

class EntryPointOffTheWorkerLoop : public EngineFixture, public ::testing::WithParamInterface<OffLoopCall> {};

TEST_P(EntryPointOffTheWorkerLoop, IsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CreateEngine();
  EXPECT_DEATH(GetParam().call(engine()), "loop_->IsCurrentThread\\(\\)");
}

INSTANTIATE_TEST_SUITE_P(
    EngineTest, EntryPointOffTheWorkerLoop,
    ::testing::Values(
        OffLoopCall{"SetInputVolume", [](Engine& e) { e.SetInputVolume(0.5f); }},
        OffLoopCall{"RegisterVideoStream", [](Engine& e) { e.RegisterVideoStream(std::make_shared<EngineTestSource>()); }},
        OffLoopCall{"GetOutputVolume", [](Engine& e) { (void)e.GetOutputVolume(); }},
        OffLoopCall{"PipelineAddObserver", [](Engine& e) { e.GetAudioPipeline()->AddObserver(&g_observer, 0); }},
        OffLoopCall{"PipelineRemoveObserver", [](Engine& e) { e.GetAudioPipeline()->RemoveObserver(&g_observer); }},
        OffLoopCall{"PipelineStartSilentCapture",
                    [](Engine& e) { e.GetAudioPipeline()->StartSilentCapture(e.GetLoop()); }},
        OffLoopCall{"PipelineStopSilentCapture", [](Engine& e) { e.GetAudioPipeline()->StopSilentCapture(); }}),
    [](const ::testing::TestParamInfo<OffLoopCall>& info) { return info.param.label; });

// What is fixed for the engine's life may be read from anywhere.
TEST_F(EngineTest, FixedAccessorsAnswerOffTheWorkerLoop) {
  CreateEngine();
  EXPECT_NE(engine().GetAudioPipeline(), nullptr);
  EXPECT_EQ(engine().GetConnectionCount(), 0);
  EXPECT_FALSE(Engine::GetSupportedVideoCodecs().empty());
}

TEST_F(EngineTest, VoiceLevelChannelIsReplacedWithoutStoppingTheMicrophone) {
  CreateEngine();
  OnLoop([&] {
    engine().SetAudioInputDevice("default");
    auto first = [](float, unsigned) {};
    adm_->ClearCalls();
    engine().SetEmitVADLevel(first, false);
    engine().SetEmitVADLevel(first, true);
    EXPECT_TRUE(adm_->Recording());
    const auto calls = adm_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartRecording"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopRecording"), 0);
    EXPECT_TRUE(engine().GetVadLevelEmitter()->WantsCapture());
    engine().SetEmitVADLevel({}, false);
    EXPECT_FALSE(adm_->Recording());
    EXPECT_FALSE(engine().GetVadLevelEmitter()->WantsCapture());
    engine().SetEmitVADLevel({}, false);  // nothing to remove
  });
  EXPECT_EQ(factory_->channelLog,
            (std::vector<std::string>{"built+ senders=1", "play+ senders=2", "gone senders=1",
                                      "gone senders=0"}));
}

TEST_F(EngineTest, KeepAliveChannelIsBuiltBeforeTheOldOneGoes) {
  CreateEngine();
  OnLoop([&] {
    engine().SetKeepAliveChannel(true);
    engine().SetKeepAliveChannel(true);
    engine().SetKeepAliveChannel(false);
    engine().SetKeepAliveChannel(false);
  });
  EXPECT_EQ(factory_->channelLog,
            (std::vector<std::string>{"built+ senders=1", "built+ senders=2", "gone senders=1",
                                      "gone senders=0"}));
}

TEST_F(EngineTest, DeviceSelectionByIndex) {
  CreateEngine();
  LogCapture log;
  struct Case {
    int index;
    bool selects;
  } cases[] = {{-1, true}, {0, false}, {-2, false}, {5, false}};
  for (const auto& c : cases) {
    OnLoop([&] {
      adm_->ClearCalls();
      engine().SetAudioInputDeviceIndex(c.index);
      engine().SetAudioOutputDeviceIndex(c.index);
      const auto calls = adm_->Calls();
      // "default" is device 0, selected without reading a name.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetRecordingDevice 0"), c.selects)
          << c.index;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetPlayoutDevice 0"), c.selects)
          << c.index;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "RecordingDeviceName 0"), 0);
    });
    EXPECT_EQ(log.Count("Setting audio input device index: " + std::to_string(c.index)), 1);
    EXPECT_EQ(log.Count("Setting audio output device index: " + std::to_string(c.index)), 1);
  }
  EXPECT_EQ(log.Count("Setting audio input device: 'default'"), 1);
}

TEST_F(EngineTest, MicrophoneFollowsHolderAndSenders) {
  CreateEngine();
  SignalCounter inputChanges, outputChanges;
  int sender = 0, other = 0;
  OnLoop([&] {
    engine().SignalInputDeviceChanged.connect(&inputChanges, &SignalCounter::On);
    engine().SignalOutputDeviceChanged.connect(&outputChanges, &SignalCounter::On);

    // No sender: the holder is made but stays stopped, and nobody is told.
    engine().SetAudioInputDevice("synthetic-input");
    EXPECT_FALSE(adm_->Recording());
    EXPECT_EQ(inputChanges.count, 0);
    engine().AddAudioSender(&sender);
    EXPECT_TRUE(adm_->Recording());
    // With a sender a new holder starts at once and says so.
    engine().SetAudioInputDevice("default");
    EXPECT_TRUE(adm_->Recording());
    EXPECT_EQ(inputChanges.count, 1);

    // A sender is counted once however often it registers.
    engine().AddAudioSender(&sender);
    engine().AddAudioSender(&other);
    engine().RemoveAudioSender(&other);
    EXPECT_TRUE(adm_->Recording());
    engine().RemoveAudioSender(&sender);
    EXPECT_EQ(engine().GetAudioSenderCount(), 0u);
    EXPECT_FALSE(adm_->Recording());

    // Every output selection makes a new holder and says so; playout is the
    // connections' to start.
    engine().SetAudioOutputDevice("default");
    engine().SetAudioOutputDevice("default");
    EXPECT_EQ(outputChanges.count, 2);
    EXPECT_FALSE(adm_->Playing());
  });
  DestroyEngine();
}

TEST_F(EngineTest, HasAudioInputDeviceAsksTheLister) {
  adm_->recordingCount = -1;
  CreateEngine();
  OnLoop([&] {
    EXPECT_FALSE(engine().HasAudioInputDevice());
    adm_->recordingCount = 2;
    EXPECT_TRUE(engine().HasAudioInputDevice());
    EXPECT_EQ(engine().GetAudioLayer(), 0);
    EXPECT_EQ(engine().GetAudioSubsystemMode(), AudioModeType::standard);
  });
}

// The legacy device is layer 401, which WebRTC's layer enum cannot carry:
// the engine reports the script's number of the device in use.
TEST_F(EngineTest, AudioLayerOfTheDeviceInUse) {
  struct Case {
    const char* model;
    AudioDeviceModuleFactory factory;
    int layer;
  } cases[] = {
      {"iPhone4,1", MakeAudioDeviceModuleFactory(), 401},
      {"iPhone4,1", MakeDefaultAudioDeviceModuleFactory(), 0},  // no legacy device: fallback
      {"iPhone9,1", MakeAudioDeviceModuleFactory(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    int layer = -1;
    OnLoop([&] {
      auto engine = std::make_shared<Engine>(
          loop_, std::make_unique<AudioSubsystem>(AudioModeType::standard, c.factory, c.model), "",
          -1, Environment());
      layer = engine->GetAudioLayer();
    });
    EXPECT_EQ(layer, c.layer);
  }
}

// A lister that never answers.
class SilentLister : public AudioDeviceLister {
 public:
  void HasRecordingDevices(std::function<void(bool)>) override {}
  void GetRecordingDevices(std::function<void(DeviceList)>) override {}
  void GetPlayoutDevices(std::function<void(DeviceList)>) override {}
  void SetPlayoutDevice(std::string) override {}
  void SetRecordingDevice(std::string) override {}
};

TEST_F(EngineTest, UnansweredDeviceQueryIsFatalNotAHang) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CreateEngine();
  auto ask = [&] {
    loop_->PostSync([&] {
      engine().GetAudioEngine()->GetSubsystem()->GetDeviceLister() =
          std::make_unique<SilentLister>();
      engine().HasAudioInputDevice();
    });
  };
  EXPECT_DEATH(ask(), "the device lister answers before it returns");
}

TEST_F(EngineTest, Volumes) {
  CreateEngine();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float in, input, output;
  } cases[] = {{0.5f, 0.5f, 0.5f}, {1.7f, 1.0f, 1.7f}, {-0.2f, 0.0f, 0.0f}, {nan, 0.0f, 0.0f}};
  SignalCounter inputSignals, outputSignals;
  OnLoop([&] {
    engine().SignalInputVolumeChanged.connect(&inputSignals, &SignalCounter::On);
    engine().SignalOutputVolumeChanged.connect(&outputSignals, &SignalCounter::On);
    EXPECT_EQ(engine().GetInputVolume(), 1.0f);
    EXPECT_EQ(engine().GetOutputVolume(), 1.0f);
    for (const auto& c : cases) {
      engine().SetInputVolume(c.in);
      engine().SetOutputVolume(c.in);
      EXPECT_EQ(engine().GetInputVolume(), c.input) << c.in;
      EXPECT_EQ(engine().GetOutputVolume(), c.output) << c.in;
    }
    EXPECT_EQ(inputSignals.count, 4);
    EXPECT_EQ(outputSignals.count, 4);
  });
  DestroyEngine();
}

TEST_F(EngineTest, StreamIdsFollowRegistrationAndAreNeverReused) {
  CreateEngine();
  OnLoop([&] {
    auto source = std::make_shared<EngineTestSource>();
    EXPECT_EQ(engine().RegisterVideoStream(nullptr), "");
    EXPECT_EQ(engine().RegisterVideoStream(source), "1");
    EXPECT_EQ(engine().RegisterVideoStream(source), "2");
    EXPECT_TRUE(engine().UnregisterVideoStream("1"));
    EXPECT_FALSE(engine().UnregisterVideoStream("1"));
    EXPECT_FALSE(engine().UnregisterVideoStream("7"));
    EXPECT_EQ(engine().RegisterVideoStream(source), "3");
    // The engine's sinks are the only ones left on the source.
    engine().UnregisterVideoStream("2");
    engine().UnregisterVideoStream("3");
  });
}

TEST_F(EngineTest, RemoteStreamKeepsItsEntryWhileRenderersComeAndGo) {
  CreateEngine();
  auto source = std::make_shared<EngineTestSource>();
  FrameCounter counter;
  OnLoop([&] {
    ASSERT_EQ(engine().RegisterVideoStream(source), "1");
    engine().SetVideoSink("1", counter.Callback());
    engine().SetVideoSink("unknown", counter.Callback());  // ignored
  });
  source->Push();
  EXPECT_EQ(*counter.frames, 1);
  OnLoop([&] { engine().SetVideoSink("1", {}); });
  source->Push();
  EXPECT_EQ(*counter.frames, 1);
  OnLoop([&] { EXPECT_TRUE(engine().UnregisterVideoStream("1")); });
}

TEST_F(EngineTest, CameraPreviewOpensAndClosesByGuid) {
  CreateEngine();
  FrameCounter counter;
  OnLoop([] {});  // the first poll lists the cameras
  OnLoop([&] {
    engine().SetVideoSink("cam-2", {});  // unbinding never opens a camera
    EXPECT_EQ(cameras_.opened(), 0);
    engine().SetVideoSink("cam-2", counter.Callback());
    EXPECT_EQ(cameras_.opened(), 1);
  });
  EXPECT_TRUE(counter.WaitFor(2));
  OnLoop([&] {
    engine().SetVideoSink("cam-2", {});
    EXPECT_FALSE(engine().UnregisterVideoStream("cam-2"));
    EXPECT_EQ(cameras_.stops(), 1);
  });
}

TEST_F(EngineTest, PreviewsAndStreamsShareOneIdSpace) {
  // A camera whose guid reads like a stream id.
  cameras_.SetDevices({testing::Camera("Odd", "1"), testing::Camera("Cam", "2")});
  CreateEngine();
  FrameCounter counter;
  auto source = std::make_shared<EngineTestSource>();
  OnLoop([] {});
  OnLoop([&] {
    // A remote stream holds "1": renderers bind to it, and unbinding keeps it.
    ASSERT_EQ(engine().RegisterVideoStream(source), "1");
    engine().SetVideoSink("1", counter.Callback());
    engine().SetVideoSink("1", {});
    EXPECT_EQ(cameras_.opened(), 0);
    // The preview of camera "2" takes that text; the next stream skips it.
    engine().SetVideoSink("2", counter.Callback());
    EXPECT_EQ(cameras_.opened(), 1);
    EXPECT_EQ(engine().RegisterVideoStream(source), "3");
    // Selecting camera "1" and then another drops only previews.
    engine().SetVideoInputDevice(0);
    engine().SetVideoInputDevice(1);
    EXPECT_TRUE(engine().UnregisterVideoStream("1"));
    EXPECT_TRUE(engine().UnregisterVideoStream("3"));
    // Camera "2" was sending while previewed: the preview went with the
    // next selection.
    engine().SetVideoInputDevice(-1);
    EXPECT_FALSE(engine().UnregisterVideoStream("2"));
  });
}

TEST_F(EngineTest, CameraSelection) {
  CreateEngine();
  SignalCounter changes;
  FrameCounter counter;
  OnLoop([] {});
  OnLoop([&] {
    engine().SignalVideoInputDeviceChanged.connect(&changes, &SignalCounter::On);
    engine().SetVideoInputDevice(-1);
    engine().SetVideoInputDevice(2);
    EXPECT_EQ(changes.count, 2);
    EXPECT_FALSE(engine().GetVideoInputDevice());
    EXPECT_EQ(cameras_.opened(), 0);

    // Selecting the previewed camera shares its source.
    engine().SetVideoSink("cam-1", counter.Callback());
    engine().SetVideoInputDevice(0);
    EXPECT_EQ(cameras_.opened(), 1);
    ASSERT_TRUE(engine().GetVideoInputDevice());
    // Selecting it again drops the preview of the sending camera first.
    engine().SetVideoInputDevice(0);
    EXPECT_FALSE(engine().UnregisterVideoStream("cam-1"));
    EXPECT_EQ(changes.count, 4);
  });
  DestroyEngine();
}

TEST(EngineCodecsTest, AdvertisesWhatTheFactoriesMake) {
  const auto codecs = Engine::GetSupportedVideoCodecs();
  ASSERT_FALSE(codecs.empty());
  EXPECT_EQ(codecs[0], "VP8");
  EXPECT_EQ(std::set<std::string>(codecs.begin(), codecs.end()).size(), codecs.size());
  VideoEncoderFactoryList encoders;
  VideoDecoderFactoryList decoders;
  for (const auto& name : codecs) {
    EXPECT_TRUE(encoders.CreateVideoEncoder(webrtc::SdpVideoFormat(name))) << name;
    EXPECT_TRUE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat(name))) << name;
  }
  if (codecs.size() > 1) {
    EXPECT_EQ(codecs[1], "VP9");
  }
}

TEST_F(EngineTest, RandomValuesDifferBetweenEngines) {
  CreateEngine();
  auto otherLoop = std::make_shared<uv::ThreadedEventLoop>();
  std::unique_ptr<MediaEngine> other;
  ASSERT_TRUE(otherLoop->PostSync(
      [&] {
        EngineEnvironment environment;
        environment.createCameraEnumerator = [&] { return cameras_.CreateDeviceInfo(); };
        other =
            std::make_unique<MediaEngine>(otherLoop, AudioModeType::standard, "", -1, environment);
      }));
  std::vector<uint16_t> a, b;
  OnLoop([&] {
    for (int i = 0; i < 8; ++i)
      a.push_back(engine().RandomUint16());
  });
  ASSERT_TRUE(otherLoop->PostSync([&] {
    for (int i = 0; i < 8; ++i)
      b.push_back(other->GetEngine()->RandomUint16());
    other.reset();
  }));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvane::media

namespace corvane::media {
namespace {

// The engine over the synthetic device on its own clock (tone bursts of
// 300 ms every 600 ms) and the synthetic cameras.
class EngineEndToEndTest : public testing::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    SyntheticAudioDeviceConfig config;
    config.capture.onMs = 300;
    config.capture.offMs = 300;
    deviceModule_ = SyntheticAudioDevice::Create(config);
  }

  struct Report {
    float level;
    unsigned speaking;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mutex_;
  std::vector<Report> reports_;

  size_t ReportCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.size();
  }
  bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  }
};

// Voice levels and the speaking flag from the tone bursts, and a camera
// preview, all on the worker loop.
TEST_F(EngineEndToEndTest, VoiceLevelsAndCameraPreviewOnTheWorkerLoop) {
  CreateEngine();
  FrameCounter frames;
  OnLoop([] {});  // the first poll lists the cameras
  OnLoop([&] {
    engine().SetAudioInputDevice("default");
    engine().SetEmitVADLevel(
        [this](float level, unsigned speaking) {
          std::lock_guard<std::mutex> lock(mutex_);
          reports_.push_back({level, speaking, std::chrono::steady_clock::now()});
        },
        false);
    engine().SetVideoSink("cam-1", frames.Callback());
  });
  ASSERT_TRUE(WaitUntil([&] { return ReportCount() >= 20; }));
  EXPECT_TRUE(frames.WaitFor(3));
  OnLoop([&] { engine().SetEmitVADLevel({}, false); });

  std::lock_guard<std::mutex> lock(mutex_);
  const auto spanMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          reports_.back().at - reports_.front().at)
                          .count();
  // At most one report every 100 ms (one spare for scheduling jitter).
  EXPECT_LE(static_cast<int64_t>(reports_.size()) - 1, spanMs / 100 + 1);
  // The bursts show: loud reports and reports at the floor. WebRTC's voice
  // detector (on for voice levels) calls the bursts speech and the silence
  // not, give or take a frame at an onset and its hangover after a burst.
  auto count = [&](auto&& pred) { return std::count_if(reports_.begin(), reports_.end(), pred); };
  const auto loud = count([](const Report& r) { return r.level > -60.0f; });
  const auto quiet = count([](const Report& r) { return r.level < -90.0f; });
  const auto loudSpeaking = count([](const Report& r) { return r.level > -60.0f && r.speaking; });
  const auto quietSilent = count([](const Report& r) { return r.level < -90.0f && !r.speaking; });
  EXPECT_GE(loud, 3);
  EXPECT_GE(quiet, 3);
  EXPECT_GE(loudSpeaking * 5, loud * 4);
  EXPECT_GE(quietSilent * 2, quiet);
  EXPECT_GE(quietSilent, 2);
  for (const Report& r : reports_) EXPECT_LE(r.speaking, 1u);
}

TEST_F(EngineEndToEndTest, ReplacedLevelCallbackNeverRunsAfterTheSwap) {
  CreateEngine();
  std::atomic<bool> entered{false}, replaced{false}, late{false};
  std::atomic<int> second{0};
  OnLoop([&] {
    engine().SetAudioInputDevice("default");
    engine().SetEmitVADLevel(
        [&](float, unsigned) {
          late = late || replaced;
          entered = true;
          // A report under way while the worker swaps the callback.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          late = late || replaced;
        },
        false);
  });
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  OnLoop([&] {
    engine().SetEmitVADLevel([&](float, unsigned) { ++second; }, false);
    replaced = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return second.load() >= 2; }));
  EXPECT_FALSE(late);
  DestroyEngine();
}

}  // namespace
}  // namespace corvane::media
