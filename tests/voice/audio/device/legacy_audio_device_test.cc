#include "voice/audio/device/legacy_audio_device_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_mixer.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "audio/audio_transport_impl.h"
#include "call/audio_sender.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "platform/media/audio_session.h"
#include "platform/media/voice_processing_unit.h"
#include "tests/support/audio_signals.h"
#include "tests/support/log_capture.h"

namespace corvane::media {
namespace {

using ::media::AudioSession;
using ::media::VoiceProcessingHardware;

constexpr size_t kBlock = 160;

// Keeps every recorded sample and its delay; plays a counting ramp.
class RampTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* audioSamples,
                                  size_t nSamples,
                                  size_t nBytesPerSample,
                                  size_t nChannels,
                                  uint32_t samplesPerSec,
                                  uint32_t totalDelayMS,
                                  int32_t,
                                  uint32_t,
                                  bool,
                                  uint32_t& newMicLevel) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(nSamples, kBlock);
    EXPECT_EQ(nBytesPerSample, 2u);
    EXPECT_EQ(nChannels, 1u);
    EXPECT_EQ(samplesPerSec, 16000u);
    auto* samples = static_cast<const int16_t*>(audioSamples);
    recorded_.insert(recorded_.end(), samples, samples + nSamples);
    delays_.push_back(totalDelayMS);
    newMicLevel = 0;
    return 0;
  }
  int32_t NeedMorePlayData(size_t nSamples,
                           size_t,
                           size_t nChannels,
                           uint32_t samplesPerSec,
                           void* audioSamples,
                           size_t& nSamplesOut,
                           int64_t* elapsedMs,
                           int64_t* ntpMs) override {
    EXPECT_EQ(samplesPerSec, 16000u);
    auto* out = static_cast<int16_t*>(audioSamples);
    for (size_t i = 0; i < nSamples * nChannels; ++i)
      out[i] = static_cast<int16_t>(next_++);
    nSamplesOut = nSamples;
    *elapsedMs = -1;
    *ntpMs = -1;
    ++pulls_;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  std::vector<int16_t> Recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  std::vector<uint32_t> Delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }
  int pulls() const { return pulls_; }

 private:
  std::mutex mutex_;
  std::vector<int16_t> recorded_;
  std::vector<uint32_t> delays_;
  uint16_t next_ = 0;
  int pulls_ = 0;
};

void ExpectRamp(const std::vector<int16_t>& samples, size_t count, uint16_t first = 0) {
  ASSERT_EQ(samples.size(), count);
  for (size_t i = 0; i < samples.size(); ++i)
    ASSERT_EQ(samples[i], static_cast<int16_t>(static_cast<uint16_t>(first + i))) << "sample " << i;
}

class LegacyAudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hardware_.Reset();
    hardware_.SetClockDriven(false);
    session_.Reset();
    factory_ = webrtc::CreateDefaultTaskQueueFactory();
    adm_ = CreateLegacyAudioDevice(factory_.get(), {.captureThread = false});
    ASSERT_EQ(adm_->RegisterAudioCallback(&transport_), 0);
  }
  void TearDown() override {
    adm_ = nullptr;
    hardware_.Reset();
    session_.Reset();
  }

  void Prepare(bool recording, bool playout) {
    ASSERT_EQ(adm_->Init(), 0);
    if (recording) {
      ASSERT_EQ(adm_->SetRecordingDevice(0), 0);
      ASSERT_EQ(adm_->InitRecording(), 0);
    }
    if (playout) {
      ASSERT_EQ(adm_->SetPlayoutDevice(0), 0);
      ASSERT_EQ(adm_->InitPlayout(), 0);
    }
  }
  void Start(bool recording, bool playout) {
    Prepare(recording, playout);
    if (recording) {
      ASSERT_EQ(adm_->StartRecording(), 0);
    }
    if (playout) {
      ASSERT_EQ(adm_->StartPlayout(), 0);
    }
  }
  // One I/O cycle of the unit, then one pass of the capture worker.
  void Cycle(int cycles = 1) {
    for (int i = 0; i < cycles; ++i) {
      ASSERT_EQ(hardware_.RunCycles(1), 1);
      adm_->device().DeliverCapturedBlocks();
    }
  }

  VoiceProcessingHardware& hardware_ = VoiceProcessingHardware::Shared();
  AudioSession& session_ = AudioSession::Shared();
  std::unique_ptr<webrtc::TaskQueueFactory> factory_;
  RampTransport transport_;
  rtc::scoped_refptr<LegacyAudioDeviceModule> adm_;
};

