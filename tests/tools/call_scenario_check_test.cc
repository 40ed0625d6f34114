// The call scenario's payload checks: Opus decoding and the Goertzel filter
// on a known tone and on silence, and the talk-spurt rules on a stream made
// here, whole and with one fault at a time, each told as content or timing;
// how far behind a device's clock fell, from samples of its block count;
// and the run's verdict from its failures.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "tests/e2e/audio_stream_check.h"
#include "tests/e2e/control_call.h"
#include "tests/e2e/machine_delays.h"
#include "tests/e2e/opus_payload_check.h"

namespace corvane::e2e {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kFrame = 960;
const Bytes kSilence = {0xF8, 0xFF, 0xFE};

// libopus at 48 kHz mono, 20 ms frames of a continuous sine (or zeros).
class Encoder {
 public:
  Encoder() {
    int error = 0;
    encoder_ = opus_encoder_create(kOpusSampleRateHz, 1, OPUS_APPLICATION_VOIP, &error);
  }
  ~Encoder() { opus_encoder_destroy(encoder_); }
  // `click`: a 2 ms pulse in the middle of the frame.
  Bytes Frame(double hz, double amplitude, bool click = false) {
    float pcm[kFrame];
    for (int i = 0; i < kFrame; ++i, ++sample_)
      pcm[i] = static_cast<float>(amplitude *
                                  std::sin(2 * std::numbers::pi * hz * sample_ / kOpusSampleRateHz));
    if (click)
      std::fill(pcm + kFrame / 2, pcm + kFrame / 2 + 96, 0.5f);
    Bytes out(1500);
    const int size = opus_encode_float(encoder_, pcm, kFrame, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(size > 0 ? static_cast<size_t>(size) : 0);
    return out;
  }

 private:
  OpusEncoder* encoder_ = nullptr;
  long sample_ = 0;
};

TEST(CallScenarioCheckerTest, FindsTheToneAndHearsSilence) {
  std::vector<float> sine(kFrame);
  for (int i = 0; i < kFrame; ++i)
    sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * i / kOpusSampleRateHz));
  const double at440 = GoertzelPower(sine.data(), sine.size(), 440.0, kOpusSampleRateHz);
  EXPECT_NEAR(at440, 0.25, 0.005);  // amplitude squared over four
  EXPECT_LT(GoertzelPower(sine.data(), sine.size(), 590.0, kOpusSampleRateHz), at440 / 1000);

  struct Case {
    const char* name;
    double hz;
    double amplitude;
    double minRms, maxRms;
    bool toneStandsOut;
  };
  const Case cases[] = {
      {"440 Hz at 0.2", 440.0, 0.2, 0.12, 0.16, true},
      {"600 Hz", 600.0, 0.2, 0.12, 0.16, false},
      {"digital silence", 440.0, 0.0, 0.0, 0.001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Encoder encoder;
    OpusPayloadChecker checker(440.0);
    ASSERT_TRUE(checker.Valid());
    DecodedPayload last;
    for (int i = 0; i < 10; ++i) {
      last = checker.Decode(encoder.Frame(c.hz, c.amplitude));
      EXPECT_EQ(last.samples, kFrame);
    }
    EXPECT_GE(last.rms, c.minRms);
    EXPECT_LE(last.rms, c.maxRms);
    EXPECT_EQ(last.toneRatio > 100.0, c.toneStandsOut) << last.toneRatio;
  }

  OpusPayloadChecker checker(440.0);
  const DecodedPayload silence = checker.Decode(kSilence);
  EXPECT_EQ(silence.samples, kFrame);
  EXPECT_LT(silence.rms, 1e-6);
  EXPECT_EQ(checker.Decode({}).samples, -1);
}

// What the local user's transport makes of two bursts with a hold-back of
// ten and a trailing window: marked start, tone, trailing frames, ten marked
// silence frames, a pause.
class StreamBuilder {
 public:
  void Add(Bytes payload, bool marked, int64_t gapMs = 20) {
    tools::CapturedRtpPacket p;
    p.sequence = sequence_++;
    p.payloadType = 120;
    p.speaker = marked ? 0 : -1;
    p.audioLevel = 30;
    clockUs_ += gapMs * 1000;
    p.arrivalUs = clockUs_;
    p.payload = std::move(payload);
    packets_.push_back(std::move(p));
  }
  // `leading` quiet frames, then the tone, the trailing frames and the
  // silence frames; the first ten packets marked. `rampIn`: the tone's
  // first three frames climb to its level, with a click on the way.
  void Spurt(int leading, int tone, int trailing, int64_t pauseMs, bool rampIn = false) {
    int index = 0;
    for (int i = 0; i < leading; ++i, ++index)
      Add(encoder_.Frame(440.0, 0.0), index < 10, index == 0 ? pauseMs : 20);
    for (int i = 0; i < tone; ++i, ++index) {
      const bool ramp = rampIn && i < 3;
      Add(encoder_.Frame(440.0, ramp ? 0.05 + 0.02 * (i / 2) : 0.1, ramp && i == 1), index < 10,
          index == 0 ? pauseMs : 20);
    }
    for (int i = 0; i < trailing; ++i)
      Add(encoder_.Frame(440.0, 0.0), false);
    for (int i = 0; i < 10; ++i)
      Add(kSilence, true);
  }
  std::vector<tools::CapturedRtpPacket> packets_;

