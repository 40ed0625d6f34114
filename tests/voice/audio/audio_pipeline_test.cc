/*
 * Checks the capture pipeline that sits between an audio device and a WebRTC transport. Recorded
 * blocks reach the transport only while some registered observer wants capture, and playout calls
 * always pass. Most tests use the pumped fixture: a hand-driven synthetic device makes one block
 * per PumpCapture, and a settable clock feeds the pipeline, so whether a block passed is read off
 * the recording transport's counters. Frame-side tests take the captured-frame hook and call it
 * directly, sometimes from a second thread held inside an observer, to show how gating and removal
 * are ordered against a running frame pass. The silent-pump tests tick a libuv loop that is never
 * run and count frames against the clock.
 */
#include "voice/audio/audio_pipeline.h"

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_frame.h"
#include "api/make_ref_counted.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "audio/audio_transport_impl.h"
#include "call/audio_sender.h"
#include "modules/async_audio_processing/async_audio_processing.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "native/uv/threaded_event_loop.h"
#include "tests/support/audio_signals.h"
#include "tests/voice/audio/capture_test_util.h"
#include "voice/audio/captured_frame_processor.h"
#include "voice/audio/device/synthetic_audio_device.h"
#include "voice/audio/input_mode.h"
#include "voice/audio/vad_detector.h"
#include "voice/connection/local_capture_stub.h"
#include "voice/engine/attenuation_controller.h"