class LegacyAudioDeviceBufferSizeTest
    : public LegacyAudioDeviceTest,
      public ::testing::WithParamInterface<uint32_t> {};

// A counting ramp goes through the ring and the playout remainder whatever
// the unit's buffer size: nothing lost, nothing repeated, whole 10 ms blocks
// to and from WebRTC.
TEST_P(LegacyAudioDeviceBufferSizeTest, CarriesACountingRampBothWays) {
  const uint32_t frames = GetParam();
  ASSERT_TRUE(hardware_.SetFramesPerCycle(frames));
  hardware_.SetInputSource(::media::MakeCountingRamp());
  Start(true, true);
  const int cycles = 40;
  Cycle(cycles);
  const size_t total = cycles * frames;
  ExpectRamp(transport_.Recorded(), total / kBlock * kBlock);
  ExpectRamp(hardware_.RenderedSamples(), total);
  // WebRTC is asked only for what the buffers needed, in whole blocks.
  EXPECT_EQ(static_cast<size_t>(transport_.pulls()), (total + kBlock - 1) / kBlock);
}

INSTANTIATE_TEST_SUITE_P(RenderSizes,
                         LegacyAudioDeviceBufferSizeTest,
                         ::testing::Values(64u, 160u, 256u, 441u, 1024u));

// With 20 blocks waiting, the rest of a callback is dropped; the blocks
// already filled go out in order and recording carries on after them.
TEST_F(LegacyAudioDeviceTest, FullRingDropsOnlyTheOverflow) {
  hardware_.SetInputSource(::media::MakeCountingRamp());
  Start(true, false);
  ASSERT_EQ(hardware_.RunCycles(25), 25);  // worker asleep: 5 blocks too many
  adm_->device().DeliverCapturedBlocks();
  ExpectRamp(transport_.Recorded(), 20 * kBlock);
  Cycle();
  std::vector<int16_t> recorded = transport_.Recorded();
  ASSERT_EQ(recorded.size(), 21 * kBlock);
  EXPECT_EQ(recorded[20 * kBlock], static_cast<int16_t>(25 * kBlock));
}

// An input callback larger than the preallocated scratch buffer is dropped;
// playout of the same size still works.
TEST_F(LegacyAudioDeviceTest, OversizedInputCallbackIsDropped) {
  ASSERT_TRUE(hardware_.SetFramesPerCycle(AudioDeviceIOSLegacy::kMaxCaptureFrames + 1));
  hardware_.SetInputSource(::media::MakeCountingRamp());
  Start(true, true);
  Cycle(2);
  EXPECT_TRUE(transport_.Recorded().empty());
  ExpectRamp(hardware_.RenderedSamples(), 2 * (AudioDeviceIOSLegacy::kMaxCaptureFrames + 1));
}

// A rate without a usable 10 ms block (none at all, or more than a block
// holds) gives silence and drops the recording instead of spinning or
// writing past the blocks.
TEST_F(LegacyAudioDeviceTest, UnusableBlockSizeNeverSpins) {
  for (uint32_t rate : {0u, 48000u}) {
    SCOPED_TRACE(rate);
    adm_ = nullptr;
    adm_ = CreateLegacyAudioDevice(factory_.get(),
                                   {.captureThread = false, .sampleRateHz = rate});
    ASSERT_EQ(adm_->RegisterAudioCallback(&transport_), 0);
    hardware_.SetInputSource(::media::MakeCountingRamp());
    hardware_.ClearRendered();
    Start(true, true);
    Cycle(3);
    EXPECT_TRUE(transport_.Recorded().empty());
    EXPECT_EQ(transport_.pulls(), 0);
    EXPECT_EQ(hardware_.RenderedSamples(), std::vector<int16_t>(3 * kBlock, 0));
  }
}

