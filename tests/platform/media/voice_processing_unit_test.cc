/*
 * Tests a voice-processing unit that runs on a shared simulated hardware singleton, and also the
 * shared audio session. Each test starts from reset hardware and session state, so faults,
 * counters and formats never carry over from another test. Cycles run either when the test calls
 * RunCycles or on the hardware's own clock thread, and the tests check the counts the hardware
 * records. A unit must have EnableIO and SetClientFormat called before Initialize, and Initialize
 * before Start; after Initialize the formats are fixed and after Dispose nothing can be
 * initialised.
 */
#include "platform/media/voice_processing_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/audio_session.h"

namespace media {
namespace {

// 16 kHz, one channel, 16 bits: the format every loop unit uses; the two-channel and 32-bit
// formats in InjectedFaultsAndRefusedCalls are refused.
constexpr StreamFormat kMono16k{16000, 1, 16, true, true};

class VoiceProcessingUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware_.Reset();
    // Clock off by default, so cycles run only inside RunCycles and sample counts are exact; tests
    // that want the clock thread turn it on themselves.
    hardware_.SetClockDriven(false);
    AudioSession::Shared().Reset();
  }
  void TearDown() override { hardware_.Reset(); }

  // A unit that copies its microphone into `captured` and renders 1000 + i.
  std::shared_ptr<VoiceProcessingUnit> MakeLoopUnit() {
    auto unit = VoiceProcessingUnit::Create();
    EXPECT_TRUE(unit);
    // The callback captures a raw pointer, not the shared_ptr, so the unit's own callback holds no
    // reference that would keep the unit alive.
    VoiceProcessingUnit* raw = unit.get();
    EXPECT_TRUE(unit->EnableIO(AudioBus::kMicrophone, true));
    EXPECT_TRUE(unit->EnableIO(AudioBus::kSpeaker, true));
    EXPECT_TRUE(unit->SetClientFormat(AudioBus::kSpeaker, kMono16k));
    EXPECT_TRUE(unit->SetClientFormat(AudioBus::kMicrophone, kMono16k));
    unit->SetInputCallback([this, raw](AudioBus bus, uint32_t frames) {
      std::vector<int16_t> samples(frames);
      // Render runs before the && so it still runs after an earlier failure; one failed cycle
      // leaves renderOk false for good.
      renderOk = raw->Render(bus, frames,
                             {samples.data(), frames * 2, 1}) && renderOk;
      captured.insert(captured.end(), samples.begin(), samples.end());
    });
    unit->SetRenderCallback([this](uint32_t frames, AudioBufferView buffer) {
      EXPECT_EQ(buffer.byteSize, frames * 2);
      auto* out = static_cast<int16_t*>(buffer.data);
      for (uint32_t i = 0; i < frames; ++i)
        out[i] = static_cast<int16_t>(rendered++ % 30000);
    });
    EXPECT_TRUE(unit->Initialize());
    return unit;
  }

  VoiceProcessingHardware& hardware_ = VoiceProcessingHardware::Shared();
  std::vector<int16_t> captured;
  bool renderOk = true;
  int rendered = 0;
};

// Every cycle hands the microphone's next samples to the input callback and
// records what the render callback wrote, for any cycle length.
TEST_F(VoiceProcessingUnitTest, CyclesCarryInputAndRecordOutput) {
  // 441 is not a power of two, so any framing that assumes one would show in the checks below.
  for (uint32_t frames : {64u, 160u, 441u, 1024u}) {
    SCOPED_TRACE(frames);
    hardware_.Reset();
    hardware_.SetClockDriven(false);
    captured.clear();
    rendered = 0;
    ASSERT_TRUE(hardware_.SetFramesPerCycle(frames));
    hardware_.SetInputSource(MakeCountingRamp());
    auto unit = MakeLoopUnit();
    // RunCycles returns the number of cycles that actually ran, and an unstarted unit gets none.
    EXPECT_EQ(hardware_.RunCycles(1), 0);  // not started
    ASSERT_TRUE(unit->Start());
    EXPECT_EQ(hardware_.RunCycles(5), 5);
    EXPECT_TRUE(renderOk);
    // Five cycles of `frames` each: for 441 that is 2205 samples, numbered 0..2204 across cycle
    // borders.
    ASSERT_EQ(captured.size(), 5 * frames);
    for (size_t i = 0; i < captured.size(); ++i)
      ASSERT_EQ(captured[i], static_cast<int16_t>(i)) << i;
    std::vector<int16_t> out = hardware_.RenderedSamples();
    ASSERT_EQ(out.size(), 5 * frames);
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], static_cast<int16_t>(i % 30000)) << i;
    ASSERT_TRUE(unit->Stop());
    EXPECT_EQ(hardware_.RunCycles(1), 0);
  }
  // Zero frames and anything past kMaxFramesPerCycle are refused.
  EXPECT_FALSE(hardware_.SetFramesPerCycle(0));
  EXPECT_FALSE(hardware_.SetFramesPerCycle(VoiceProcessingHardware::kMaxFramesPerCycle + 1));
}