namespace corvane::media {
namespace {

using testing::FillFrame;
using testing::RecordingObserver;
using testing::WaitFor;
using testing::RecordingTransport;
using testing::kMs;

using AudioPipelineTest = testing::PumpedPipelineTest;

// Each case builds a fresh set of observers, pumps one block and expects it to pass or drop. Kinds
// 0 and 1 are accepted, while kinds 2 and -1 and a null pointer are expected to be ignored.
// Push-to-talk is given only the pipeline pointer and still opens the gate when pressed, so it is
// expected to register itself.
TEST_F(AudioPipelineTest, GatePassesBlocksOnlyWhileAnObserverWantsThem) {
  using Owned = std::vector<std::unique_ptr<CaptureObserver>>;
  struct Case {
    std::string name;
    std::function<void(AudioPipeline&, Owned&)> setup;
    bool passes;
  } cases[] = {
      {"no observers", [](AudioPipeline&, Owned&) {}, false},
      {"only the no-input detector",
       [](AudioPipeline& p, Owned& o) {
         o.push_back(std::make_unique<NoInputDetector>());
         p.AddObserver(o.back().get(), 0);
       },
       false},
      {"push to talk released",
       [](AudioPipeline& p, Owned& o) {
         o.push_back(std::make_unique<PushToTalkInputMode>(kDefaultPttOptions, &p));
       },
       false},
      {"push to talk pressed",
       [](AudioPipeline& p, Owned& o) {
         auto mode = std::make_unique<PushToTalkInputMode>(kDefaultPttOptions, &p);
         InputModeOptions pressed;
         pressed.ptt = PttOptions{.active = true};
         mode->UpdateOptions(pressed);
         o.push_back(std::move(mode));
       },
       true},
      {"kind 1 that wants",
       [](AudioPipeline& p, Owned& o) {
         o.push_back(std::make_unique<RecordingObserver>(true));
         p.AddObserver(o.back().get(), 1);
       },
       true},
      {"a wanting observer after one that does not",
       [](AudioPipeline& p, Owned& o) {
         o.push_back(std::make_unique<RecordingObserver>(false));
         p.AddObserver(o.back().get(), 0);
         o.push_back(std::make_unique<RecordingObserver>(true));
         p.AddObserver(o.back().get(), 1);
       },
       true},
      {"null and kind 2 are ignored",
       [](AudioPipeline& p, Owned& o) {
         p.AddObserver(nullptr, 0);
         o.push_back(std::make_unique<RecordingObserver>(true));
         p.AddObserver(o.back().get(), 2);
         p.AddObserver(o.back().get(), -1);
       },
       false},
      {"removed from both sets",
       [](AudioPipeline& p, Owned& o) {
         o.push_back(std::make_unique<RecordingObserver>(true));
         p.AddObserver(o.back().get(), 0);
         p.AddObserver(o.back().get(), 1);
         // A single RemoveObserver must drop the observer from both kinds; otherwise the kind-1
         // registration alone would still open the gate.
         p.RemoveObserver(o.back().get());
       },
       false},
      {"the local capture stub never registers",
       [](AudioPipeline& p, Owned& o) {
         o.push_back(std::make_unique<LocalCaptureStub>(nullptr, &p));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned owned;
    c.setup(pipeline, owned);
    EXPECT_EQ(PumpPasses(), c.passes);
    // Every owned observer is removed before the vector destroys it at the end of the iteration,
    // so no case leaves a registration behind for the next one.
    for (auto& observer : owned) pipeline.RemoveObserver(observer.get());
  }
}

// Both recorded-data forms are gated and reach their own counterparts; a
// dropped block returns 0 and leaves the new microphone level alone.
TEST(AudioTransportProxyTest, GatesAndForwardsEachForm) {
  RecordingTransport transport;
  AudioTransportProxy proxy(&transport);
  RecordingObserver observer(false);
  proxy.AddObserver(&observer, 0);
  // One 10 ms block: the calls below pass 480 samples of 2 bytes, 1 channel, at 48000 Hz.
  int16_t block[480] = {};

  // Starting at 5 lets a dropped block be told apart from a forwarded one, which sets the level to
  // kNewMicLevel.
  uint32_t micLevel = 5;
  EXPECT_EQ(proxy.RecordedDataIsAvailable(block, 480, 2, 1, 48000, 0, 0, 0, false, micLevel), 0);
  EXPECT_EQ(proxy.RecordedDataIsAvailable(block, 480, 2, 1, 48000, 0, 0, 0, false, micLevel, 99),
            0);
  EXPECT_EQ(micLevel, 5u);
  EXPECT_EQ(transport.Recorded(), 0);

  observer.wants = true;
  EXPECT_EQ(proxy.RecordedDataIsAvailable(block, 480, 2, 1, 48000, 0, 0, 0, false, micLevel),
            RecordingTransport::kResult);
  EXPECT_EQ(micLevel, RecordingTransport::kNewMicLevel);
  EXPECT_EQ(transport.recorded10.load(), 1);
  // The overload with a capture time goes to the matching transport overload and carries 1234
  // through unchanged.
  EXPECT_EQ(proxy.RecordedDataIsAvailable(block, 480, 2, 1, 48000, 0, 0, 0, false, micLevel,
                                          1234),
            RecordingTransport::kResult);
  EXPECT_EQ(transport.recorded11.load(), 1);
  EXPECT_EQ(transport.lastCaptureTimeNs, 1234);

  // Playout is never gated.
  observer.wants = false;
  size_t out = 1;
  char play[960];
  EXPECT_EQ(proxy.NeedMorePlayData(480, 2, 1, 48000, play, out, nullptr, nullptr),
            RecordingTransport::kResult);
  proxy.PullRenderData(16, 48000, 1, 480, play, nullptr, nullptr);
  EXPECT_EQ(transport.played.load(), 1);
  EXPECT_EQ(transport.pulled.load(), 1);
}

// Stands for slow work on the frame side: blocks until released (bounded).
class Stall {
 public:
  // Marks itself entered and wakes any waiter, then blocks until Release or for at most 30 s, so a
  // broken test stalls for a bounded time instead of hanging.
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
  }
  // Returns false if the frame side has not entered within 10 s; callers turn that into a failed
  // assertion.
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the lock before notifying, so an Enter that has not started waiting
    // yet still sees it through its predicate.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class StallingObserver : public CaptureObserver {
 public:
  explicit StallingObserver(Stall& stall) : stall_(stall) {}
  // It never opens the gate itself, so in the stalled-observer case only push-to-talk can let a
  // block through.
  bool WantsCapture() override { return false; }
  void OnCapturedFrame(const webrtc::AudioFrame&, float, float) override { stall_.Enter(); }

 private:
  Stall& stall_;
};

// Whether `fn` finishes on a thread of its own within a generous deadline;
// a thread that waits for the stalled frame side would not.
bool FinishesWhileStalled(Stall& stall, std::function<void()> fn) {
  // The future lets the caller time `fn` without joining first; the join comes only after the
  // stall is released.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread thread([&] {
    fn();
    done.set_value();
  });
  const bool ok = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The stall is released whether or not `fn` finished, so a thread blocked on the frame side can
  // go on and the join below cannot hang.
  stall.Release();
  thread.join();
  return ok;
}

// The recording thread never waits for the frame side: neither for a slow
// observer nor for a slow level callback. Push to talk is asked per block, so
// a press lets the very next block through.
TEST_F(AudioPipelineTest, SlowFrameWorkNeverHoldsUpTheGate) {
  auto callback = pipeline.TakeCapturedFrameHook();
  webrtc::AudioFrame frame;
  FillFrame(frame, std::vector<int16_t>(480, 0), 48000);
  PushToTalkInputMode ptt(kDefaultPttOptions, &pipeline);

  for (bool inLevelCallback : {false, true}) {
    SCOPED_TRACE(inLevelCallback ? "stalled level callback" : "stalled observer");
    Stall stall;
    StallingObserver slow(stall);
    VadLevelEmitter emitter;
    if (inLevelCallback) {
      VadOptions options;
      options.levelCallback = [&](float, unsigned) { stall.Enter(); };
      emitter.SetOptions(options);
      pipeline.AddObserver(&emitter, 1);
    } else {
      pipeline.AddObserver(&slow, 0);
    }
    // The frame pass runs on its own thread and blocks inside the slow observer or the level
    // callback; every gate check below happens while it is held there.
    std::thread frames([&] { callback(frame); });
    ASSERT_TRUE(stall.WaitUntilEntered());

    // These are written inside the lambda and read only after FinishesWhileStalled has joined its
    // thread.
    bool releasedPassed = true, pressedPassed = false, speaking = false;
    EXPECT_TRUE(FinishesWhileStalled(stall, [&] {
      InputModeOptions press;
      press.ptt = PttOptions{.active = true};
      InputModeOptions release;
      // Release with a zero delay, so the gate is expected to close on the very next block.
      release.ptt = PttOptions{.active = false, .pttReleaseDelay = 0u};
      ptt.UpdateOptions(release);
      releasedPassed = PumpPasses();
      ptt.UpdateOptions(press);
      speaking = ptt.IsSpeaking();
      pressedPassed = PumpPasses();
      ptt.UpdateOptions(release);
    }));
    frames.join();
    // The emitter wants capture while it has a callback.
    EXPECT_EQ(releasedPassed, inLevelCallback);
    EXPECT_TRUE(pressedPassed);
    EXPECT_TRUE(speaking);
    // Both are removed whichever one was added, so the next iteration starts with no observers.
    pipeline.RemoveObserver(&slow);
    pipeline.RemoveObserver(&emitter);
  }
}

// Removing an observer waits for a frame pass that may still call it.
TEST_F(AudioPipelineTest, RemovedObserverIsNotCalledOnceRemoveReturns) {
  // Records whether it was called after the flag was set, and the worker sets that flag only once
  // RemoveObserver has returned.
  struct Watching : RecordingObserver {
    std::atomic<bool> removed{false};
    std::atomic<bool> calledAfterRemoval{false};
    void OnCapturedFrame(const webrtc::AudioFrame& frame, float average, float level) override {
      if (removed.load()) calledAfterRemoval = true;
      RecordingObserver::OnCapturedFrame(frame, average, level);
    }
  };
  auto callback = pipeline.TakeCapturedFrameHook();
  webrtc::AudioFrame frame;
  FillFrame(frame, std::vector<int16_t>(480, 0), 48000);
  Stall stall;
  StallingObserver slow(stall);
  Watching other;
  pipeline.AddObserver(&slow, 0);
  pipeline.AddObserver(&other, 1);
  std::thread frames([&] { callback(frame); });
  ASSERT_TRUE(stall.WaitUntilEntered());

  // The stalled pass calls `other` once released; a removal that did not
  // wait for it would have returned by then.
  std::thread worker([&] {
    pipeline.RemoveObserver(&other);
    other.removed = true;
  });
  // Gives the worker time to be inside RemoveObserver before the stall is released; a shorter wait
  // only weakens the test, since removal would then simply happen after the pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stall.Release();
  worker.join();
  frames.join();
  // The pass that was already under way still delivers exactly one frame to `other`.
  EXPECT_EQ(other.frames.load(), 1);
  EXPECT_FALSE(other.calledAfterRemoval.load());
  pipeline.RemoveObserver(&slow);
}

// Kinds 0 and 1 are separate sets, so one observer in both is called twice per frame, and one
// RemoveObserver takes it out of both.
TEST_F(AudioPipelineTest, ObserverInBothSetsSeesEachFrameTwice) {
  RecordingObserver observer;
  pipeline.AddObserver(&observer, 0);
  pipeline.AddObserver(&observer, 0);  // already there: no change
  pipeline.AddObserver(&observer, 1);
  auto callback = pipeline.TakeCapturedFrameHook();
  webrtc::AudioFrame frame;
  FillFrame(frame, std::vector<int16_t>(480, 0), 48000);
  callback(frame);
  EXPECT_EQ(observer.frames.load(), 2);
  pipeline.RemoveObserver(&observer);
  callback(frame);
  EXPECT_EQ(observer.frames.load(), 2);
}

// The average runs over 20 slots that start at the floor; the frame level is
// the analyzer's, a muted frame is analysed as zeros.
TEST_F(AudioPipelineTest, LevelsAndTheTwentyFrameAverage) {
  RecordingObserver observer;
  pipeline.AddObserver(&observer, 0);
  auto callback = pipeline.TakeCapturedFrameHook();
  AudioAnalyzer twin;
  std::vector<float> levels;

  webrtc::AudioFrame frame;
  for (int i = 0; i < 25; ++i) {
    // A 1 kHz sine at amplitude 3000; each frame starts where the previous one ended (offset i ×
    // 480 samples) and also goes through an independent analyzer whose level must match exactly.
    auto samples = corvane::testing::SineFrame(1000, 3000, 48000, 480, 1, i * 480);
    FillFrame(frame, samples, 48000);
    callback(frame);
    twin.Process(samples.data(), 480, 1);
    levels.push_back(twin.GetLevel());
    ASSERT_EQ(observer.lastLevel, levels.back());
    if (i == 0) {
      // After one frame, 19 slots still hold the floor: 19 × -5 is 19 slots of -100 weighted 0.05,
      // plus the first level weighted 0.05.
      EXPECT_FLOAT_EQ(observer.lastAverage, 19 * -5.0f + levels[0] * 0.05f);
      EXPECT_GT(levels[0], -100.0f);
    }
  }
  float expected = 0.0f;
  // After 25 frames only the last 20 levels remain in the window, each weighted 0.05.
  for (size_t i = levels.size() - 20; i < levels.size(); ++i) expected += levels[i] * 0.05f;
  EXPECT_NEAR(observer.lastAverage, expected, 1e-3);

  // Muted: the loud samples are not analysed.
  auto loud = corvane::testing::SineFrame(1000, 20000, 48000, 480);
  FillFrame(frame, loud, 48000);
  frame.Mute();
  callback(frame);
  std::vector<int16_t> zeros(480, 0);
  // The muted frame must give the same level as 480 zeros run through the twin.
  twin.Process(zeros.data(), 480, 1);
  EXPECT_EQ(observer.lastLevel, twin.GetLevel());
  pipeline.RemoveObserver(&observer);
}

// Without Install there is no proxy, so every call is expected to do nothing: the observer is
// never asked or called, and starting the pump must leave no open handle that would make
// uv_loop_close report busy.
TEST(AudioPipelineUninstalledTest, CallsWithoutAProxyDoNothing) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  {
    AudioPipeline pipeline;
    RecordingObserver observer;
    EXPECT_FALSE(pipeline.IsInstalled());
    pipeline.AddObserver(&observer, 0);
    pipeline.RemoveObserver(&observer);
    webrtc::AudioFrame frame;
    pipeline.TakeCapturedFrameHook()(frame);
    pipeline.StartSilentCapture(&loop);
    pipeline.PumpSilentCapture();
    EXPECT_EQ(observer.frames.load(), 0);
    EXPECT_EQ(observer.asked.load(), 0);
    pipeline.Uninstall();
    pipeline.StopSilentCapture();
  }
  // One non-blocking run lets libuv finish any pending handle closes before the close is checked.
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

TEST_F(AudioPipelineTest, InstallSetsTheAudioSessionOptionsAndReplacesTheProxy) {
  EXPECT_EQ(GetAudioSessionCategoryOptions(), kAudioSessionMixWithOthers |
                                                  kAudioSessionAllowBluetooth |
                                                  kAudioSessionDefaultToSpeaker);
  // The options live in the shared session, where other players read them.
  EXPECT_EQ(::media::AudioSession::Shared().CategoryOptions(), GetAudioSessionCategoryOptions());
  RecordingObserver observer;
  pipeline.AddObserver(&observer, 0);
  // Confirms the gate is open on the first proxy before it is replaced.
  EXPECT_TRUE(PumpPasses());
  // A new proxy starts without observers; the device now calls it.
  RecordingTransport second;
  pipeline.Install(adm, &second);
  EXPECT_EQ(device->PumpCapture(1), 1);
  EXPECT_EQ(second.Recorded(), 0);
  pipeline.AddObserver(&observer, 0);
  EXPECT_EQ(device->PumpCapture(1), 1);
  EXPECT_EQ(second.Recorded(), 1);
  // The first transport still holds only the block from before the second Install.
  EXPECT_EQ(transport.Recorded(), 1);
  pipeline.RemoveObserver(&observer);
}

// The silent pump on a loop that is never run: the test ticks it by hand.
class SilentPumpTest : public AudioPipelineTest {
 protected:
  // Registers a wanting observer so silent frames reach the transport unless a test switches it
  // off.
  void SetUp() override {
    AudioPipelineTest::SetUp();
    ASSERT_EQ(uv_loop_init(&loop), 0);
    pipeline.AddObserver(&wanting, 0);
  }
  // The pump is stopped and the loop run once so its timer close completes before uv_loop_close.
  void TearDown() override {
    pipeline.RemoveObserver(&wanting);
    pipeline.StopSilentCapture();
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    AudioPipelineTest::TearDown();
  }
  // Ticks every 5 ms from the current time up to `untilMs`.
  void TickUntil(int64_t untilMs) {
    // Starting one step past the current time makes each tick advance the clock by 5 ms; from 0,
    // TickUntil(100) pumps at 5, 10, …, 100.
    for (int64_t t = now.load() / kMs + 5; t <= untilMs; t += 5) {
      now = t * kMs;
      pipeline.PumpSilentCapture();
    }
  }