 private:
  Encoder encoder_;
  uint16_t sequence_ = 65530;  // wraps on the way
  int64_t clockUs_ = 0;
};

TEST(CallScenarioCheckerTest, TalkSpurtRules) {
  AudioExpectations expected;
  expected.leadingQuiet = 9;
  expected.trailingQuiet = 10;
  expected.burstFrames = 51;
  expected.minToneRatio = 30.0;
  auto stream = [](int secondLeading, int64_t pauseMs, bool rampIn) {
    StreamBuilder b;
    b.Spurt(0, 51, 10, 20, rampIn);
    b.Spurt(secondLeading, 51, 10, pauseMs, rampIn);
    return b.packets_;
  };
  // Index of the second spurt's 30th packet: inside its tone.
  const size_t inTone = 71 + 30;
  // The second spurt's first tone frame holds the switch; the next is at
  // the tone's level, the one after it checked.
  const size_t afterSwitch = 71 + 9 + 2;

  struct Case {
    const char* name;
    std::function<void(std::vector<tools::CapturedRtpPacket>&)> change;
    const char* failure;  // empty: none
    bool timing = false;  // a miss a machine that fell behind can cause
    int64_t pauseMs = 400;
    int secondLeading = 9;
    bool rampIn = false;
    std::vector<Stall> stalls = {};
    uint64_t kernelDrops = 0;
  };
  // The first spurt's last tone arrives at 1020 ms, the second spurt's
  // tone at 2000 ms; its 30th packet at 2420 ms. The pause of 50 frames
  // leaves its silence frames 19 frames of room: a shorter stall cannot
  // take it.
  const Stall pauseStall{1'300'000, 1'800'000, 500'000, "worker loop delay"};
  const Stall shortPauseStall{1'300'000, 1'600'000, 300'000, "worker loop delay"};
  const Stall toneStall{2'600'000, 3'100'000, 500'000, "capture gap"};
  const Stall shortToneStall{2'600'000, 2'640'000, 40'000, "capture gap"};
  // Long after the second spurt's silence frames (about 3.4 s).
  const Stall lateStall{6'000'000, 6'600'000, 600'000, "capture gap"};
  // Nothing marks the end of the first burst: both bursts in one spurt.
  auto oneSpurt = [](auto& p) {
    for (size_t i = 61; i < 81; ++i)
      p[i].speaker = -1;
  };
  // The same, the first burst cut short after 30 frames, as a capture
  // clock that started afresh in it leaves it.
  auto shortenedIntoOne = [&](auto& p) {
    oneSpurt(p);
    for (size_t i = 30; i < 51; ++i)
      p[i].payload = kSilence;
  };
  const std::vector<Case> cases = {
      {"as sent", [](auto&) {}, ""},
      {"a lost packet", [&](auto& p) { p.erase(p.begin() + inTone); }, "follows"},
      {"another payload type", [&](auto& p) { p[inTone].payloadType = 111; }, "payload type 111"},
      {"no audio level", [&](auto& p) { p[inTone].audioLevel = -1; }, "no audio-level element"},
      {"nine silence frames", [](auto& p) { p.erase(p.begin() + 62); }, "marked packets between spurts"},
      {"a real frame among the silence frames", [](auto& p) { p[65].payload = {0x78, 1, 2}; },
       "a real frame among the silence frames"},
      {"a gap in the tone", [&](auto& p) { p[inTone].payload = kSilence; }, "the tone breaks off"},
      {"a stray speaker element", [&](auto& p) { p[inTone].speaker = 0; }, "spurt"},
      {"a burst of another pitch", [&](auto& p) { p[inTone].payload = Encoder().Frame(1000.0, 0.1); },
       "times its neighbours"},
      // Counts and a pause's length off by no more than the stalls in that
      // spurt or pause took are timing; with no stall there, faults.
      {"the next burst too soon", [](auto&) {}, "ms after the silence frames", false, 40},
      {"the next burst too soon, the pause stalled", [](auto&) {}, "ms after the silence frames", true, 40, 9,
       false, {pauseStall}},
      {"a short hold-back", [](auto&) {}, "leading quiet frames 4, expected 9", false, 400, 4},
      {"a short hold-back, a stall elsewhere", [](auto&) {}, "leading quiet frames 4, expected 9", false, 400, 4,
       false, {lateStall}},
      {"a short hold-back, the spurt stalled", [](auto&) {}, "leading quiet frames 4, expected 9", true, 400, 4,
       false, {toneStall}},
      {"a short hold-back, the spurt stalled for less", [](auto&) {}, "leading quiet frames 4, expected 9", false,
       400, 4, false, {shortToneStall}},
      // Speaking found late, the worker stalled where the spurt's packets
      // were captured: they reach the relay after the stalls.
      {"no hold-back, stalled before the spurt's first packet", [](auto&) {}, "leading quiet frames 0, expected 9",
       true, 400, 0, false, {{1'500'000, 1'600'000, 100'000, "worker loop delay"},
                             {1'650'000, 1'750'000, 100'000, "worker loop delay"}}},
      // Packets that never reached the relay: the machine's only when its
      // socket's kernel dropped as many datagrams.
      {"a lost packet, the kernel dropped one", [&](auto& p) { p.erase(p.begin() + inTone); }, "follows", true, 400,
       9, false, {}, 1},
      // How the audio path may start: the ramp is the switch, not a fault.
      {"a tone that ramps in with a click", [](auto&) {}, "", false, 400, 9, true},
      {"a burst of another pitch after the switch",
       [&](auto& p) { p[afterSwitch].payload = Encoder().Frame(1000.0, 0.1); }, "times its neighbours"},
      // A pause's rules are timing where the machine stalled in that
      // pause, faults where it was whole or the stall was elsewhere.
      {"a real frame among the silence frames, the pause stalled", [](auto& p) { p[65].payload = {0x78, 1, 2}; },
       "a real frame among the silence frames", true, 400, 9, false, {pauseStall}},
      {"a real frame among the silence frames, a short stall in the pause",
       [](auto& p) { p[65].payload = {0x78, 1, 2}; }, "a real frame among the silence frames", false, 400, 9, false,
       {shortPauseStall}},
      {"a real frame among the silence frames, a stall in the next tone",
       [](auto& p) { p[65].payload = {0x78, 1, 2}; }, "a real frame among the silence frames", false, 400, 9, false,
       {toneStall}},
      {"nine silence frames, numbered on, the pause stalled",
       [](auto& p) {
         p.erase(p.begin() + 62);
         for (size_t i = 62; i < p.size(); ++i)
           p[i].sequence = static_cast<uint16_t>(p[i - 1].sequence + 1);
       },
       "marked packets between spurts", true, 400, 9, false, {pauseStall}},
      {"two bursts in one spurt", oneSpurt, "the tone breaks off at packet 80", false},
      {"two bursts in one spurt, the pause stalled", oneSpurt, "the tone breaks off at packet 80", true, 400, 9,
       false, {pauseStall}},
      {"a gap in the tone beside a stall", [&](auto& p) { p[inTone].payload = kSilence; }, "the tone breaks off",
       false, 400, 9, false, {toneStall}},
      // A burst a stall shortened runs into the next as a whole one does.
      {"a shortened burst in one spurt with the next", shortenedIntoOne, "the tone breaks off at packet 80", false},
      {"a shortened burst in one spurt with the next, the pause stalled", shortenedIntoOne,
       "the tone breaks off at packet 80", true, 400, 9, false, {pauseStall}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = stream(c.secondLeading, c.pauseMs, c.rampIn);
    c.change(packets);
    const AudioStreamCheck check = CheckSentAudio(packets, expected, c.stalls, c.kernelDrops);
    if (*c.failure == '\0') {
      EXPECT_TRUE(check.failures.empty() && check.timingFailures.empty()) << check.ToJson().toStyledString();
      ASSERT_EQ(check.spurts.size(), 2u);
      EXPECT_EQ(check.CompleteSpurts(), 2u);
      // The codec's look-ahead may carry the tone one frame further.
      EXPECT_EQ(check.spurts[1].leadingQuiet, 9);
      EXPECT_NEAR(check.spurts[1].trailingQuiet, 10, 1);
      EXPECT_NEAR(check.spurts[1].tone, 51, 1);
      EXPECT_EQ(check.unfinishedFromUs, 0);
      continue;
    }
    // Found in its own list: a content fault is never put down to timing
    // (its consequences for the counts may add timing misses beside it).
    std::vector<std::string> list = check.failures;
    if (c.timing) {
      list.clear();
      for (const TimedFailure& f : check.timingFailures)
        list.push_back(f.text);
    }
    EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                            [&](const std::string& f) { return f.find(c.failure) != std::string::npos; }))
        << check.ToJson().toStyledString();
    if (c.timing) {
      EXPECT_TRUE(check.failures.empty()) << check.ToJson().toStyledString();
    }
  }
}

// A stream that ends a few packets into one more spurt: the spurts before
// are whole, and where the cut-off one began is told.
TEST(CallScenarioCheckerTest, ASpurtCutOffAtTheEnd) {
  AudioExpectations expected;
  expected.leadingQuiet = 9;
  expected.trailingQuiet = 10;
  expected.burstFrames = 51;
  StreamBuilder b;
  b.Spurt(0, 51, 10, 20);
  b.Spurt(9, 51, 10, 400);
  Encoder encoder;
  for (int i = 0; i < 4; ++i)
    b.Add(encoder.Frame(440.0, 0.0), true, i == 0 ? 400 : 20);
  const AudioStreamCheck check = CheckSentAudio(b.packets_, expected);
  EXPECT_TRUE(check.failures.empty() && check.timingFailures.empty()) << check.ToJson().toStyledString();
  EXPECT_EQ(check.CompleteSpurts(), 2u);
  EXPECT_EQ(check.spurts.size(), 2u);
  EXPECT_EQ(check.unfinishedFromUs, b.packets_[b.packets_.size() - 4].arrivalUs);
}

// The tone a spurt carried at the relay: its span, less what a stalled
// capture left out (320 ms without a packet, then 14 at once).
TEST(CallScenarioCheckerTest, ToneCarriedLessTheGaps) {
  AudioExpectations expected;
  expected.leadingQuiet = 9;
  expected.trailingQuiet = 10;
  expected.burstFrames = 51;
  StreamBuilder b;
  b.Spurt(0, 51, 10, 20);
  Encoder encoder;
  for (int i = 0; i < 9; ++i) b.Add(encoder.Frame(440.0, 0.0), true, i == 0 ? 400 : 20);
  for (int i = 0; i < 51; ++i) {
    const int64_t gapMs = i == 20 ? 320 : (i > 20 && i < 35 ? 0 : 20);
    b.Add(encoder.Frame(440.0, 0.1), i == 0, gapMs);
  }
  for (int i = 0; i < 10; ++i) b.Add(encoder.Frame(440.0, 0.0), false);
  for (int i = 0; i < 10; ++i) b.Add(kSilence, true);
  const AudioStreamCheck check = CheckSentAudio(b.packets_, expected);
  ASSERT_EQ(check.spurts.size(), 2u) << check.ToJson().toStyledString();
  // The codec's look-ahead may carry the tone one frame further.
  EXPECT_NEAR(check.spurts[0].toneCarriedUs, 1'000'000, 20'000);
  EXPECT_NEAR(check.spurts[1].toneCarriedUs, 720'000, 20'000);
  EXPECT_NEAR(check.spurts[1].lastToneUs - check.spurts[1].firstToneUs, 1'020'000, 20'000);
}

// A stream that begins after the first burst's tone (the microphone started
// at 200 ms, its tone ended at 1220 ms, A's first packet reached the relay
// at 1500 ms): the voice activity's trailing window still marks speaking on
// the quiet frames after it, then stops, before the next burst. That is
// the machine's only when stalls since the microphone started held the
// start back as long; a start before the tone ended, or no stall, is a
// fault.
TEST(CallScenarioCheckerTest, AStreamBegunAfterTheFirstTone) {
  AudioExpectations expected;
  expected.leadingQuiet = 9;
  expected.trailingQuiet = 10;
  expected.burstFrames = 51;
  // `marked` of `quiet` frames marked, the stop, then a whole spurt.
  auto stream = [](int quiet, int marked) {
    StreamBuilder b;
    Encoder encoder;
    for (int i = 0; i < quiet; ++i) b.Add(encoder.Frame(440.0, 0.0), i < marked, i == 0 ? 1500 : 20);
    for (int i = 0; i < 10; ++i) b.Add(kSilence, true);
    b.Spurt(9, 51, 10, 400);
    return b.packets_;
  };
  const Stall startStall{300'000, 700'000, 400'000, "worker loop delay"};
  const Stall shortStall{300'000, 400'000, 100'000, "worker loop delay"};
  struct Case {
    const char* name;
    int quiet, marked;
    int64_t microphoneStartMs;
    std::vector<Stall> stalls;
    const char* failure;
    bool timing;
  };
  const Case cases[] = {
      {"a spurt of quiet frames, the start stalled", 15, 10, 200, {startStall}, "spurt 0: no tone", true},
      {"a spurt of quiet frames, no stall", 15, 10, 200, {}, "spurt 0: no tone", false},
      {"a spurt of quiet frames, stalled for less", 15, 10, 200, {shortStall}, "spurt 0: no tone", false},
      {"a spurt of quiet frames begun in the tone", 15, 10, 800, {startStall}, "spurt 0: no tone", false},
      {"a start run into its stop, the start stalled", 7, 7, 200, {startStall}, "27 marked packets at the start",
       true},
      {"a start run into its stop, no stall", 7, 7, 200, {}, "27 marked packets at the start", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expected.microphoneStartUs = c.microphoneStartMs * 1000;
    const AudioStreamCheck check = CheckSentAudio(stream(c.quiet, c.marked), expected, c.stalls);
    std::vector<std::string> list = check.failures;
    if (c.timing) {
      EXPECT_TRUE(check.failures.empty()) << check.ToJson().toStyledString();
      list.clear();
      for (const TimedFailure& f : check.timingFailures) list.push_back(f.text);
    }
    EXPECT_TRUE(std::any_of(list.begin(), list.end(),
                            [&](const std::string& f) { return f.find(c.failure) != std::string::npos; }))
        << check.ToJson().toStyledString();
  }
}

// A run's verdict: a fault stays a fault however far behind the machine
// fell; a check on timing is put down to load only when the stalls in its
// window took at least as much as it missed by, else the run fails; a
// fault leads.
TEST(CallScenarioCheckerTest, FailuresUnderLoadAreInconclusiveFaultsAreNot) {
  const Stall stall{1'000'000, 1'300'000, 300'000, "playout gap"};
  const StallTime none{}, inWindow{300'000, stall};
  struct Case {
    const char* name;
    std::function<void(FailureLog&)> record;
    bool ok, inconclusive;
    const char* why;  // the start of it
  };
  const std::vector<Case> cases = {
      {"nothing failed", [](FailureLog&) {}, true, false, ""},
      {"a fault", [&](FailureLog& l) { l.Fault("payload type 111"); }, false, false, "payload type 111"},
      {"a miss with no stall in its window", [&](FailureLog& l) { l.TimedMiss("tone 0.5", 100'000, none); },
       false, false, "tone 0.5"},
      {"a miss the stall in its window outlasts",
       [&](FailureLog& l) { l.TimedMiss("tone 0.5", 200'000, inWindow); }, false, true,
       "the machine fell behind: playout gap 300 ms"},
      {"a miss longer than the stall in its window",
       [&](FailureLog& l) { l.TimedMiss("tone 0", 600'000, inWindow); }, false, false,
       "tone 0 (stalls of only 300 ms in its window)"},
      {"a miss the stall does not explain", [&](FailureLog& l) { l.Timed("starts 2", false, inWindow); }, false,
       false, "starts 2"},
      {"a fault after a miss under load",
       [&](FailureLog& l) {
         l.TimedMiss("tone 0.5", 200'000, inWindow);
         l.Fault("follows 17");
       },
       false, false, "follows 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureLog leg, run;
    c.record(leg);
    run.Add(leg);
    EXPECT_EQ(run.Ok(), c.ok);
    EXPECT_EQ(run.Inconclusive(), c.inconclusive);
    EXPECT_EQ(run.Why().rfind(c.why, 0), 0u) << run.Why();
  }
}

// The stalls' time in a window from 1000 to 2000 ms: each reaches its own
// length either side and counts for at most its own length; a stall seen
// by two threads at once counts once; one after the window's reach excuses
// nothing there, however long.
TEST(CallScenarioCheckerTest, StallsWeighedWhereTheyFall) {
  auto stall = [](int64_t fromMs, int64_t untilMs, int64_t ms) {
    return Stall{fromMs * 1000, untilMs * 1000, ms * 1000, "worker loop delay"};
  };
  struct Case {
    const char* name;
    std::vector<Stall> stalls;
    int64_t ms;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"inside", {stall(1200, 1500, 300)}, 300},
      {"after the window, past its reach", {stall(2500, 2831, 331)}, 0},
      {"just after the window, reaching in", {stall(2100, 2400, 300)}, 200},
      {"longer than the window", {stall(500, 2500, 2000)}, 1000},
      {"seen by two threads at once", {stall(1200, 1500, 300), stall(1210, 1490, 280)}, 300},
      {"two apart", {stall(1600, 1700, 100), stall(1100, 1200, 100)}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StallTime time = StallsIn(c.stalls, 1'000'000, 2'000'000);
    EXPECT_EQ(time.us, c.ms * 1000);
    EXPECT_EQ(time.longest.us, c.ms == 0 ? 0 : std::max_element(c.stalls.begin(), c.stalls.end(), [](auto& a, auto& b) {
                                                   return a.us < b.us;
                                                 })->us);
  }
}

// Samples (time in ms, blocks delivered) of a 10 ms clock: late blocks show
// as the lag and as a stall between the samples that saw it, however late
// the sampler itself looked; a clock that caught up keeps its blocks' times,
// one that started afresh moves the later ones by its lag.
TEST(CallScenarioCheckerTest, MachineDelaysFromBlockCounts) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> samples;
    int64_t behindMs;
    std::vector<std::array<int64_t, 3>> stalls;  // from, until, how far (ms)
    std::vector<std::pair<int64_t, int64_t>> blockAt = {};  // ms, the block due then
  };
  const Case cases[] = {
      {"on time, sampled between blocks: less than one", {{1000, 1}, {1009, 1}, {1033, 4}, {1091, 10}}, 9, {}},
      {"a late sampler sees the blocks on time", {{1000, 1}, {1400, 41}}, 0, {}},
      {"40 ms late, then caught up",
       {{1000, 1}, {1100, 11}, {1150, 12}, {1160, 17}, {1300, 31}},
       40,
       {{1100, 1150, 40}},
       {{1000, 0}, {1200, 20}, {1290, 29}}},
      {"starts afresh 250 ms behind",
       {{1000, 1}, {1100, 11}, {1400, 16}, {1600, 36}},
       250,
       {{1100, 1400, 250}},
       {{1000, 0}, {1100, 10}, {1200, 11}, {1450, 20}, {1600, 35}}},
      {"nothing delivered yet", {{1000, 0}}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockClock clock;
    for (const auto& [ms, blocks] : c.samples) clock.Sample(ms * 1000, blocks);
    EXPECT_EQ(clock.BehindUs(), c.behindMs * 1000);
    std::vector<std::array<int64_t, 3>> stalls;
    for (const Stall& stall : clock.Stalls("capture gap")) {
      EXPECT_EQ(stall.what, "capture gap");
      stalls.push_back({stall.fromUs / 1000, stall.untilUs / 1000, stall.us / 1000});
    }
    EXPECT_EQ(stalls, c.stalls);
    for (const auto& [ms, block] : c.blockAt) {
      EXPECT_EQ(clock.BlockAt(ms * 1000), block) << ms << " ms";
      if (ms != 1200 || block != 11) {  // inside the span skipped
        EXPECT_EQ(clock.BlockUs(static_cast<uint64_t>(block)), ms * 1000);
      }
    }
  }
}

// B's reports of A's speaking around a spurt whose first voice packet
// reached the relay at 1000 ms, its first silence after the tone at 2000
// ms and its silence frames from 2100 to 2280 ms, the next spurt at 3000
// ms: a start up to the slack (350 ms) and the relay's jitter later, one
// stop, and no speaking left by the next spurt.
TEST(CallScenarioCheckerTest, SpeakingReportsAroundASpurt) {
  TalkSpurt spurt;
  spurt.firstVoiceUs = 1'000'000;
  spurt.firstSilenceAfterToneUs = 2'000'000;
  spurt.firstSilenceUs = 2'100'000;
  spurt.lastSilenceUs = 2'280'000;
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, bool>> reports;  // ms, speaking
    int64_t jitterMs, extraMs;
    int starts, stops;
    bool right;
  };
  const Case cases[] = {
      {"on time", {{1100, true}, {2150, false}}, 0, 0, 1, 1, true},
      {"a start as late as the jitter allows", {{1550, true}, {2500, false}}, 300, 0, 1, 1, true},
      {"a start later than the jitter allows", {{1700, true}, {2500, false}}, 300, 0, 0, 1, false},
      {"read as much later as a stall took", {{1700, true}, {2500, false}}, 300, 100, 1, 1, true},
      {"a flicker at the start", {{1100, true}, {1150, false}, {1200, true}, {2150, false}}, 0, 0, 2, 1, false},
      {"an encoder frame restarts it once", {{1100, true}, {2050, false}, {2060, true}, {2200, false}}, 0, 0, 1, 2,
       true},
      {"still speaking when the next spurt comes", {{1100, true}, {3100, false}}, 0, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SpeakingReport> reports;
    for (const auto& [ms, speaking] : c.reports) reports.push_back({ms * 1000, speaking});
    const SpeakingReports r = SpeakingAround(
        spurt, reports, {.slackUs = 350'000, .jitterUs = c.jitterMs * 1000, .untilUs = 3'000'000,
                         .extraUs = c.extraMs * 1000});
    EXPECT_EQ(r.starts, c.starts);
    EXPECT_EQ(r.stops, c.stops);
    EXPECT_EQ(r.Right(), c.right);
  }
}

// A check's verdict as the table rows below expect it: ok, a fault, or a
// miss the stalls explain (inconclusive), its text containing `failure`.
void ExpectVerdict(const FailureLog& log, bool ok, bool inconclusive, const char* failure) {
  EXPECT_EQ(log.Ok(), ok) << log.Why();
  EXPECT_EQ(log.Inconclusive(), inconclusive) << log.Why();
  if (!ok) {
    EXPECT_NE(log.Why().find(failure), std::string::npos) << log.Why();
  }
}

std::vector<SpeakingReport> Reports(const std::vector<std::pair<int64_t, bool>>& msSpeaking) {
  std::vector<SpeakingReport> reports;
  for (const auto& [ms, speaking] : msSpeaking) reports.push_back({ms * 1000, speaking});
  return reports;
}

Stall StallMs(int64_t fromMs, int64_t untilMs, int64_t ms, const char* what = "worker loop delay") {
  return Stall{fromMs * 1000, untilMs * 1000, ms * 1000, what};
}

// B's reports around the spurt of SpeakingReportsAroundASpurt, wrong on
// their plain reading: excused only where the stalls from its first voice
// packet to where they are read explain them, read that much later, or
// (as long as B's 1 s speaking hold) split in two starts.
TEST(CallScenarioCheckerTest, SpeakingAtASpurtWeighsItsStalls) {
  TalkSpurt spurt;
  spurt.firstVoiceUs = 1'000'000;
  spurt.firstSilenceAfterToneUs = 2'000'000;
  spurt.firstSilenceUs = 2'100'000;
  spurt.lastSilenceUs = 2'280'000;
  // A start late past the slack, B's hold ending A's speaking in the tone,
  // a second start, one stop after the tone.
  const std::vector<std::pair<int64_t, bool>> split = {{1500, true}, {1800, false}, {1900, true}, {2150, false}};
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, bool>> reports;
    std::vector<Stall> stalls;
    bool ok, inconclusive;
  };
  const Case cases[] = {
      {"on time", {{1100, true}, {2150, false}}, {}, true, false},
      {"a start as late as a stall", {{1700, true}, {2150, false}}, {StallMs(1000, 1400, 400)}, false, true},
      {"split by a stall as long as the hold", split, {StallMs(1000, 2100, 1100)}, false, true},
      {"split by a stall shorter than the hold", split, {StallMs(1000, 1600, 600)}, false, false},
      {"split, no stall", split, {}, false, false},
      // B's worker stalled from before the read's end across the next
      // spurt's arrival (3000 ms): its stop came after both, before the
      // next spurt's start.
      {"the stop held past the next spurt by a stall across both",
       {{1100, true}, {4480, false}, {4490, true}},
       {StallMs(2400, 4465, 2065)},
       false,
       true},
      {"the stop after the next spurt, no stall", {{1100, true}, {4480, false}, {4490, true}}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureLog log;
    CheckSpeakingAtSpurt("at B, ", spurt, Reports(c.reports),
                         {.slackUs = 350'000, .jitterUs = 0, .untilUs = 3'000'000}, 1'000'000, c.stalls, log);
    ExpectVerdict(log, c.ok, c.inconclusive, "at B, A started speaking");
  }
}

// B's reports of A speaking against the spurts' windows (1000 to 2600 ms
// and 3000 to 4600 ms): one outside every window is as far out as the
// stalls next to it allow; before the first, a capture gap at the
// stream's start may hold A's first spurt back.
TEST(CallScenarioCheckerTest, SpeakingOutsideTheSpurtsWeighsItsStalls) {
  const std::vector<std::pair<int64_t, int64_t>> spurts = {{1'000'000, 2'600'000}, {3'000'000, 4'600'000}};
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, bool>> reports;
    std::vector<Stall> stalls;
    bool ok, inconclusive;
    const char* failure = "";
    bool noSpurt = false;
  };
  const Case cases[] = {
      {"inside, stopping between", {{1500, true}, {2800, false}}, {}, true, false},
      {"before the first, a capture gap at the stream's start",
       {{750, true}},
       {StallMs(200, 651, 451, "capture gap")},
       false,
       true,
       "before any talk spurt"},
      {"before the first, no stall", {{750, true}}, {}, false, false, "before any talk spurt"},
      {"before the first, a shorter stall", {{500, true}}, {StallMs(600, 700, 100)}, false, false,
       "before any talk spurt"},
      {"between spurts, no stall", {{2800, true}}, {}, false, false, "outside every talk spurt"},
      {"with no spurt sent", {{750, true}}, {StallMs(200, 651, 451)}, false, false, "A sent no talk spurt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailureLog log;
    CheckSpeakingInsideSpurts("B: ", Reports(c.reports), c.noSpurt ? decltype(spurts){} : spurts, c.stalls, log);
    ExpectVerdict(log, c.ok, c.inconclusive, c.failure);
  }
}

// B deafened from 1000 to 3000 ms (when asked) over the spurt at 1250 ms,
// the next at 4000 ms: it drops a whole burst (50 packets), fewer only as
// many as the stalls up to the next spurt held back past the deafening.
// A report of A speaking at that spurt (read from 1245 to 2880 ms) is a
// fault by as long as it came after the deafening took effect on B, the
// stalls from then to the next spurt excusing as much.
TEST(CallScenarioCheckerTest, DeafenChecksWeighTheStallsUpToTheNextSpurt) {
  std::vector<TalkSpurt> spurts(3);
  spurts[0].firstArrivalUs = 200'000;
  spurts[1].firstArrivalUs = 1'250'000;
  spurts[2].firstArrivalUs = 4'000'000;
  struct DropCase {
    const char* name;
    uint64_t drops;
    std::vector<Stall> stalls;
    bool ok, inconclusive;
  };
  const DropCase drops[] = {
      {"a whole burst", 50, {}, true, false},
      {"short by a stall after the deafening", 30, {StallMs(3300, 3800, 500, "late arrival at B")}, false, true},
      {"short, no stall", 30, {}, false, false},
      {"short, the stall after the next spurt", 30, {StallMs(4600, 5100, 500, "late arrival at B")}, false,
       false},
  };
  for (const DropCase& c : drops) {
    SCOPED_TRACE(c.name);
    FailureLog log;
    CheckDeafenedDrops("", c.drops, 50, 1'000'000, 3'000'000, spurts, 6'000'000, c.stalls, log);
    ExpectVerdict(log, c.ok, c.inconclusive, "of A's packets while deafened");
  }

  TalkSpurt deafened;
  deafened.firstVoiceUs = 1'250'000;
  deafened.lastSilenceUs = 2'530'000;
  struct SpeakingCase {
    const char* name;
    std::vector<std::pair<int64_t, bool>> reports;
    int64_t tookEffectMs;
    std::vector<Stall> stalls;
    bool ok, inconclusive;
  };
  const SpeakingCase speaking[] = {
      {"silent", {{900, false}}, 1001, {}, true, false},
      // B's worker loop stalled before it applied the deafening, and
      // reported A's packets from before it late.
      {"the deafening applied late by a stall", {{2250, true}}, 2150, {StallMs(1000, 2150, 1150)}, false, true},
      {"the deafening in effect, no stall", {{1350, true}}, 1001, {}, false, false},
      {"the deafening in effect, the stall after the next spurt", {{1350, true}}, 1001, {StallMs(4500, 4900, 400)},
       false, false},
  };
  for (const SpeakingCase& c : speaking) {
    SCOPED_TRACE(c.name);
    FailureLog log;
    CheckSpeakingWhileDeafened("A speaks while B is deafened", deafened, Reports(c.reports),
                               {.slackUs = 350'000, .jitterUs = 0, .untilUs = 4'000'000}, c.tookEffectMs * 1000,
                               c.stalls, log);
    ExpectVerdict(log, c.ok, c.inconclusive, "A speaks while B is deafened");
  }
}

// B's playout of a 1 s tone whose packets reached the relay from 0 to
// 1000 ms, B's blocks drawn as text (# loud, . quiet) from 0 ms on, read
// whole up to the next spurt at 1300 ms: however late B's buffer plays it
// (holding the jitter, learning it with gaps, grown by an earlier stall),
// a tone played short fails.
TEST(CallScenarioCheckerTest, TonePlayoutOfASpurt) {
  const auto blocks = [](std::initializer_list<std::pair<char, int>> runs) {
    std::vector<double> levels;
    for (const auto& [c, n] : runs) levels.insert(levels.end(), static_cast<size_t>(n), c == '#' ? 0.07 : 0.001);
    return levels;
  };
  struct Case {
    const char* name;
    std::vector<double> rendered;
    int64_t jitterMs;
    double minShare, maxShare;
    int64_t carriedMs = 1000;
    // Where the silence lies, from and until in ms; unchecked when empty.
    std::vector<std::pair<int64_t, int64_t>> missMs = {};
  };
  // Learning 300 ms of jitter: expansions of 90, 60 and 100 ms within the
  // first 650 ms, the tone running on 300 ms past its last packet.
  const std::vector<double> learning = blocks({{'.', 7}, {'#', 12}, {'.', 9}, {'#', 20}, {'.', 6}, {'#', 10},
                                               {'.', 10}, {'#', 56}, {'.', 40}});
  const Case cases[] = {
      {"steady, no jitter", blocks({{'.', 5}, {'#', 101}, {'.', 60}}), 0, 1.0, 1.0},
      {"steady buffer holding the jitter", blocks({{'.', 30}, {'#', 100}, {'.', 40}}), 300, 1.0, 1.0},
      {"learning the jitter", learning, 300, 0.8, 1.0},
      {"a buffer an earlier stall grew, 420 ms late", blocks({{'.', 42}, {'#', 100}, {'.', 30}}), 0, 0.8, 1.0},
      {"played half", blocks({{'.', 7}, {'#', 50}, {'.', 110}}), 300, 0.45, 0.55, 1000, {{570, 1070}}},
      {"not played", blocks({{'.', 170}}), 300, 0.0, 0.0, 1000, {{0, 1000}}},
      {"silent in the middle", blocks({{'.', 5}, {'#', 30}, {'.', 40}, {'#', 31}, {'.', 60}}), 0, 0.55, 0.65, 1000,
       {{350, 750}}},
      // A's capture started afresh 300 ms into the burst: the relay saw no
      // packet for that long, and B played all the stream carried.
      {"all of a tone with a gap in it", blocks({{'.', 5}, {'#', 40}, {'.', 30}, {'#', 30}, {'.', 60}}), 0, 1.0, 1.0,
       700},
      {"next spurt's tone is not this one's", blocks({{'.', 130}, {'#', 40}}), 500, 0.0, 0.0},
  };
  BlockClock speaker;
  speaker.Sample(0, 1);
  TalkSpurt spurt;
  spurt.firstToneUs = 0;
  spurt.lastToneUs = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spurt.toneCarriedUs = c.carriedMs * 1000;
    const TonePlayoutWindow window{.drainUs = 450'000, .jitterUs = c.jitterMs * 1000};
    const PlayedTone played = PlayedToneOf(spurt, 1'300'000, c.rendered, speaker, window);
    EXPECT_GE(played.share, c.minShare);
    EXPECT_LE(played.share, c.maxShare);
    if (!c.missMs.empty()) {
      std::vector<std::pair<int64_t, int64_t>> missMs;
      for (const auto& [from, until] : played.missUs) missMs.emplace_back(from / 1000, until / 1000);
      EXPECT_EQ(missMs, c.missMs);
    }
  }
}

// B's playout of a 1 s tone read from 0 to 1450 ms: a fifth of it may be
// silent, and as much more as its packets lost on the way; past that the
// silent time (not only its part beyond the fifth) is weighed against what
// can silence B's playout, which the caller hands in (B's speaker falling
// behind, A's packets late at B; a worker loop's delays silence nothing),
// each stall only as far as it (and its own length after it) overlaps the
// silence.
TEST(CallScenarioCheckerTest, TonePlayoutWeighsTheSilentTime) {
  auto gap = [](int64_t fromMs, int64_t ms) {
    return Stall{fromMs * 1000, (fromMs + ms) * 1000, ms * 1000, "playout gap"};
  };
  // Silent 100 ms of every 230 ms, 480 ms in all, and stalls of 30 to 107
  // ms (497 ms in all) that fall mostly where B played the tone.
  const std::vector<std::pair<int64_t, int64_t>> everyThird = {
      {100, 200}, {330, 430}, {560, 660}, {790, 890}, {1020, 1100}};
  const std::vector<Stall> scattered = {gap(0, 60),   gap(220, 80),   gap(440, 60),  gap(670, 30),
                                        gap(900, 60), gap(1110, 107), gap(1250, 100)};
  std::vector<Stall> onEachSilence;
  for (const auto& [from, until] : everyThird) onEachSilence.push_back(gap(from, until - from));
  struct Case {
    const char* name;
    double share;
    int64_t lostMs;
    std::vector<std::pair<int64_t, int64_t>> missMs;
    std::vector<Stall> silencing;
    bool ok, inconclusive;
  };
  const Case cases[] = {
      {"played whole", 1.0, 0, {}, {}, true, false},
      {"a fifth silent", 0.8, 0, {{600, 800}}, {}, true, false},
      {"short, as much as its packets lost on the way", 0.6, 200, {{600, 1000}}, {}, true, false},
      {"short beyond its loss", 0.5, 200, {{500, 1000}}, {}, false, false},
      // B at volume 0 for half the burst near idle: its one playout gap
      // (105 ms) is less than the silence, though more than the part of it
      // beyond the fifth allowed.
      {"half silent beside a short playout gap", 0.58, 0, {{500, 920}}, {gap(500, 105)}, false, false},
      {"short by a playout gap as long as its silence", 0.6, 0, {{300, 700}}, {gap(300, 420)}, false, true},
      {"short by a stall and its loss", 0.4, 300, {{300, 900}}, {gap(300, 320)}, false, true},
      {"not played at all", 0.0, 0, {{0, 1000}}, {gap(300, 200)}, false, false},
      {"silent in a third of it, stalls beside the silence", 0.52, 0, everyThird, scattered, false, false},
      {"silent in a third of it, a stall on each silence", 0.52, 0, everyThird, onEachSilence, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayedTone played{.share = c.share, .windowUs = 1'000'000, .fromUs = 0, .untilUs = 1'450'000, .missUs = {}};
    for (const auto& [from, until] : c.missMs) played.missUs.emplace_back(from * 1000, until * 1000);
    FailureLog log;
    CheckTonePlayout("B played the tone in only", played, c.lostMs * 1000, c.silencing, log);
    EXPECT_EQ(log.Ok(), c.ok) << log.Why();
    EXPECT_EQ(log.Inconclusive(), c.inconclusive) << log.Why();
    if (!c.ok) {
      EXPECT_EQ(log.Why().find("B played the tone in only") != std::string::npos, true) << log.Why();
    }
  }
}

// A rate bound judged against the same call without the lie: each call's
// outcome with the lie and, after a miss, without it, in the order made.
TEST(ControlCallTest, AMissCountsOnlyWhenTheControlMeetsTheBound) {
  using O = BoundCheck::Outcome;
  struct Case {
    const char* name;
    std::vector<O> outcomes;
    bool passes;
    size_t calls;
    const char* says;
  };
  const Case cases[] = {
      {"met with the lie", {O::kMet}, true, 1, ""},
      {"missed, the control met", {O::kMissed, O::kMet}, false, 2, "without the lie: control"},
      {"both missed, then met", {O::kMissed, O::kMissed, O::kMet}, true, 3, ""},
      {"both missed on every call", {O::kMissed, O::kMissed, O::kMissed, O::kMissed, O::kMissed, O::kMissed},
       false, 6, "every call inconclusive (3 of 3)"},
      {"nothing to tell, then met", {O::kTellsNothing, O::kMet}, true, 2, ""},
      {"nothing to tell, then missed alone", {O::kTellsNothing, O::kMissed, O::kMet}, false, 3, "control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> lies;
    const std::string why = JudgeAgainstControl([&](bool lie) {
      const O outcome = c.outcomes.at(lies.size());
      lies.push_back(lie);
      return BoundCheck{outcome, lie ? "lie" : "control"};
    });
    EXPECT_EQ(why.empty(), c.passes) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(lies.size(), c.calls);
    // A control follows only a miss with the lie.
    for (size_t i = 0; i < lies.size(); ++i) {
      if (!lies[i]) {
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(lies[i - 1]);
        EXPECT_EQ(c.outcomes[i - 1], O::kMissed);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::e2e