TEST_F(VoiceProcessingUnitTest, InjectedFaultsAndRefusedCalls) {
  hardware_.SetFaults({.create = true});
  EXPECT_EQ(VoiceProcessingUnit::Create(), nullptr);
  // Create and Initialize are not faulted here, so MakeLoopUnit still succeeds; only Start and
  // Latency fail.
  hardware_.SetFaults({.start = true, .render = true, .latency = true});
  auto unit = MakeLoopUnit();
  EXPECT_FALSE(unit->Start());
  EXPECT_FALSE(unit->Latency().has_value());
  // SetFaults replaces the whole set: Start now succeeds, but Render inside the input callback
  // fails, so renderOk turns false after one cycle.
  hardware_.SetFaults({.render = true});
  ASSERT_TRUE(unit->Start());
  EXPECT_EQ(hardware_.RunCycles(1), 1);
  EXPECT_FALSE(renderOk);

  int16_t sample = 0;
  // Outside the input callback there is nothing to render.
  EXPECT_FALSE(unit->Render(AudioBus::kMicrophone, 1, {&sample, 2, 1}));
  // Formats are fixed once initialised, and only 16-bit mono is carried.
  EXPECT_FALSE(unit->SetClientFormat(AudioBus::kSpeaker, kMono16k));
  auto fresh = VoiceProcessingUnit::Create();
  EXPECT_FALSE(fresh->SetClientFormat(AudioBus::kSpeaker, {16000, 2, 16, true, true}));
  EXPECT_FALSE(fresh->SetClientFormat(AudioBus::kSpeaker, {16000, 1, 32, false, true}));
  EXPECT_FALSE(fresh->Start());  // not initialised
  // Only `fresh` is disposed here; the loop unit is still alive, so the count is exactly 1.
  fresh->Dispose();
  EXPECT_FALSE(fresh->Initialize());
  EXPECT_EQ(hardware_.Count().disposed, 1);
}