  uv_loop_t loop;
  RecordingObserver wanting;
};

TEST_F(SilentPumpTest, PushesOneFrameAheadOfTheClock) {
  pipeline.StartSilentCapture(&loop);
  TickUntil(100);
  // One frame ahead of the clock: at 100 ms, 100 / 10 + 1 = 11 frames.
  EXPECT_EQ(pipeline.SilentFramesPushed(), 11u);
  EXPECT_EQ(transport.recorded10.load(), 11);
  // Each silent frame is 441 samples at 44100 Hz, i.e. 10 ms, in 2 channels at 4 bytes per sample.
  EXPECT_EQ(transport.lastSamples, 441u);
  EXPECT_EQ(transport.lastChannels, 2u);
  EXPECT_EQ(transport.lastBytesPerSample, 4u);
  EXPECT_EQ(transport.lastRate, 44100u);
  EXPECT_TRUE(transport.lastAllZero);

  // A second start keeps the start time and the count.
  pipeline.StartSilentCapture(&loop);
  TickUntil(110);
  // The count keeps going from the first start: 110 / 10 + 1 = 12.
  EXPECT_EQ(pipeline.SilentFramesPushed(), 12u);
}

TEST_F(SilentPumpTest, CatchesUpOneFramePerTick) {
  pipeline.StartSilentCapture(&loop);
  TickUntil(20);
  EXPECT_EQ(pipeline.SilentFramesPushed(), 3u);
  // At 200 ms the pump owes 200 / 10 + 1 = 21 frames against 3 pushed, but each pump pushes only
  // one, so 18 pumps reach 21 and the next adds nothing.
  now = 200 * kMs;  // the loop stalled
  for (uint64_t expected = 4; expected <= 21; ++expected) {
    pipeline.PumpSilentCapture();
    EXPECT_EQ(pipeline.SilentFramesPushed(), expected);
  }
  pipeline.PumpSilentCapture();
  EXPECT_EQ(pipeline.SilentFramesPushed(), 21u);
}

TEST_F(SilentPumpTest, GateAppliesToSilence) {
  wanting.wants = false;
  pipeline.StartSilentCapture(&loop);
  TickUntil(50);
  // 50 / 10 + 1 = 6 frames are counted as pushed even though the gate drops all of them.
  EXPECT_EQ(pipeline.SilentFramesPushed(), 6u);
  EXPECT_EQ(transport.Recorded(), 0);
}

// Destroying the pipeline with the pump running stops it; the loop then
// frees the handle and has nothing left.
TEST(SilentPumpLifetimeTest, DestructorStopsARunningPump) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  {
    // The pump is left running; closing the loop below succeeds only if the destructor stopped and
    // closed its timer.
    AudioPipeline pipeline;
    pipeline.StartSilentCapture(&loop);
  }
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
}