TEST_F(LegacyAudioDeviceTest, DelaysFollowLatenciesAndTheRing) {
  // Playout: 0.01 + 0.0005 + 0.02 + 0 seconds, truncated.
  session_.SetLatencies(0.01, 0.01, 0.02);
  Start(false, true);
  uint16_t delay = 99;
  ASSERT_EQ(adm_->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 0);
  Cycle();
  ASSERT_EQ(adm_->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 30);
  // Measured again only once in 100 pulls.
  hardware_.SetUnitLatency(0.005);
  Cycle(99);
  ASSERT_EQ(adm_->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 30);
  Cycle();
  ASSERT_EQ(adm_->PlayoutDelay(&delay), 0);
  EXPECT_EQ(delay, 35);
  ASSERT_EQ(adm_->StopPlayout(), 0);

  // Recording: 20 ms measured, plus what waits behind each block; WebRTC
  // gets the sum with the last playout delay (35).
  hardware_.SetUnitLatency(0);
  session_.SetLatencies(0.01, 0.01, 0.01);
  ASSERT_TRUE(hardware_.SetFramesPerCycle(480));
  Start(true, false);
  Cycle();
  EXPECT_EQ(transport_.Delays(), (std::vector<uint32_t>{35 + 40, 35 + 30, 35 + 20}));
}

TEST_F(LegacyAudioDeviceTest, DirectionsShareOneUnitAndSession) {
  session_.SetMode(::media::AudioSessionMode::kVoiceChat);
  Start(true, true);
  EXPECT_EQ(hardware_.Count().created, 1);
  EXPECT_EQ(hardware_.RunningUnits(), 1);
  EXPECT_EQ(session_.PreferredSampleRate(), 16000);
  EXPECT_EQ(session_.Category(), ::media::AudioSessionCategory::kPlayAndRecord);
  EXPECT_EQ(session_.CallCounts().mode, 1);  // already in place: not set again
  EXPECT_TRUE(session_.IsActive());

  ASSERT_EQ(adm_->StopRecording(), 0);
  EXPECT_FALSE(adm_->Recording());
  EXPECT_TRUE(adm_->Playing());
  EXPECT_EQ(hardware_.RunningUnits(), 1);
  ASSERT_EQ(adm_->StopPlayout(), 0);
  EXPECT_EQ(hardware_.LiveUnits(), 0);
  EXPECT_TRUE(session_.IsActive());  // the session stays active

  // Selection is refused for other indexes and once initialised.
  EXPECT_EQ(adm_->SetRecordingDevice(1), -1);
  ASSERT_EQ(adm_->SetRecordingDevice(0), 0);
  ASSERT_EQ(adm_->InitRecording(), 0);
  EXPECT_EQ(adm_->SetRecordingDevice(0), -1);
  EXPECT_EQ(adm_->StartPlayout(), -1);  // playout not initialised
}

TEST_F(LegacyAudioDeviceTest, StartFailsWithoutAUnit) {
  hardware_.SetFaults({.create = true});
  Prepare(true, true);  // set-up failures show only at the start
  EXPECT_EQ(adm_->StartRecording(), -1);
  EXPECT_EQ(adm_->StartPlayout(), -1);
  EXPECT_FALSE(adm_->Recording());
  EXPECT_FALSE(adm_->Playing());
  hardware_.SetFaults({.start = true});
  ASSERT_EQ(adm_->Terminate(), 0);
  Prepare(false, true);
  EXPECT_EQ(adm_->StartPlayout(), -1);
}