// The clock thread runs cycles on its own; once Stop returns none runs.
TEST_F(VoiceProcessingUnitTest, ClockThreadDrivesCallbacksUntilStopped) {
  hardware_.SetClockDriven(true);
  hardware_.SetFramesPerCycle(64);
  auto unit = MakeLoopUnit();
  ASSERT_TRUE(unit->Start());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // 640 samples are ten 64-frame cycles; the 10 s deadline bounds the wait on a slow machine.
  while (hardware_.RenderedSamples().size() < 640 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(hardware_.RenderedSamples().size(), 640u);
  ASSERT_TRUE(unit->Stop());
  size_t after = hardware_.RenderedSamples().size();
  // 20 ms is enough time for several more clock cycles, had Stop not ended them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hardware_.RenderedSamples().size(), after);
  EXPECT_EQ(hardware_.Count().starts, 1);
  EXPECT_EQ(hardware_.Count().stops, 1);
  unit.reset();
  EXPECT_EQ(hardware_.LiveUnits(), 0);
}

// Waits (bounded) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
  // At most about 10 s (2000 × 5 ms); done() is checked once more after the loop, so a late
  // success still counts.
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// A callback may stop or dispose its own unit, on the clock thread or in
// RunCycles: the call returns at once and no callback follows.
TEST_F(VoiceProcessingUnitTest, StoppedFromItsOwnCallback) {
  for (bool clockDriven : {false, true}) {
    for (bool dispose : {false, true}) {
      SCOPED_TRACE(std::string(clockDriven ? "clock" : "RunCycles") +
                   (dispose ? ", dispose" : ", stop"));
      hardware_.SetClockDriven(clockDriven);
      auto unit = VoiceProcessingUnit::Create();
      ASSERT_TRUE(unit->EnableIO(AudioBus::kSpeaker, true));
      std::atomic<int> calls{0};
      std::atomic<bool> returned{false};
      VoiceProcessingUnit* raw = unit.get();
      unit->SetRenderCallback([&, raw](uint32_t, AudioBufferView) {
        // fetch_add returns the old count, so only the third call (old value 2) stops or disposes;
        // with RunCycles(10) that makes exactly 3 cycles.
        if (calls.fetch_add(1) != 2)
          return;
        if (dispose)
          raw->Dispose();
        else
          raw->Stop();
        // Set only once Stop or Dispose has returned, so a call that waited for its own callback
        // would leave WaitUntil to time out.
        returned = true;
      });
      ASSERT_TRUE(unit->Initialize());
      ASSERT_TRUE(unit->Start());
      if (!clockDriven) {
        EXPECT_EQ(hardware_.RunCycles(10), 3);
      }
      ASSERT_TRUE(WaitUntil([&] { return returned.load(); }));
      EXPECT_FALSE(unit->IsRunning());
      EXPECT_EQ(hardware_.RunCycles(1), 0);
      // Gives a clock thread time to show any callback that slipped in after the stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_EQ(calls.load(), 3);
      unit.reset();
      EXPECT_EQ(hardware_.LiveUnits(), 0);
    }
  }
}

// The last reference released inside a callback: the unit goes once the
// cycle ends, on its clock thread, and nothing waits for itself.
TEST_F(VoiceProcessingUnitTest, LastReferenceReleasedInsideACallback) {
  hardware_.SetClockDriven(true);
  std::shared_ptr<VoiceProcessingUnit> unit = VoiceProcessingUnit::Create();
  ASSERT_TRUE(unit->EnableIO(AudioBus::kSpeaker, true));
  std::mutex mutex;
  std::shared_ptr<VoiceProcessingUnit> held = unit;
  std::atomic<bool> released{false};
  // The `if (held)` check means only the first cycle drops the reference.
  unit->SetRenderCallback([&](uint32_t, AudioBufferView) {
    std::lock_guard lock(mutex);
    if (held) {
      held.reset();
      released = true;
    }
  });
  ASSERT_TRUE(unit->Initialize());
  ASSERT_TRUE(unit->Start());
  // From here `held` is the last owner, so the unit is destroyed on the clock thread when the
  // callback releases it.
  unit.reset();
  ASSERT_TRUE(WaitUntil([&] { return released.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return hardware_.Count().disposed == 1; }));
  EXPECT_EQ(hardware_.LiveUnits(), 0);
  // Destroying a running unit stops it once, as the stop count shows.
  EXPECT_EQ(hardware_.Count().stops, 1);
}

TEST(AudioSessionTest, SettersFaultsAndInterruptions) {
  AudioSession& session = AudioSession::Shared();
  session.Reset();
  EXPECT_EQ(session.SampleRate(), 48000);
  EXPECT_TRUE(session.SetPreferredSampleRate(16000));
  EXPECT_EQ(session.SampleRate(), 16000);
  EXPECT_TRUE(session.SetMode(AudioSessionMode::kVoiceChat));
  EXPECT_TRUE(session.SetCategory(AudioSessionCategory::kPlayAndRecord));
  EXPECT_TRUE(session.SetActive(true));
  // With these faults the setters fail and leave mode and activation unchanged.
  session.SetFaults({.mode = true, .activation = true});
  EXPECT_FALSE(session.SetMode(AudioSessionMode::kVideoChat));
  EXPECT_FALSE(session.SetActive(false));
  EXPECT_EQ(session.Mode(), AudioSessionMode::kVoiceChat);
  EXPECT_TRUE(session.IsActive());
  // Failed calls are counted too: one success plus one refused call gives 2.
  EXPECT_EQ(session.CallCounts().mode, 2);
  EXPECT_EQ(session.CallCounts().activation, 2);

  session.SetLatencies(0.01, 0.02, 0.005);
  EXPECT_EQ(session.OutputLatency(), 0.01);
  EXPECT_EQ(session.InputLatency(), 0.02);
  EXPECT_EQ(session.IOBufferDuration(), 0.005);
  ASSERT_EQ(session.CurrentRouteOutputs().size(), 1u);
  session.SetRouteOutputs({});
  EXPECT_TRUE(session.CurrentRouteOutputs().empty());

  std::vector<uint64_t> seenA, seenB;
  auto a = session.AddInterruptionObserver([&](uint64_t type) { seenA.push_back(type); });
  session.AddInterruptionObserver([&](uint64_t type) { seenB.push_back(type); });
  // Began arrives as 1 and ended as 0, as seenA and seenB show; after removal only b hears the
  // second post.
  session.PostInterruption(kAudioSessionInterruptionBegan);
  session.RemoveInterruptionObserver(a);
  session.PostInterruption(kAudioSessionInterruptionEnded);
  EXPECT_EQ(seenA, (std::vector<uint64_t>{1}));
  EXPECT_EQ(seenB, (std::vector<uint64_t>{1, 0}));
  session.Reset();
  // Reset drops every interruption observer as well as the settings.
  EXPECT_TRUE(session.InterruptionHandlers().empty());
}

}  // namespace
}  // namespace media