// On a running worker loop the timer drives the pump by itself.
TEST(SilentPumpLifetimeTest, RunsOnAWorkerLoop) {
  RecordingTransport transport;
  // Null: Install without a device module still gives the pump a proxy to push into.
  rtc::scoped_refptr<webrtc::AudioDeviceModule> noDevice;
  RecordingObserver wanting;
  auto loop = std::make_unique<uv::ThreadedEventLoop>();
  auto pipeline = std::make_unique<AudioPipeline>();
  // Every pipeline call, its destruction included, runs on the loop's own thread, and the pipeline
  // is reset before the loop so its timer is gone first.
  ASSERT_TRUE(loop->PostSync([&] {
    pipeline->Install(noDevice, &transport);
    pipeline->AddObserver(&wanting, 0);
    pipeline->StartSilentCapture(loop->GetLoop());
  }));
  EXPECT_TRUE(WaitFor([&] { return transport.Recorded() >= 3; }));
  ASSERT_TRUE(loop->PostSync([&] { pipeline.reset(); }));
  loop.reset();
}

class CountingSender : public webrtc::AudioSender {
 public:
  void SendAudioData(std::unique_ptr<webrtc::AudioFrame>) override { frames.fetch_add(1); }
  std::atomic<int> frames{0};
};

// Through WebRTC's frame-processor hook the pipeline meters each captured
// frame once, however many streams send it, and the streams still get it.
TEST_F(AudioPipelineTest, HookSeesEachCapturedFrameOnceWithTwoSenders) {
  auto taskQueues = webrtc::CreateDefaultTaskQueueFactory();
  // The processor wraps the pipeline's hook and is handed to WebRTC's async audio processing, so
  // captured frames reach the pipeline through that processing step.
  CapturedFrameProcessor processor(pipeline.TakeCapturedFrameHook());
  auto asyncFactory =
      rtc::make_ref_counted<webrtc::AsyncAudioProcessing::Factory>(processor, *taskQueues);
  auto mixer = webrtc::AudioMixerImpl::Create();
  {
    webrtc::AudioTransportImpl webrtcTransport(mixer.get(), nullptr, asyncFactory.get());
    CountingSender first, second;
    // Two senders at the synthetic device's rate, mono.
    webrtcTransport.UpdateAudioSenders({&first, &second}, kSyntheticSampleRateHz, 1);
    pipeline.Install(adm, &webrtcTransport);
    RecordingObserver observer;
    pipeline.AddObserver(&observer, 0);

    ASSERT_EQ(device->PumpCapture(10), 10);
    // The senders are fed asynchronously, so the test polls; the observer must then have 10
    // frames, not 20.
    EXPECT_TRUE(WaitFor([&] { return first.frames.load() == 10 && second.frames.load() == 10; }));
    EXPECT_EQ(observer.frames.load(), 10);
    pipeline.RemoveObserver(&observer);
    // Recording stops and the processor drains before the transport and senders go out of scope.
    device->StopRecording();
    processor.Drain();
  }
  pipeline.Uninstall();
}

}  // namespace
}  // namespace corvane::media
