/*
 * Tests a synthetic audio device and the tone-burst generator behind it. The generator is checked
 * block by block for on/off timing, RMS level and zero crossings. The hand-pumped device
 * (clockDriven false) is driven through WebRTC's AudioTransportImpl with a mixer source and a
 * recording sender, then checked for its single input/output device and its required order of
 * Init, InitRecording/InitPlayout and Start. A clock-driven device is then started and terminated,
 * while a counting transport records block counts, format and the names of the threads that
 * deliver them.
 */
#include "voice/audio/device/synthetic_audio_device.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/audio/audio_mixer.h"
#include "audio/audio_transport_impl.h"
#include "call/audio_sender.h"
#include "common_audio/wav_file.h"
#include "modules/audio_mixer/audio_mixer_impl.h"

namespace corvane::media {
namespace {

// A sine at -20 dBFS has peak amplitude 10^(-20/20) = 0.1, so its RMS is 0.1/√2 ≈ 0.0707 on a
// full-scale-1 range.
constexpr double kMinus20DbfsRms = 0.1 / std::sqrt(2.0);

int ZeroCrossings(const int16_t* samples, size_t count) {
  int crossings = 0;
  for (size_t i = 1; i < count; ++i) {
    // Counts a crossing whenever neighbours differ in sign; zero counts with the non-negative
    // side, so a run of silence adds none.
    if ((samples[i - 1] < 0) != (samples[i] < 0))
      ++crossings;
  }
  return crossings;
}

TEST(ToneBurstGeneratorTest, FollowsThePattern) {
  // As the cases read, on and off times in ms divided by 10 ms per block give the per-period
  // counts: 100 on / 50 off gives 10 of every 15 blocks. A zero off time means one on block out of
  // every one, and a zero on time means silence throughout with expected RMS 0.
  struct Case {
    ToneBurstPattern pattern;
    int blocks;
    int onBlocksPerPeriod;
    int periodBlocks;
    double rms;
  } cases[] = {
      {{1000, -20, 500, 500}, 200, 50, 100, kMinus20DbfsRms},
      {{500, -6, 100, 50}, 60, 10, 15, std::pow(10, -6 / 20.0) / std::sqrt(2)},
      {{1000, -20, 1000, 0}, 30, 1, 1, kMinus20DbfsRms},
      {{1000, -20, 0, 100}, 20, 0, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.frequencyHz);
    ToneBurstGenerator generator(c.pattern);
    std::vector<int16_t> block(kSyntheticSamplesPerBlock);
    for (int i = 0; i < c.blocks; ++i) {
      generator.NextBlock(block.data());
      // Block i is on while its position within the period is below the on count, so the generator
      // must begin at the start of an on phase.
      bool on = i % c.periodBlocks < c.onBlocksPerPeriod;
      double rms = BlockRms(block.data(), block.size());
      if (!on) {
        EXPECT_EQ(rms, 0) << "block " << i;
        continue;
      }
      // The RMS must be within 1% of the expected level.
      EXPECT_NEAR(rms, c.rms, c.rms * 0.01) << "block " << i;
      // Whole cycles in every 10 ms block: two crossings per cycle.
      int expected = static_cast<int>(c.pattern.frequencyHz / 100 * 2);
      // For example, 1000 Hz gives 10 cycles per block and so 20 crossings; the tolerance of 1
      // allows for a crossing that falls on the block edge.
      EXPECT_NEAR(ZeroCrossings(block.data(), block.size()), expected, 1)
          << "block " << i;
    }
  }
}

// A mixer source standing in for a playing receive stream: a steady tone.
class ToneSource : public webrtc::AudioMixer::Source {
 public:
  explicit ToneSource(const ToneBurstPattern& pattern) : generator_(pattern) {}
  // Every mixer pull yields one fresh generator block stamped at the synthetic rate, whatever
  // sampleRateHz is asked; PreferredSampleRate reports that same rate to the mixer.
  AudioFrameInfo GetAudioFrameWithInfo(int sampleRateHz,
                                       webrtc::AudioFrame* frame) override {
    std::vector<int16_t> block(kSyntheticSamplesPerBlock);
    generator_.NextBlock(block.data());
    frame->UpdateFrame(0, block.data(), block.size(), kSyntheticSampleRateHz,
                       webrtc::AudioFrame::kNormalSpeech,
                       webrtc::AudioFrame::kVadActive);
    return AudioFrameInfo::kNormal;
  }
  int Ssrc() const override { return 1; }
  int PreferredSampleRate() const override { return kSyntheticSampleRateHz; }