// Terminate leaves no flag claiming audio that no longer runs, and a later
// start really starts the unit again.
TEST_F(LegacyAudioDeviceTest, TerminateStopsBothDirections) {
  Start(true, true);
  ASSERT_EQ(adm_->Terminate(), 0);
  EXPECT_FALSE(adm_->device().Playing());
  EXPECT_FALSE(adm_->device().Recording());
  EXPECT_FALSE(adm_->device().PlayoutIsInitialized());
  EXPECT_FALSE(adm_->device().RecordingIsInitialized());
  EXPECT_EQ(hardware_.LiveUnits(), 0);

  hardware_.SetInputSource(::media::MakeCountingRamp());
  Start(true, true);
  EXPECT_EQ(hardware_.RunningUnits(), 1);
  Cycle();
  ExpectRamp(transport_.Recorded(), kBlock);
  ExpectRamp(hardware_.RenderedSamples(), kBlock);
}

// Asking about a direction in use answers without stopping it; asking about
// an idle one probes the unit and leaves nothing behind.
TEST_F(LegacyAudioDeviceTest, AvailabilityQueriesLeaveLiveAudioAlone) {
  Start(true, true);
  bool available = false;
  ASSERT_EQ(adm_->PlayoutIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  available = false;
  ASSERT_EQ(adm_->RecordingIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  EXPECT_TRUE(adm_->Playing());
  EXPECT_TRUE(adm_->Recording());
  EXPECT_EQ(hardware_.RunningUnits(), 1);
  EXPECT_EQ(hardware_.Count().stops, 0);
  ASSERT_EQ(adm_->Terminate(), 0);

  Prepare(false, false);
  ASSERT_EQ(adm_->SetPlayoutDevice(0), 0);
  ASSERT_EQ(adm_->PlayoutIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  EXPECT_FALSE(adm_->PlayoutIsInitialized());
  EXPECT_EQ(hardware_.LiveUnits(), 0);
  ASSERT_EQ(adm_->RecordingIsAvailable(&available), 0);
  EXPECT_FALSE(available);  // no recording device chosen
}

TEST_F(LegacyAudioDeviceTest, InterruptionEndRestartsTheUnit) {
  Start(true, true);
  int activations = session_.CallCounts().activation;
  session_.PostInterruption(::media::kAudioSessionInterruptionBegan);
  EXPECT_EQ(hardware_.Count().stops, 0);
  session_.PostInterruption(::media::kAudioSessionInterruptionEnded);
  EXPECT_EQ(hardware_.Count().stops, 1);
  EXPECT_EQ(hardware_.Count().starts, 2);
  EXPECT_EQ(session_.CallCounts().activation, activations + 1);
  EXPECT_EQ(hardware_.RunningUnits(), 1);
}

// A notice already on its way when the unit goes (or the device dies) finds
// nothing to act on.
TEST_F(LegacyAudioDeviceTest, LateInterruptionHandlerDoesNothing) {
  Start(true, true);
  std::vector<AudioSession::InterruptionHandler> late = session_.InterruptionHandlers();
  ASSERT_EQ(late.size(), 1u);
  ASSERT_EQ(adm_->StopRecording(), 0);
  ASSERT_EQ(adm_->StopPlayout(), 0);
  EXPECT_TRUE(session_.InterruptionHandlers().empty());
  late[0](::media::kAudioSessionInterruptionEnded);
  adm_ = nullptr;
  late[0](::media::kAudioSessionInterruptionEnded);
  EXPECT_EQ(hardware_.Count().starts, 1);
  EXPECT_EQ(hardware_.LiveUnits(), 0);
}

TEST_F(LegacyAudioDeviceTest, NamesTheDeviceAfterTheRoute) {
  ASSERT_EQ(adm_->Init(), 0);
  char name[webrtc::kAdmMaxDeviceNameSize];
  char guid[webrtc::kAdmMaxGuidSize];
  session_.SetRouteOutputs({{"Headphones", "wired-1"}, {"Speaker", "spk"}});
  ASSERT_EQ(adm_->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(name, "Headphones");
  EXPECT_STREQ(guid, "wired-1");
  ASSERT_EQ(adm_->RecordingDeviceName(0, name, nullptr), 0);
  EXPECT_STREQ(name, "Headphones");
  EXPECT_EQ(adm_->PlayoutDeviceName(1, name, guid), -1);

  // Cut before a character that would not fit whole.
  std::string longName = std::string(126, 'a') + "\xC3\xA9" + "b";
  session_.SetRouteOutputs({{longName, "x"}});
  ASSERT_EQ(adm_->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_EQ(std::string(name), std::string(126, 'a'));

  session_.SetRouteOutputs({});
  name[0] = 'Z';
  EXPECT_EQ(adm_->PlayoutDeviceName(0, name, guid), -1);
  EXPECT_EQ(name[0], 'Z');

  webrtc::AudioDeviceModule::AudioLayer layer;
  ASSERT_EQ(adm_->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kPlatformDefaultAudio);
}

// Records and plays through `transport`, as the engine's holders would.
void StartBothWays(webrtc::AudioDeviceModule& adm, webrtc::AudioTransport& transport) {
  ASSERT_EQ(adm.RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm.Init(), 0);
  ASSERT_EQ(adm.SetRecordingDevice(0), 0);
  ASSERT_EQ(adm.SetPlayoutDevice(0), 0);
  ASSERT_EQ(adm.InitRecording(), 0);
  ASSERT_EQ(adm.InitPlayout(), 0);
  ASSERT_EQ(adm.StartRecording(), 0);
  ASSERT_EQ(adm.StartPlayout(), 0);
}

// Re-selecting one device during a call restarts its direction while the
// other keeps the unit running, on real threads (the unit's clock and
// "CaptureWorkerThread"): the audio threads reset their own state, so the
// restarts race nothing, and both directions carry on in whole blocks.
TEST(LegacyAudioDeviceRestartTest, OneDirectionRestartsWhileTheOtherRuns) {
  VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
  hardware.Reset();
  AudioSession::Shared().Reset();
  hardware.SetInputSource(::media::MakeCountingRamp());
  auto factory = webrtc::CreateDefaultTaskQueueFactory();
  RampTransport transport;
  rtc::scoped_refptr<LegacyAudioDeviceModule> adm = CreateLegacyAudioDevice(factory.get());
  ASSERT_NO_FATAL_FAILURE(StartBothWays(*adm, transport));

  // Waits (bounded) until both directions have moved on by a few blocks.
  auto bothFlow = [&] {
    const size_t rendered = hardware.RenderedSamples().size();
    const size_t recorded = transport.Recorded().size();
    for (int i = 0; i < 2000; ++i) {
      if (hardware.RenderedSamples().size() >= rendered + 3 * kBlock &&
          transport.Recorded().size() >= recorded + 2 * kBlock) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(bothFlow());
    if (round % 2 == 0) {
      ASSERT_EQ(adm->StopPlayout(), 0);
      ASSERT_EQ(adm->InitPlayout(), 0);
      ASSERT_EQ(adm->StartPlayout(), 0);
    } else {
      ASSERT_EQ(adm->StopRecording(), 0);
      ASSERT_EQ(adm->InitRecording(), 0);
      ASSERT_EQ(adm->StartRecording(), 0);
    }
    EXPECT_TRUE(adm->Playing());
    EXPECT_TRUE(adm->Recording());
    EXPECT_EQ(hardware.Count().created, 1);  // the unit kept running
  }
  EXPECT_TRUE(bothFlow());
  ASSERT_EQ(adm->Terminate(), 0);
  EXPECT_EQ(transport.Recorded().size() % kBlock, 0u);
  hardware.Reset();
}

// After a restart the render side starts afresh: what the last run pulled
// but could not play is not played now.
TEST_F(LegacyAudioDeviceTest, RestartedPlayoutDropsTheOldRemainder) {
  ASSERT_TRUE(hardware_.SetFramesPerCycle(256));
  Start(true, true);
  Cycle();  // pulls 2 blocks, keeps 64 samples
  ASSERT_EQ(adm_->StopPlayout(), 0);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  hardware_.ClearRendered();
  Cycle();
  // The next pull starts at 320 (two blocks of 160 were pulled before).
  ExpectRamp(hardware_.RenderedSamples(), 256, 2 * kBlock);
}

// A mixer source playing a steady tone at whatever rate is asked.
class LegacyToneSource : public webrtc::AudioMixer::Source {
 public:
  AudioFrameInfo GetAudioFrameWithInfo(int sampleRateHz, webrtc::AudioFrame* frame) override {
    size_t samples = sampleRateHz / 100;
    std::vector<int16_t> block =
        corvane::testing::SineFrame(1000, 8000, sampleRateHz, samples, 1, position_);
    position_ += samples;
    frame->UpdateFrame(0, block.data(), samples, sampleRateHz,
                       webrtc::AudioFrame::kNormalSpeech, webrtc::AudioFrame::kVadActive);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 1; }
  int PreferredSampleRate() const override { return 16000; }

 private:
  size_t position_ = 0;
};

class LegacyCountingSender : public webrtc::AudioSender {
 public:
  void SendAudioData(std::unique_ptr<webrtc::AudioFrame> frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    wake_.notify_all();
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(10),
                          [&] { return frames_.size() >= count; });
  }
  std::vector<double> Levels() {
    std::lock_guard lock(mutex_);
    std::vector<double> levels;
    for (const auto& frame : frames_) {
      double sum = 0;
      for (size_t i = 0; i < frame->samples_per_channel(); ++i)
        sum += double(frame->data()[i]) * frame->data()[i];
      levels.push_back(std::sqrt(sum / frame->samples_per_channel()));
    }
    return levels;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<webrtc::AudioFrame>> frames_;
};

double Rms(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i)
    sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / count);
}

// The whole road on real threads: the unit's clock, "CaptureWorkerThread"
// and WebRTC's audio transport with its mixer.
TEST(LegacyAudioDeviceEndToEndTest, CarriesToneThroughWebRtcTransport) {
  VoiceProcessingHardware& hardware = VoiceProcessingHardware::Shared();
  hardware.Reset();
  AudioSession::Shared().Reset();
  hardware.SetFramesPerCycle(256);
  hardware.SetInputSource(::media::MakeTone(440, 16000, 8000));

  corvane::testing::LogCapture logs;
  auto factory = webrtc::CreateDefaultTaskQueueFactory();
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm = CreateLegacyAudioDevice(factory.get());
  EXPECT_TRUE(logs.Contains("iPhone legacy Audio APIs will be utilized"));

  auto mixer = webrtc::AudioMixerImpl::Create();
  LegacyToneSource playing;
  ASSERT_TRUE(mixer->AddSource(&playing));
  webrtc::AudioTransportImpl transport(mixer.get(), nullptr, nullptr);
  LegacyCountingSender sender;
  transport.UpdateAudioSenders({&sender}, 16000, 1);

  ASSERT_NO_FATAL_FAILURE(StartBothWays(*adm, transport));
  ASSERT_TRUE(sender.WaitFor(30));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hardware.RenderedSamples().size() < 30 * kBlock &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(adm->Terminate(), 0);
  mixer->RemoveSource(&playing);

  const double toneRms = 8000 / std::sqrt(2.0);
  std::vector<double> levels = sender.Levels();
  for (size_t i = 0; i < levels.size(); ++i)
    EXPECT_NEAR(levels[i], toneRms, toneRms * 0.05) << "frame " << i;
  std::vector<int16_t> rendered = hardware.RenderedSamples();
  ASSERT_GE(rendered.size(), 30 * kBlock);
  // Past the mixer's ramp-in, the speaker gets the playing tone.
  size_t from = 10 * kBlock;
  EXPECT_NEAR(Rms(rendered.data() + from, rendered.size() - from), toneRms, toneRms * 0.05);
  hardware.Reset();
}

}  // namespace
}  // namespace corvane::media