 private:
  ToneBurstGenerator generator_;
};

class RecordingSender : public webrtc::AudioSender {
 public:
  // The mutex lets the transport append from whichever thread runs capture while the test later
  // reads frames.
  void SendAudioData(std::unique_ptr<webrtc::AudioFrame> frame) override {
    std::lock_guard lock(mutex_);
    frames.push_back(std::move(frame));
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<webrtc::AudioFrame>> frames;
};

class SyntheticAudioDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "admXXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed and
    // then read back as the folder.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    // Errors are swallowed so a cleanup failure cannot fail or throw from teardown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  std::filesystem::path folder_;
};

// The device under WebRTC's own audio transport: captured blocks reach a
// sender as 10 ms frames with the burst pattern, and the renderer sees what
// the mixer plays.
TEST_F(SyntheticAudioDeviceTest, CarriesAudioThroughWebRtcTransport) {
  SyntheticAudioDeviceConfig config;
  // With clockDriven false, nothing moves until PumpCapture or PumpPlayout is called, which keeps
  // block counts exact.
  config.clockDriven = false;
  config.recordRenderLevels = true;
  config.renderWavPath = (folder_ / "out.wav").string();
  auto device = SyntheticAudioDevice::Create(config);

  auto mixer = webrtc::AudioMixerImpl::Create();
  // 1000 ms on and 0 off makes a continuous 440 Hz tone at -10 dBFS.
  ToneSource playing({440, -10, 1000, 0});
  ASSERT_TRUE(mixer->AddSource(&playing));
  webrtc::AudioTransportImpl transport(mixer.get(), nullptr, nullptr);
  RecordingSender sender;
  transport.UpdateAudioSenders({&sender}, kSyntheticSampleRateHz, 1);

  ASSERT_EQ(device->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(device->Init(), 0);
  // Before StartRecording, a pump delivers no blocks.
  EXPECT_EQ(device->PumpCapture(1), 0);  // not recording yet
  ASSERT_EQ(device->InitRecording(), 0);
  ASSERT_EQ(device->StartRecording(), 0);
  ASSERT_EQ(device->InitPlayout(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);

  // 100 capture blocks are one second; per the checks below, the device's default pattern is on
  // for the first 50 blocks and silent for the next 50.
  EXPECT_EQ(device->PumpCapture(100), 100);
  EXPECT_EQ(device->PumpPlayout(50), 50);
  device->Terminate();
  // After Terminate, pumps deliver nothing.
  EXPECT_EQ(device->PumpCapture(1), 0);

  EXPECT_EQ(device->CapturedBlocks(), 100u);
  ASSERT_EQ(sender.frames.size(), 100u);
  for (size_t i = 0; i < sender.frames.size(); ++i) {
    const webrtc::AudioFrame& frame = *sender.frames[i];
    ASSERT_EQ(frame.samples_per_channel(), kSyntheticSamplesPerBlock);
    ASSERT_EQ(frame.sample_rate_hz(), kSyntheticSampleRateHz);
    ASSERT_EQ(frame.num_channels(), 1u);
    double rms = BlockRms(frame.data(), frame.samples_per_channel());
    if (i < 50)
      EXPECT_NEAR(rms, kMinus20DbfsRms, 0.002) << i;
    else
      EXPECT_EQ(rms, 0) << i;
  }

  EXPECT_EQ(device->RenderedBlocks(), 50u);
  std::vector<double> rendered = device->RenderedRms();
  ASSERT_EQ(rendered.size(), 50u);
  // 10^(-0.5)/√2 ≈ 0.224 is the RMS of the -10 dBFS tone; the loop below starts at index 2 and
  // allows 5%.
  const double playingRms = std::pow(10, -10 / 20.0) / std::sqrt(2);
  // The mixer ramps a new source in over its first frame.
  for (size_t i = 2; i < rendered.size(); ++i)
    EXPECT_NEAR(rendered[i], playingRms, playingRms * 0.05) << i;

  device = nullptr;  // closes the WAV file
  webrtc::WavReader wav((folder_ / "out.wav").string());
  EXPECT_EQ(wav.sample_rate(), kSyntheticSampleRateHz);
  EXPECT_EQ(wav.num_channels(), 1u);
  // 50 rendered blocks times the samples per block, mono.
  EXPECT_EQ(wav.num_samples(), 50 * kSyntheticSamplesPerBlock);
  // playing is destroyed before the mixer, so it is removed first to leave the mixer no pointer to
  // it.
  mixer->RemoveSource(&playing);
}

TEST_F(SyntheticAudioDeviceTest, ReportsOneDeviceEachWay) {
  SyntheticAudioDeviceConfig config;
  config.clockDriven = false;
  // The directory does not exist, so the WAV file cannot be opened.
  config.renderWavPath = (folder_ / "no" / "such" / "dir.wav").string();
  auto device = SyntheticAudioDevice::Create(config);  // no file, no abort
  char name[webrtc::kAdmMaxDeviceNameSize];
  char guid[webrtc::kAdmMaxGuidSize];
  EXPECT_EQ(device->RecordingDevices(), 1);
  EXPECT_EQ(device->PlayoutDevices(), 1);
  ASSERT_EQ(device->RecordingDeviceName(0, name, guid), 0);
  EXPECT_STREQ(guid, "synthetic-input");
  ASSERT_EQ(device->PlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(guid, "synthetic-output");
  // Index 1 is past the single device each way and is rejected with -1.
  EXPECT_EQ(device->RecordingDeviceName(1, name, guid), -1);
  EXPECT_EQ(device->PlayoutDeviceName(1, name, guid), -1);
  EXPECT_EQ(device->SetRecordingDevice(1), -1);
  webrtc::AudioDeviceModule::AudioLayer layer;
  ASSERT_EQ(device->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, webrtc::AudioDeviceModule::kPlatformDefaultAudio);

  // Starting needs Init and InitRecording / InitPlayout first.
  EXPECT_EQ(device->InitRecording(), -1);
  // Both starts fail while Init and the matching Init call have not run.
  EXPECT_EQ(device->StartRecording(), -1);
  EXPECT_EQ(device->StartPlayout(), -1);
  ASSERT_EQ(device->Init(), 0);
  ASSERT_EQ(device->InitPlayout(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);
  EXPECT_TRUE(device->Playing());
  EXPECT_EQ(device->PumpPlayout(3), 3);  // no transport: silence
  EXPECT_EQ(device->StopPlayout(), 0);
  EXPECT_FALSE(device->Playing());
  // Once stopped, pumps render nothing, so RenderedBlocks stays at the 3 from before.
  EXPECT_EQ(device->PumpPlayout(3), 0);
  EXPECT_EQ(device->RenderedBlocks(), 3u);
}

// Counts blocks and the threads that deliver them.
class CountingTransport : public webrtc::AudioTransport {
 public:
  // Counts each captured block and latches formatOk false on the first block that is not mono
  // 16-bit at the synthetic rate and block size.
  int32_t RecordedDataIsAvailable(const void*,
                                  size_t samples,
                                  size_t bytesPerSample,
                                  size_t channels,
                                  uint32_t rate,
                                  uint32_t,
                                  int32_t,
                                  uint32_t,
                                  bool,
                                  uint32_t&) override {
    std::lock_guard lock(mutex);
    ++captured;
    formatOk = formatOk && samples == kSyntheticSamplesPerBlock &&
               bytesPerSample == 2 && channels == 1 &&
               rate == kSyntheticSampleRateHz;
    threads.insert(ThreadName());
    return 0;
  }
  int32_t NeedMorePlayData(size_t samples,
                           size_t,
                           size_t,
                           uint32_t,
                           void* data,
                           size_t& samplesOut,
                           int64_t*,
                           int64_t*) override {
    std::lock_guard lock(mutex);
    ++rendered;
    // Supplies silence and claims every requested sample as delivered.
    std::fill_n(static_cast<int16_t*>(data), samples, 0);
    samplesOut = samples;
    threads.insert(ThreadName());
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*)
      override {}

  static std::string ThreadName() {
    // The buffer is zeroed so a failed name lookup yields an empty string.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
  }

  // Guards every counter and the thread set, since recording and playout callbacks arrive on
  // separate threads.
  std::mutex mutex;
  int captured = 0;
  int rendered = 0;
  bool formatOk = true;
  std::set<std::string> threads;
};

TEST_F(SyntheticAudioDeviceTest, ClockDrivenOnItsOwnThreads) {
  // The default config is clock-driven, so the device delivers blocks from its own threads.
  auto device = SyntheticAudioDevice::Create({});
  CountingTransport transport;
  device->RegisterAudioCallback(&transport);
  ASSERT_EQ(device->Init(), 0);
  ASSERT_EQ(device->InitRecording(), 0);
  ASSERT_EQ(device->InitPlayout(), 0);
  // Taken before either start so that elapsed bounds all the time blocks could have been produced
  // in.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(device->StartRecording(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);

  auto enough = [&] {
    std::lock_guard lock(transport.mutex);
    return transport.captured >= 20 && transport.rendered >= 20;
  };
  // Waits at most about 1000 × 10 ms = 10 s for 20 blocks each way.
  for (int i = 0; i < 1000 && !enough(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  device->Terminate();
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The count at Terminate; after the 30 ms sleep the transport must still show the same number.
  int stoppedAt = device->CapturedBlocks();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  std::lock_guard lock(transport.mutex);
  ASSERT_TRUE(transport.captured >= 20 && transport.rendered >= 20);
  EXPECT_TRUE(transport.formatOk);
  EXPECT_EQ(transport.captured, stoppedAt);  // nothing after Terminate
  // Never faster than one block per 10 ms: deadlines on a fixed grid.
  auto maxBlocks = elapsed / std::chrono::milliseconds(10) + 1;
  EXPECT_LE(transport.captured, maxBlocks);
  EXPECT_LE(transport.rendered, maxBlocks);
  // Exactly two thread names: capture and render each run on their own named thread, and neither
  // runs on the test thread.
  EXPECT_EQ(transport.threads,
            (std::set<std::string>{"SyntheticRecord", "SyntheticPlay"}));
}

}  // namespace
}  // namespace corvane::media
