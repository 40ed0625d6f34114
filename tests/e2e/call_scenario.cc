#include "tests/e2e/call_scenario.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/audio_stream_check.h"
#include "tests/e2e/call_client.h"
#include "tests/e2e/machine_delays.h"
#include "tools/program_support.h"
#include "tools/voice_server/lib/voice_server.h"

namespace corvane::e2e {
namespace {

using tools::CapturedRtpPacket;

constexpr const char* kMode = "xsalsa20_poly1305_lite";
constexpr uint32_t kSsrcA = 1111;
constexpr uint32_t kSsrcB = 2222;
constexpr double kToneHz = 440.0;
constexpr int kBurstMs = 1000;
constexpr int kBurstPeriodMs = 2000;
constexpr int kBlockMs = 10;
// Voice activity on the level alone (the detector off, so a tone is speech).
constexpr int64_t kVadLeading = 10;
constexpr int32_t kVadTrailing = 40;
constexpr float kVadThresholdDb = -40.0f;
// Decoded or rendered RMS above this is the tone (a -20 dBFS sine has 0.07).
constexpr double kLevelFloor = 0.02;
// B deafens itself over the second burst, from before its hold-back is
// released until after its silence frames (A's microphone blocks).
constexpr uint64_t kDeafenFromBlock = 175;
constexpr uint64_t kDeafenUntilBlock = 390;
// --fault b-volume-0-half: B plays A at volume 0 over the second half of
// the second burst.
constexpr uint64_t kHalfSilentFromBlock = 230;
constexpr uint64_t kHalfSilentUntilBlock = 280;
// How far B's reports and playout may trail what the relay forwarded: its
// 100 ms speaking step, jitter, a loaded machine.
constexpr int64_t kReportSlackUs = 350'000;
constexpr int64_t kPlayoutDrainUs = 450'000;
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// B's jitter buffer is read at every poll over these blocks of each burst
// after the first, while it holds A's tone; one reading alone is too noisy.
constexpr uint64_t kJitterSampleFromBlock = 40;
constexpr uint64_t kJitterSampleUntilBlock = 95;
// A thread that fell behind by more than a frame stalled. A check on timing
// that misses is put down to load only where the stalls fell in its window
// and took at least as much of it as the check missed by (a stall silences,
// or delays, at most as long as it lasts); elsewhere it is a fault: B's
// playout share allows a fifth of its window, sound in a pause or while
// deafened a tenth, and B's reports trail by up to kReportSlackUs.
constexpr int64_t kFrameToleranceUs = 20'000;
// The relay's jitter the checks can tell from a fault: past it, delays
// reorder a talk spurt's edges so far that B's speaking flickers into the
// next burst and the tone's playout window closes.
constexpr int kMaxCheckedJitterMs = 500;
// B's speaking ends after this long without a voice packet of A.
constexpr int64_t kSpeakingHoldUs = 1'000'000;
// --unmute: its 200 ms playout windows allow a fifth.
constexpr double kUnmuteMinShare = 0.8;

// A posted task's wait on each client's worker loop: the worst, and each
// past kFrameToleranceUs as a stall.
void SampleWorkers(CallClient& a, CallClient& b, MachineDelays& delays, std::vector<Stall>& stalls) {
  for (CallClient* client : {&a, &b}) {
    const int64_t from = SteadyMicros();
    client->OnWorker([](media::Connection&, media::Engine&) {});
    const int64_t delay = SteadyMicros() - from;
    delays.workerUs = std::max(delays.workerUs, delay);
    if (delay > kFrameToleranceUs)
      stalls.push_back({from, from + delay, delay, "worker loop delay"});
  }
}

struct Leg {
  std::string name;
  CallScenarioOptions options;
  FailureLog log;
  MachineDelays delays;
  // Where A's capture or a worker loop fell behind past kFrameToleranceUs.
  std::vector<Stall> stalls;
  // Besides those, for what B hears: where B's speaker fell behind and
  // where A's packets reached B later than the relay's jitter allows.
  std::vector<Stall> stallsAtB;
  Json::Value summary{Json::objectValue};

  void Fail(const std::string& text) { log.Fault(name + ": " + text); }
  // The stalls B's checks weigh.
  std::vector<Stall> AllAtB() const {
    std::vector<Stall> all = stalls;
    all.insert(all.end(), stallsAtB.begin(), stallsAtB.end());
    return all;
  }
  // Those in the window from `fromUs` to `untilUs`.
  StallTime AtB(int64_t fromUs, int64_t untilUs) const { return StallsIn(AllAtB(), fromUs, untilUs); }
  // A check at B that missed its plain allowance by `missUs`: the stalls
  // in its window may excuse as much.
  void FailTimed(const std::string& text, int64_t missUs, int64_t fromUs, int64_t untilUs) {
    log.TimedMiss(name + ": " + text, missUs, AtB(fromUs, untilUs));
  }
};

// Where A's packets reached B (taken by B's connection) later than the
// relay's jitter allows after they reached the relay: the relay's thread or
// B's way in fell behind. A run of late packets is one stall, from when the
// first was due to when the last arrived, as late as the latest.
std::vector<Stall> LateArrivals(const std::vector<CapturedRtpPacket>& sent,
                                const std::vector<std::pair<uint16_t, int64_t>>& arrivals, int64_t jitterUs) {
  std::map<uint16_t, int64_t> arrivedAt(arrivals.begin(), arrivals.end());
  std::vector<Stall> stalls;
  for (const CapturedRtpPacket& p : sent) {
    const auto arrived = arrivedAt.find(p.sequence);
    if (arrived == arrivedAt.end())
      continue;
    const int64_t dueUs = p.arrivalUs + jitterUs;
    const int64_t lateUs = arrived->second - dueUs;
    if (lateUs <= kFrameToleranceUs)
      continue;
    if (!stalls.empty() && dueUs <= stalls.back().untilUs) {
      stalls.back().untilUs = std::max(stalls.back().untilUs, arrived->second);
      stalls.back().us = std::max(stalls.back().us, lateUs);
    } else {
      stalls.push_back({dueUs, arrived->second, lateUs, "late arrival at B"});
    }
  }
  return stalls;
}

// The summary's lists and the result from a run's failures: checks on
// timing that failed while the machine fell behind are told apart; a stream
// fault, if any, leads.
void Conclude(const FailureLog& log, CallScenarioResult* result) {
  for (const auto& [key, list] : {std::pair{"failures", &log.faults}, std::pair{"failuresUnderLoad", &log.underLoad}}) {
    Json::Value texts(Json::arrayValue);
    for (const std::string& text : *list)
      texts.append(text);
    result->summary[key] = texts;
  }
  result->ok = log.Ok();
  result->inconclusive = log.Inconclusive();
  result->why = log.Why();
}

std::vector<uint8_t> FreshKey() {
  std::vector<uint8_t> key(kPacketKeyLength);
  randombytes_buf(key.data(), key.size());
  return key;
}

TransportOptions ClientOptions(bool ptt) {
  TransportOptions options;
  if (ptt) {
    options.inputMode = 2;
    options.inputModeOptions = InputModeOptions{.ptt = PttOptions{.active = false, .priority = false}};
  } else {
    options.inputMode = 1;
    options.inputModeOptions =
        InputModeOptions{.vad = VadOptions{.vadLeading = kVadLeading,
                                           .vadTrailing = kVadTrailing,
                                           .vadThreshold = kVadThresholdDb,
                                           .vadAutoThreshold = -1}};
  }
  return options;
}

AudioExpectations SentAudioExpectations(bool ptt) {
  AudioExpectations expected;
  expected.toneHz = kToneHz;
  expected.floorRms = kLevelFloor;
  expected.minToneRatio = 30.0;
  // A whole burst, and usually both edge frames that hold part of it.
  expected.burstFrames = kBurstMs / 20 + 1;
  expected.pauseFrames = (kBurstPeriodMs - kBurstMs) / 20;
  if (!ptt) {
    // The hold-back releases the packets captured just before the onset;
    // speaking lasts the trailing window after the tone, of which the
    // packets still held back when it ends become silence frames.
    expected.leadingQuiet = static_cast<int>(kVadLeading - 1);
    expected.trailingQuiet = static_cast<int>((kVadTrailing * 10 - (kVadLeading - 1) * 20) / 20);
  }
  return expected;
}

int64_t Median(std::vector<int64_t> values) {
  if (values.empty())
    return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// B's view of A: what the remote user counted, and B's statistics tree
// read in the same worker turn, so that both name the same packets.
struct ReceivedByB {
  uint64_t received = 0;
  uint64_t deafenedDrops = 0;
  Json::Value statistics{Json::objectValue};
};

ReceivedByB ReadReceived(CallClient& b) {
  ReceivedByB r;
  b.OnWorker([&](media::Connection& connection, media::Engine&) {
    const auto& user = connection.FindRemoteUser("a");
    if (!user)
      return;
    const media::ReceiveCounter& counter = user->GetReceiveCounter();
    r.received = counter.GetReceived();
    r.deafenedDrops = user->GetDeafenedDropCount();
    connection.GetStats(r.statistics, -1);
  });
  return r;
}

// A broadcasts its synthetic camera.
bool StartCamera(CallClient& a, std::string* error) {
  bool sending = false;
  a.OnWorker([&](media::Connection& connection, media::Engine& engine) {
    engine.SetVideoInputDevice(0);
    connection.GetLocalUser()->SetVideoBroadcast(true);
    sending = connection.GetLocalUser()->GetVideoStream() != nullptr;
  });
  if (!sending)
    *error = "no video send stream";
  return sending;
}

// B's inbound statistics of A's audio (null when absent).
Json::Value InboundAudioOfA(const Json::Value& stats) {
  for (const Json::Value& entry : stats["inbound"]) {
    if (entry["id"].asString() == "a")
      return entry["audio"];
  }
  return Json::Value();
}

// The relay between A and B, keyed with fresh keys for both.
tools::VoiceServerOptions RelayOptions(std::vector<uint8_t>& keyA, std::vector<uint8_t>& keyB) {
  tools::VoiceServerOptions relayOptions;
  relayOptions.relay = true;
  relayOptions.mode = kMode;
  keyA = FreshKey();
  keyB = FreshKey();
  relayOptions.peerKeys[kSsrcA] = keyA;
  relayOptions.peerKeys[kSsrcB] = keyB;
  return relayOptions;
}

void RunLeg(Leg& leg) {
  const CallScenarioOptions& options = leg.options;
  std::vector<uint8_t> keyA, keyB;
  tools::VoiceServerOptions relayOptions = RelayOptions(keyA, keyB);
  relayOptions.lossPercent = options.lossPercent;
  relayOptions.jitterMs = options.jitterMs;
  relayOptions.seed = options.seed;
  relayOptions.capturePackets = 8192;
  relayOptions.durationMs = (options.seconds + 30) * 1000;
  if (options.fault == CallScenarioOptions::Fault::kRelayDropsVideo)
    relayOptions.faults.withheldSource = kSsrcA + 1;
  tools::VoiceServer relay(std::move(relayOptions));
  std::string error;
  if (!relay.Start(&error))
    return leg.Fail("relay: " + error);

  CallClient a({.userId = "a", .audioSsrc = kSsrcA, .videoSsrc = kSsrcA + 1, .rtxSsrc = kSsrcA + 2,
                .microphone = {.frequencyHz = kToneHz, .levelDbfs = -20.0, .onMs = kBurstMs,
                               .offMs = kBurstPeriodMs - kBurstMs}});
  CallClient b({.userId = "b", .audioSsrc = kSsrcB, .videoSsrc = kSsrcB + 1, .rtxSsrc = kSsrcB + 2,
                .microphone = media::kSilentPattern, .keepRenderLevels = true});
  const uint32_t videoA = options.video ? kSsrcA + 1 : 0;
  // B knows A before A starts talking: a packet forwarded to B before then
  // would be dropped as from an unknown source and miss the count below.
  if (!b.Start(relay.port(), kMode, std::move(keyB), ClientOptions(false), &error))
    return leg.Fail(error);
  b.OnWorker([&](media::Connection& c, media::Engine&) {
    c.MergeUsers("a", kSsrcA, videoA, videoA != 0 ? kSsrcA + 2 : 0);
    if (options.fault == CallScenarioOptions::Fault::kBVolumeZero)
      c.FindRemoteUser("a")->SetLocalVolume(0.0f);
  });
  if (!a.Start(relay.port(), kMode, std::move(keyA), ClientOptions(options.ptt), &error))
    return leg.Fail(error);
  if (options.video) {
    b.WatchVideoOf("a");
    if (!StartCamera(a, &error))
      return leg.Fail("A's camera: " + error);
  }
  a.OnWorker([&](media::Connection& c, media::Engine&) { c.MergeUsers("b", kSsrcB, 0, 0); });

  // A's microphone sets the pace: bursts start every 2 s of its blocks.
  BlockClock microphone, speaker;
  const uint64_t endBlock = static_cast<uint64_t>(options.seconds) * 1000 / kBlockMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds + 10);
  bool pttActive = false, deafened = false, halfSilent = false, halfSilenced = false;
  // B's rendered blocks when the half fault's volume 0 took effect.
  uint64_t halfSilentFromRendered = 0;
  std::vector<int64_t> jitterBufferMs;
  int64_t deafenedFromUs = 0, deafenedUntilUs = 0;
  // When B's worker loop applied the deafening (it drops A's packets from
  // then on); shared, as B's loop may run the task after an early return.
  const auto deafenTookEffectUs = std::make_shared<std::atomic<int64_t>>(0);
  for (;;) {
    const uint64_t blocks = a.device().CapturedBlocks();
    const int64_t now = SteadyMicros();
    microphone.Sample(now, blocks);
    speaker.Sample(now, b.device().RenderedBlocks());
    SampleWorkers(a, b, leg.delays, leg.stalls);
    if (blocks >= endBlock)
      break;
    if (std::chrono::steady_clock::now() > deadline)
      return leg.Fail("A's microphone delivered " + std::to_string(blocks) + " of " +
                      std::to_string(endBlock) + " blocks in time");
    if (options.ptt) {
      const bool burst = blocks % (kBurstPeriodMs / kBlockMs) < kBurstMs / kBlockMs;
      if (burst != pttActive) {
        pttActive = burst;
        a.PostOptions(MakePttActiveOptions(burst, false));
      }
    }
    const uint64_t period = kBurstPeriodMs / kBlockMs;
    if (blocks / period > 0 && blocks % period >= kJitterSampleFromBlock &&
        blocks % period < kJitterSampleUntilBlock && !deafened) {
      const Json::Value inbound = InboundAudioOfA(b.Stats(media::Connection::kStatsInbound));
      if (inbound.isMember("jitterBuffer"))
        jitterBufferMs.push_back(inbound["jitterBuffer"].asInt64());
    }
    // The half fault lasts its 50 blocks of B's playout however late this
    // loop sees A's blocks: a poll held up by a stall must neither skip it
    // nor cut it short.
    if (options.fault == CallScenarioOptions::Fault::kBVolumeZeroHalf) {
      const bool silent = halfSilent ? blocks < kHalfSilentUntilBlock ||
                                           b.device().RenderedBlocks() - halfSilentFromRendered <
                                               kHalfSilentUntilBlock - kHalfSilentFromBlock
                                     : !halfSilenced && blocks >= kHalfSilentFromBlock;
      if (silent != halfSilent) {
        halfSilent = silent;
        halfSilenced = true;
        b.OnWorker([&](media::Connection& c, media::Engine&) {
          if (const auto& user = c.FindRemoteUser("a"))
            user->SetLocalVolume(silent ? 0.0f : 1.0f);
          if (silent)
            halfSilentFromRendered = b.device().RenderedBlocks();
        });
      }
    }
    if (options.deafen) {
      const bool deafen = blocks >= kDeafenFromBlock && blocks < kDeafenUntilBlock;
      if (deafen != deafened) {
        deafened = deafen;
        (deafen ? deafenedFromUs : deafenedUntilUs) = now;
        b.PostOptions(MakeSelfDeafenOptions(deafen), [deafenTookEffectUs, deafen] {
          if (deafen)
            *deafenTookEffectUs = SteadyMicros();
        });
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // A stops talking: else its next bursts keep the relay's delay queue from
  // ever emptying once the jitter outlasts the pause between them.
  a.device().StopRecording();

  // Everything the relay forwarded to B has been taken in by B, once the
  // relay holds none of A's packets back (a delayed one may still pass one
  // B counted). Only datagrams B counted as dropped on the way in, by the
  // kernel with its receive buffer full or by its own bounded queue, may
  // be missing; both count any of A's datagrams, video and reports too.
  ReceivedByB received;
  uint64_t forwarded = 0, missing = 0;
  const auto receiveDrops = [&] {
    return b.ReceiveQueueDrops() + static_cast<uint64_t>(std::max<int64_t>(0, KernelReceiveDrops(b.Port())));
  };
  const int64_t settleFromUs = SteadyMicros();
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    // B's reports of the last spurt come in this wait: its stalls count.
    const int64_t now = SteadyMicros();
    speaker.Sample(now, b.device().RenderedBlocks());
    SampleWorkers(a, b, leg.delays, leg.stalls);
    received = ReadReceived(b);
    const Json::Value report = relay.Report();
    const Json::Value& direction = report["relay"]["directions"]["1111>2222"];
    const std::string source = std::to_string(kSsrcA);
    forwarded = direction["forwardedBySource"][source].asUInt64();
    const int64_t held = report["streams"][source]["packets"].asInt64() - static_cast<int64_t>(forwarded) -
                         direction["droppedBySource"][source].asInt64();
    const uint64_t takenIn = received.received + received.deafenedDrops;
    missing = forwarded > takenIn ? forwarded - takenIn : 0;
    if (held == 0 && takenIn == forwarded)
      break;
    if (std::chrono::steady_clock::now() > settle) {
      const uint64_t dropped = receiveDrops();
      if (takenIn > forwarded || missing > dropped)
        leg.Fail("B took in " + std::to_string(takenIn) + " of the " + std::to_string(forwarded) +
                 " packets the relay forwarded (the relay holds " + std::to_string(held) + " back, B dropped " +
                 std::to_string(dropped) + " datagrams on the way in)");
      else if (held != 0)
        leg.Fail("the relay still holds " + std::to_string(held) + " of A's packets 5 s after A stopped (B took in " +
                 std::to_string(takenIn) + " of the " + std::to_string(forwarded) + " it forwarded)");
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  const int64_t snapshotUs = SteadyMicros();
  const int64_t settledUs = snapshotUs - settleFromUs;
  speaker.Sample(snapshotUs, b.device().RenderedBlocks());
  leg.delays.captureUs = microphone.BehindUs();
  leg.delays.playoutUs = speaker.BehindUs();
  for (const Stall& stall : microphone.Stalls("capture gap")) {
    if (stall.us <= kFrameToleranceUs)
      continue;
    leg.stalls.push_back(stall);
    leg.delays.captureUs = std::max(leg.delays.captureUs, stall.us);
  }
  for (const Stall& stall : speaker.Stalls("playout gap")) {
    if (stall.us > kFrameToleranceUs)
      leg.stallsAtB.push_back(stall);
  }

  const Json::Value report = relay.Report();
  leg.delays.relayUs = report["relay"]["directions"]["1111>2222"]["delayedLateMs"].asInt64() * 1000;
  const std::vector<CapturedRtpPacket> sentA = relay.CapturedPayloads(kSsrcA);
  const std::vector<std::pair<uint16_t, int64_t>> arrivalsAtB = b.RtpArrivalsOf(kSsrcA);
  const std::vector<Stall> late = LateArrivals(sentA, arrivalsAtB, int64_t{options.jitterMs} * 1000);
  leg.stallsAtB.insert(leg.stallsAtB.end(), late.begin(), late.end());
  // Datagrams the relay's socket never read: A's packets missing there.
  const int64_t relayKernelDrops = KernelReceiveDrops(relay.port());
  const std::vector<CapturedRtpPacket> sentB = relay.CapturedPayloads(kSsrcB);
  const std::vector<SpeakingEvent> heardByB = b.SpeakingEvents();
  const std::vector<double> rendered = b.device().RenderedRms();
  const Json::Value statsA = a.Stats(media::Connection::kStatsTransport);
  const Json::Value& statsB = received.statistics;
  const Json::Value inbound = InboundAudioOfA(statsB);

  // At the relay: A's audio, shaped as the options say.
  AudioExpectations expected = SentAudioExpectations(options.ptt);
  if (microphone.Known())
    expected.microphoneStartUs = microphone.BlockUs(0);
  const AudioStreamCheck sent = CheckSentAudio(sentA, expected, leg.stalls,
                                               static_cast<uint64_t>(std::max<int64_t>(0, relayKernelDrops)));
  for (const std::string& failure : sent.failures)
    leg.Fail("relay, A's audio: " + failure);
  for (const TimedFailure& failure : sent.timingFailures)
    leg.log.UnderLoad(leg.name + ": relay, A's audio: " + failure.text, failure.stall);
  // Bursts whose silence frames have surely left by the end; a stall of
  // A's capture at the end may hold back at most one.
  const size_t expectedSpurts = static_cast<size_t>((options.seconds * 1000 - 1800) / kBurstPeriodMs) + 1;
  if (sent.CompleteSpurts() < expectedSpurts) {
    const int64_t lastUs = sentA.empty() ? 0 : sentA.back().arrivalUs;
    leg.log.Timed(leg.name + ": relay saw " + std::to_string(sent.CompleteSpurts()) +
                      " complete talk spurts of A, expected " + std::to_string(expectedSpurts),
                  sent.CompleteSpurts() + 1 == expectedSpurts,
                  StallsIn(leg.stalls, lastUs - int64_t{kBurstPeriodMs} * 1000, snapshotUs));
  }
  // B is silent: its ten silence frames at most.
  for (const CapturedRtpPacket& p : sentB) {
    if (p.payload.size() != 3 || p.payload[0] != 0xF8 || p.payload[1] != 0xFF || p.payload[2] != 0xFE) {
      leg.Fail("relay: B sent a real frame (sequence " + std::to_string(p.sequence) + ")");
      break;
    }
  }
  if (sentB.size() > 10)
    leg.Fail("relay: B sent " + std::to_string(sentB.size()) + " silence frames");

  const Json::Value& relayCounters = report["relay"];
  const Json::Value& ab = relayCounters["directions"]["1111>2222"];
  const uint64_t droppedAB = ab["droppedBySource"][std::to_string(kSsrcA)].asUInt64();
  for (const char* key : {"decryptionFailures", "oversizedDatagrams"})
    if (report[key].asUInt64() != 0)
      leg.Fail(std::string("relay: ") + key + " " + report[key].asString());
  for (const char* key : {"unknownPeerDrops", "queueOverflows"})
    if (relayCounters[key].asUInt64() != 0)
      leg.Fail(std::string("relay: ") + key + " " + relayCounters[key].asString());
  if (options.lossPercent == 0.0 && (ab["rtpDropped"].asUInt64() != 0 || ab["rtcpDropped"].asUInt64() != 0))
    leg.Fail("relay dropped datagrams without loss");
  for (const auto& [name, stats] : {std::pair{"A", statsA}, std::pair{"B", statsB}}) {
    const Json::Value& failures = stats["transport"]["decryptionFailures"];
    if (!failures.isUInt() || failures.asUInt() != 0)
      leg.Fail(std::string(name) + ": decryption failures " + failures.toStyledString());
  }

  // B's statistics of A: Opus, every packet the relay forwarded (less
  // those dropped while deafened or on the way in), loss only where the
  // relay or B's way in dropped, or where A's packets never reached the
  // relay (the relay's check above holds those to its kernel's drops).
  const int64_t lost = inbound["packetsLost"].asInt64();
  if (inbound["codecName"].asString() != "opus")
    leg.Fail("B's statistics: codecName \"" + inbound["codecName"].asString() + "\"");
  if (inbound["packetsReceived"].asUInt64() != forwarded - received.deafenedDrops - missing)
    leg.Fail("B's statistics: packetsReceived " + inbound["packetsReceived"].asString() +
             ", the relay forwarded " + std::to_string(forwarded) + " (" +
             std::to_string(received.deafenedDrops) + " dropped while deafened, " + std::to_string(missing) +
             " on the way in)");
  // Cumulative loss goes negative when packets from before the first one B
  // saw arrive late (jitter reorders them): receiver reports allow that, and
  // packetsReceived above already holds B to every forwarded packet.
  const int64_t missingAtRelay = static_cast<int64_t>(sent.missingInSequence);
  if (options.lossPercent == 0.0 && lost > static_cast<int64_t>(missing) + missingAtRelay)
    leg.Fail("B's statistics: packetsLost " + std::to_string(lost) + ", " + std::to_string(missing) +
             " dropped on the way in, " + std::to_string(missingAtRelay) + " missing at the relay");
  if (options.lossPercent > 0.0) {
    if (droppedAB == 0)
      leg.Fail("relay dropped none of A's packets at " + std::to_string(options.lossPercent) + "% loss");
    // B counts loss from the first packet it received to the highest
    // (RFC 3550), so drops before the first one forwarded and after the
    // last are no loss it can see: exactly the drops between, and those
    // of its way in or of the deafening.
    const int64_t between = ab["droppedBetweenBySource"][std::to_string(kSsrcA)].asInt64();
    const int64_t unseen = static_cast<int64_t>(missing + received.deafenedDrops);
    if (std::llabs(lost - between - missingAtRelay) > unseen)
      leg.Fail("B's statistics: packetsLost " + std::to_string(lost) + ", the relay dropped " +
               std::to_string(between) + " between the first and last packet it forwarded (" +
               std::to_string(droppedAB) + " in all), " + std::to_string(missingAtRelay) +
               " missing at the relay");
    if (inbound["decodingPLC"].asInt() <= 0)
      leg.Fail("B's statistics: decodingPLC " + inbound["decodingPLC"].asString() + " under loss");
  }
  // Deafened by A's microphone blocks: a burst's packets that A's capture
  // or B's way in held back past the deafening are taken as they come.
  // The packets a stall held back reach B up to the next spurt.
  const std::vector<Stall> stallsAtB = leg.AllAtB();
  if (options.deafen)
    CheckDeafenedDrops(leg.name + ": ", received.deafenedDrops, kBurstMs / 20, deafenedFromUs, deafenedUntilUs,
                       sent.spurts, snapshotUs, stallsAtB, leg.log);
  else if (received.deafenedDrops != 0)
    leg.Fail("B dropped " + std::to_string(received.deafenedDrops) + " of A's packets while deafened");

  // B hears each burst: A speaks from the spurt's first packet until its
  // first silence frame, and B plays the tone; nothing between bursts.
  // B's reports follow the packets as they arrive: up to the relay's
  // jitter later, reordered at a spurt's end.
  const int64_t jitterUs = int64_t{options.jitterMs} * 1000;
  auto overlapsDeafen = [&](const TalkSpurt& s) {
    return deafenedFromUs != 0 && s.firstArrivalUs < deafenedUntilUs + kReportSlackUs &&
           s.lastSilenceUs + kReportSlackUs > deafenedFromUs;
  };
  const TonePlayoutWindow playoutWindow{.drainUs = kPlayoutDrainUs, .jitterUs = jitterUs, .floorRms = kLevelFloor};
  auto loudShare = [&](int64_t fromUs, int64_t toUs) {
    return LoudShare(rendered, speaker, kLevelFloor, fromUs, toUs);
  };
  std::vector<std::pair<int64_t, int64_t>> speakingWindows;
  std::vector<SpeakingReport> reportsOfA;
  for (const SpeakingEvent& e : heardByB) {
    if (e.userId == "a")
      reportsOfA.push_back({e.atUs, e.flags != 0});
  }
  std::vector<int64_t> onsetLatenciesUs;
  std::set<uint16_t> arrivedAtB;
  for (const auto& [sequence, atUs] : arrivalsAtB)
    arrivedAtB.insert(sequence);
  Json::Value heard(Json::arrayValue);
  for (size_t i = 0; i < sent.spurts.size(); ++i) {
    const TalkSpurt& s = sent.spurts[i];
    const std::string name = "B, spurt " + std::to_string(i);
    speakingWindows.emplace_back(s.firstArrivalUs - 5'000,
                                 (s.complete ? s.lastSilenceUs : snapshotUs) + kReportSlackUs + jitterUs);
    if (microphone.Known() && i > 0) {
      const int64_t period = int64_t{kBurstPeriodMs} * 1000;
      const int64_t burst = (s.firstToneUs - microphone.BlockUs(0) + period / 2) / period;
      onsetLatenciesUs.push_back(s.firstToneUs - microphone.BlockUs(0) - burst * period);
    }
    if (!s.complete || s.lastSilenceUs + kReportSlackUs + jitterUs > snapshotUs)
      continue;
    const bool deaf = overlapsDeafen(s);
    Json::Value entry(Json::objectValue);
    entry["deafened"] = deaf;
    if (deaf && (s.firstArrivalUs < deafenedFromUs || s.lastSilenceUs > deafenedUntilUs)) {
      heard.append(entry);
      continue;  // straddles a change of deafening
    }
    // Whether A still speaks is read before the next spurt can reach B.
    const int64_t nextArrivalUs = i + 1 < sent.spurts.size() ? sent.spurts[i + 1].firstArrivalUs : INT64_MAX;
    const SpeakingWindows windows{.slackUs = kReportSlackUs, .jitterUs = jitterUs, .untilUs = nextArrivalUs};
    const SpeakingReports speaking = SpeakingAround(s, reportsOfA, windows);
    // Read whole, up to the next spurt: B's buffer plays it as late as it
    // holds.
    const PlayedTone played = PlayedToneOf(s, nextArrivalUs, rendered, speaker, playoutWindow);
    const double tone = played.share;
    entry["speakingStarts"] = speaking.starts;
    entry["speakingStops"] = speaking.stops;
    entry["loudShare"] = tone;
    heard.append(entry);
    // Playout `share` of a window beyond what it allows, in time.
    auto beyond = [](double share, double allowed, int64_t windowUs) {
      return static_cast<int64_t>(std::abs(share - allowed) * static_cast<double>(windowUs));
    };
    if (deaf) {
      CheckSpeakingWhileDeafened(leg.name + ": " + name + ": A speaks while B is deafened", s, reportsOfA, windows,
                                 deafenTookEffectUs->load(), stallsAtB, leg.log);
      if (tone > 0.1)
        leg.FailTimed(name + ": B plays A while deafened", beyond(tone, 0.1, played.windowUs), deafenedFromUs,
                      played.untilUs);
      continue;
    }
    if (options.video) {
      // A user with a video source never speaks.
      if (speaking.starts != 0)
        leg.Fail(name + ": at B, A speaks though it has video");
    } else {
      CheckSpeakingAtSpurt(leg.name + ": " + name + ": at B, ", s, reportsOfA, windows, kSpeakingHoldUs, stallsAtB,
                           leg.log);
    }
    // The tone lost on the way, by its packets that never reached B. A
    // spurt without tone (the relay's check tells why) has none to play.
    int64_t lostUs = 0;
    for (size_t k = s.firstIndex; k < sentA.size() && sentA[k].arrivalUs <= s.lastToneUs; ++k) {
      if (sentA[k].arrivalUs >= s.firstToneUs && !arrivedAtB.contains(sentA[k].sequence))
        lostUs += 20'000;
    }
    if (s.tone > 0)
      CheckTonePlayout(leg.name + ": " + name + ": B played the tone in only", played, lostUs, leg.stallsAtB,
                       leg.log);
    if (i + 1 < sent.spurts.size()) {
      const int64_t pauseFromUs = s.lastSilenceUs + kPlayoutDrainUs;
      const int64_t pauseUntilUs = sent.spurts[i + 1].firstToneUs;
      const double gap = loudShare(pauseFromUs, pauseUntilUs);
      if (gap > 0.1)
        leg.FailTimed(name + ": B played sound in " + std::to_string(gap) + " of the pause after it",
                      beyond(gap, 0.1, pauseUntilUs - pauseFromUs), pauseFromUs, pauseUntilUs);
    }
  }
  // A late stop of A's microphone lets it begin one more burst.
  if (sent.unfinishedFromUs != 0)
    speakingWindows.emplace_back(sent.unfinishedFromUs - 5'000, INT64_MAX);
  if (!options.video)
    CheckSpeakingInsideSpurts(leg.name + ": B: ", reportsOfA, speakingWindows, stallsAtB, leg.log);

  Json::Value video(Json::objectValue);
  if (options.video) {
    // B renders A's camera at the size A sends; the relay sees VP8 in
    // packets of at most 1200 bytes.
    const ReceivedVideo frames = b.ReceivedVideoOf();
    video["streamId"] = frames.streamId;
    video["frames"] = Json::UInt64(frames.frames);
    video["width"] = frames.width;
    video["height"] = frames.height;
    // Retransmissions alone decode a few frames: B sees A's camera through
    // its primary source, and at least half the frames A sent (one RTP
    // timestamp each) unless the stalls took as long as the rest.
    const std::string primary = std::to_string(kSsrcA + 1);
    const uint64_t forwardedVideo = ab["forwardedBySource"][primary].asUInt64();
    if (forwardedVideo == 0)
      leg.Fail("relay forwarded none of A's primary video (source " + primary + ")");
    if (frames.frames < static_cast<uint64_t>(options.seconds) * 5)
      leg.Fail("B's sink for A's stream got " + std::to_string(frames.frames) + " frames");
    const std::vector<CapturedRtpPacket> videoA = relay.CapturedPayloads(kSsrcA + 1);
    std::set<uint32_t> timestamps;
    for (const CapturedRtpPacket& p : videoA)
      timestamps.insert(p.timestamp);
    const uint64_t sentFrames = timestamps.size();
    video["framesSentByA"] = Json::UInt64(sentFrames);
    video["primaryForwarded"] = Json::UInt64(forwardedVideo);
    if (!videoA.empty() && frames.frames * 2 < sentFrames) {
      const int64_t spanUs = videoA.back().arrivalUs - videoA.front().arrivalUs;
      const int64_t frameUs = spanUs / static_cast<int64_t>(sentFrames);
      leg.FailTimed("B's sink for A's stream got " + std::to_string(frames.frames) + " of the " +
                        std::to_string(sentFrames) + " frames A sent",
                    static_cast<int64_t>(sentFrames / 2 - frames.frames) * frameUs, videoA.front().arrivalUs,
                    snapshotUs);
    }
    if (frames.width != 640 || frames.height != 480)
      leg.Fail("B's sink for A's stream got " + std::to_string(frames.width) + "x" +
               std::to_string(frames.height) + " frames");
    size_t largest = 0;
    for (const CapturedRtpPacket& p : videoA) {
      largest = std::max(largest, p.size);
      if (p.payloadType != 101) {
        leg.Fail("relay: A's video in payload type " + std::to_string(p.payloadType));
        break;
      }
    }
    video["relayPackets"] = Json::UInt64(videoA.size());
    video["largestPacket"] = Json::UInt64(largest);
    if (videoA.empty())
      leg.Fail("relay: no video from A");
    if (largest > 1200)
      leg.Fail("relay: a video packet of " + std::to_string(largest) + " bytes");
  }

  Json::Value& summary = leg.summary;
  if (options.video)
    summary["video"] = video;
  summary["name"] = leg.name;
  summary["machine"] = leg.delays.ToJson();
  // Each stall: what fell behind, from when in A's microphone time, how far.
  Json::Value stalls(Json::arrayValue);
  for (const Stall& stall : leg.stalls) {
    Json::Value entry(Json::arrayValue);
    entry.append(stall.what);
    entry.append(Json::Int64(microphone.Known() ? (stall.fromUs - microphone.BlockUs(0)) / 1000 : -1));
    entry.append(Json::Int64(stall.us / 1000));
    stalls.append(entry);
  }
  summary["machine"]["stalls"] = stalls;
  summary["sentAudio"] = sent.ToJson();
  summary["heardByB"] = heard;
  Json::Value relaySummary(Json::objectValue);
  for (const char* key : {"packetsDecrypted", "decryptionFailures", "oversizedDatagrams", "pingsEchoed"})
    relaySummary[key] = report[key];
  relaySummary["relay"] = relayCounters;
  // Datagrams its socket's kernel dropped (-1: not found).
  relaySummary["kernelDrops"] = Json::Int64(relayKernelDrops);
  summary["relay"] = relaySummary;
  Json::Value bSummary(Json::objectValue);
  bSummary["deafenedDrops"] = Json::UInt64(received.deafenedDrops);
  Json::Value statistics(Json::objectValue);
  for (const char* key :
       {"codecName", "packetsReceived", "packetsLost", "decodingPLC", "jitterBuffer", "jitterBufferPreferred"})
    statistics[key] = inbound[key];
  statistics["jitterBufferMidBurst"] = Json::Int64(Median(jitterBufferMs));
  bSummary["statisticsOfA"] = statistics;
  bSummary["forwardedByRelay"] = Json::UInt64(forwarded);
  // A's packets missing at B, and the datagrams its way in dropped.
  bSummary["missingOfA"] = Json::UInt64(missing);
  bSummary["receiveDrops"] = Json::UInt64(receiveDrops());
  // How long after A's last block B took to count all the relay forwarded.
  bSummary["settledMs"] = Json::Int64(settledUs / 1000);
  bSummary["renderedBlocks"] = Json::UInt64(rendered.size());
  bSummary["decryptionFailures"] = statsB["transport"]["decryptionFailures"];
  // A's speaking as B reported it, in ms of A's microphone time.
  Json::Value reports(Json::arrayValue);
  for (const SpeakingEvent& e : heardByB) {
    if (e.userId != "a")
      continue;
    Json::Value report(Json::arrayValue);
    report.append(Json::Int64(microphone.Known() ? (e.atUs - microphone.BlockUs(0)) / 1000 : -1));
    report.append(e.flags);
    reports.append(report);
  }
  bSummary["speakingOfA"] = reports;
  summary["b"] = bSummary;
  summary["onsetLatencyMs"] = Json::Int64(Median(onsetLatenciesUs) / 1000);
}

Json::Value OptionsJson(const CallScenarioOptions& o) {
  Json::Value json(Json::objectValue);
  json["seconds"] = o.seconds;
  json["loss"] = o.lossPercent;
  json["jitterMs"] = o.jitterMs;
  json["seed"] = Json::UInt64(o.seed);
  json["ptt"] = o.ptt;
  json["video"] = o.video;
  json["deafen"] = o.deafen;
  if (o.fault != CallScenarioOptions::Fault::kNone)
    json["fault"] = o.fault == CallScenarioOptions::Fault::kBVolumeZero       ? "b-volume-0"
                    : o.fault == CallScenarioOptions::Fault::kBVolumeZeroHalf ? "b-volume-0-half"
                                                                               : "relay-drops-video";
  return json;
}

}  // namespace

// The longest gap between consecutive packets arriving from 'fromUs' to
// 'untilUs', in ms (-1 with fewer than two).
double LongestGapMs(const std::vector<CapturedRtpPacket>& packets, int64_t fromUs, int64_t untilUs) {
  int64_t last = 0, longest = -1000;
  for (const CapturedRtpPacket& p : packets) {
    if (p.arrivalUs < fromUs || p.arrivalUs > untilUs)
      continue;
    if (last != 0)
      longest = std::max(longest, p.arrivalUs - last);
    last = p.arrivalUs;
  }
  return static_cast<double>(longest) / 1000.0;
}

CallScenarioResult RunMergeBurst(const CallScenarioOptions& options) {
  CallScenarioResult result;
  Json::Value& summary = result.summary;
  const int users = options.mergeBurst;
  tools::VoiceServerOptions relayOptions;
  relayOptions.relay = true;
  relayOptions.mode = kMode;
  std::vector<uint8_t> keyA = FreshKey();
  relayOptions.peerKeys[kSsrcA] = keyA;
  relayOptions.replaySenders = users;
  relayOptions.capturePackets = 8192;
  relayOptions.durationMs = 60 * 1000;
  const uint32_t speakers = relayOptions.replayBaseSsrc;
  tools::VoiceServer relay(std::move(relayOptions));
  std::string error;
  auto fail = [&](const std::string& why) {
    result.why = why;
    return result;
  };
  if (!relay.Start(&error))
    return fail("relay: " + error);
  CallClient a({.userId = "a", .audioSsrc = kSsrcA, .videoSsrc = kSsrcA + 1, .rtxSsrc = kSsrcA + 2,
                .microphone = {.frequencyHz = kToneHz, .levelDbfs = -20.0, .onMs = 1000, .offMs = 0},
                .logLevel = 4,
                .moduleConnection = true});
  if (!a.Start(relay.port(), kMode, std::move(keyA), ClientOptions(true), &error))
    return fail(error);
  a.PostOptions(MakePttActiveOptions(true, false));
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  pause(1500);
  const int64_t quietFrom = SteadyMicros();
  pause(1000);
  const int64_t mergeAt = SteadyMicros();
  for (int i = 0; i < users; ++i) {
    const uint32_t video = 300000 + 2 * static_cast<uint32_t>(i);
    a.MergeUsersAsTheModule("r" + std::to_string(i), speakers + static_cast<uint32_t>(i), video, video + 1);
  }
  // Every user has its video stream once the merges ran on the worker
  // loop; a slow machine (a sanitizer's) takes longer, so that is waited
  // for, the deadline only against merges that never finish. The window
  // lasts at least 1.5 s, as the drops are counted over it.
  size_t merged = 0, withVideo = 0;
  auto count = [&] {
    merged = withVideo = 0;
    a.OnWorker([&](media::Connection& c, media::Engine&) {
      for (const auto& user : c.GetRemoteUsers()) {
        ++merged;
        withVideo += user->GetVideoReceiveStream() != nullptr ? 1 : 0;
      }
    });
    return withVideo == static_cast<size_t>(users);
  };
  constexpr int64_t kMergeDeadlineUs = 60'000'000;
  while (!count() && SteadyMicros() - mergeAt < kMergeDeadlineUs)
    pause(50);
  if (SteadyMicros() - mergeAt < 1'500'000)
    pause(static_cast<int>(1500 - (SteadyMicros() - mergeAt) / 1000));
  const uint64_t dropsAfterMerge = a.ReceiveQueueDrops();
  const int64_t destroyAt = SteadyMicros();
  for (int i = 0; i < users; ++i)
    a.DestroyUserAsTheModule("r" + std::to_string(i));
  pause(1500);
  const int64_t endAt = SteadyMicros();
  const uint64_t drops = a.ReceiveQueueDrops();
  const std::vector<CapturedRtpPacket> sent = relay.CapturedPayloads(kSsrcA);
  const Json::Value report = relay.Report();
  relay.Stop();

  summary["users"] = users;
  summary["merged"] = Json::UInt64(merged);
  summary["mergedWithVideo"] = Json::UInt64(withVideo);
  summary["packetsOfA"] = Json::UInt64(sent.size());
  summary["longestSendGapMs"]["before"] = LongestGapMs(sent, quietFrom, mergeAt);
  summary["longestSendGapMs"]["merging"] = LongestGapMs(sent, mergeAt, destroyAt);
  summary["longestSendGapMs"]["destroying"] = LongestGapMs(sent, destroyAt, endAt);
  summary["receiveDrops"]["merging"] = Json::UInt64(dropsAfterMerge);
  summary["receiveDrops"]["destroying"] = Json::UInt64(drops - dropsAfterMerge);
  summary["replayPacketsSent"] = report["replay"]["packetsSent"];
  summary["decryptionFailures"] = report["decryptionFailures"];
  // Times are printed, not judged; A must have sent throughout.
  if (LongestGapMs(sent, quietFrom, endAt) < 0)
    return fail("the relay saw no audio of A");
  if (withVideo != static_cast<size_t>(users))
    return fail(std::to_string(withVideo) + " of " + std::to_string(users) +
                " users merged with video in 60 s");
  result.ok = true;
  return result;
}

// B mutes A a while into a burst and unmutes it in the pause after: the
// packets that kept entering A's stream meanwhile must not play (B renders
// silence), and the next burst plays again.
CallScenarioResult RunUnmute() {
  CallScenarioResult result;
  Json::Value& summary = result.summary;
  auto fail = [&](const std::string& why) {
    result.why = why;
    return result;
  };
  std::vector<uint8_t> keyA, keyB;
  tools::VoiceServerOptions relayOptions = RelayOptions(keyA, keyB);
  relayOptions.durationMs = 30 * 1000;
  tools::VoiceServer relay(std::move(relayOptions));
  std::string error;
  if (!relay.Start(&error))
    return fail("relay: " + error);
  // Bursts of 1 s every 2 s of A's microphone blocks.
  CallClient a({.userId = "a", .audioSsrc = kSsrcA,
                .microphone = {.frequencyHz = kToneHz, .levelDbfs = -20.0, .onMs = kBurstMs,
                               .offMs = kBurstPeriodMs - kBurstMs}});
  CallClient b({.userId = "b", .audioSsrc = kSsrcB, .microphone = media::kSilentPattern,
                .keepRenderLevels = true});
  if (!b.Start(relay.port(), kMode, std::move(keyB), ClientOptions(false), &error))
    return fail(error);
  b.OnWorker([&](media::Connection& c, media::Engine&) { c.MergeUsers("a", kSsrcA, 0, 0); });
  if (!a.Start(relay.port(), kMode, std::move(keyA), ClientOptions(false), &error))
    return fail(error);
  a.OnWorker([&](media::Connection& c, media::Engine&) { c.MergeUsers("b", kSsrcB, 0, 0); });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // How far the machine fell behind, sampled at every poll.
  BlockClock microphone, speaker;
  MachineDelays delays;
  std::vector<Stall> stalls;
  auto waitUntil = [&](auto done) {
    for (;;) {
      const int64_t now = SteadyMicros();
      microphone.Sample(now, a.device().CapturedBlocks());
      speaker.Sample(now, b.device().RenderedBlocks());
      delays.captureUs = microphone.BehindUs();
      delays.playoutUs = speaker.BehindUs();
      SampleWorkers(a, b, delays, stalls);
      if (done())
        return true;
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(kPollInterval);
    }
  };
  auto atBlock = [&](uint64_t block) { return [&a, block] { return a.device().CapturedBlocks() >= block; }; };
  // Blocks of B's playout from `from` on, `count` of them (fewer at the end).
  auto rendered = [&](size_t from, size_t count) {
    const std::vector<double> all = b.device().RenderedRms();
    from = std::min(from, all.size());
    return std::vector<double>(all.begin() + from, all.begin() + std::min(all.size(), from + count));
  };
  auto loudShare = [](const std::vector<double>& levels) {
    const auto loud = std::count_if(levels.begin(), levels.end(), [](double l) { return l > kLevelFloor; });
    return levels.empty() ? 0.0 : static_cast<double>(loud) / static_cast<double>(levels.size());
  };
  auto mute = [&](bool muted) {
    b.OnWorker([&](media::Connection& c, media::Engine&) {
      if (const auto& user = c.FindRemoteUser("a"))
        user->SetLocalMute(muted);
    });
  };
  constexpr uint64_t kBurst = kBurstMs / kBlockMs, kPeriod = kBurstPeriodMs / kBlockMs;
  // 200 ms of B's playout just before the mute, 700 ms into the burst.
  if (!waitUntil(atBlock(kBurst * 7 / 10)))
    return fail("A's microphone stalled");
  const double before = loudShare(rendered(b.device().RenderedRms().size() - 20, 20));
  const int64_t mutedUs = SteadyMicros();
  mute(true);
  // Unmuted 600 ms into the pause (A's trailing silence has been sent); B's
  // next 300 ms of playout end before A's next burst can reach it.
  if (!waitUntil(atBlock(kBurst + (kPeriod - kBurst) * 6 / 10)))
    return fail("A's microphone stalled");
  mute(false);
  const int64_t unmutedUs = SteadyMicros();
  const size_t unmutedAt = b.device().RenderedRms().size();
  constexpr size_t kAfterBlocks = 30;
  if (!waitUntil([&] { return b.device().RenderedRms().size() >= unmutedAt + kAfterBlocks; }))
    return fail("B's speaker stalled");
  const std::vector<double> after = rendered(unmutedAt, kAfterBlocks);
  const int64_t afterUntilUs = SteadyMicros();
  // 200 ms of playout 600 ms into the next burst.
  if (!waitUntil(atBlock(kPeriod + kBurst * 6 / 10)))
    return fail("A's microphone stalled");
  const double next = loudShare(rendered(b.device().RenderedRms().size() - 20, 20));
  const int64_t nextUs = SteadyMicros();
  for (const BlockClock* clock : {&microphone, &speaker}) {
    for (const Stall& stall : clock->Stalls(clock == &microphone ? "capture gap" : "playout gap")) {
      if (stall.us > kFrameToleranceUs)
        stalls.push_back(stall);
    }
  }

  Json::Value levels(Json::arrayValue);
  for (size_t i = 0; i < after.size(); i += 10) {
    double sum = 0;
    const size_t end = std::min(after.size(), i + 10);
    for (size_t k = i; k < end; ++k)
      sum += after[k] * after[k];
    levels.append(std::sqrt(sum / static_cast<double>(end - i)));
  }
  summary["loudShareBeforeMute"] = before;
  summary["rmsPer100MsAfterUnmute"] = levels;
  summary["loudShareNextBurst"] = next;
  summary["machineDelays"] = delays.ToJson();
  // Each playout window allows what the stalls in it took beyond its
  // plain allowance; the one after the unmute ends 100 ms before A's next
  // burst can reach B.
  FailureLog log;
  constexpr int64_t kShareWindowUs = 200'000;
  if (before < kUnmuteMinShare)
    log.TimedMiss("B played A's tone in only " + std::to_string(before) + " of the 200 ms before the mute",
                  static_cast<int64_t>((kUnmuteMinShare - before) * kShareWindowUs),
                  StallsIn(stalls, mutedUs - kShareWindowUs, mutedUs));
  if (loudShare(after) > 0)
    log.TimedMiss("B played sound in " + std::to_string(loudShare(after)) + " of the 300 ms after the unmute",
                  static_cast<int64_t>(loudShare(after) * 300'000), StallsIn(stalls, unmutedUs, afterUntilUs));
  if (next < kUnmuteMinShare)
    log.TimedMiss("B played A's next burst in only " + std::to_string(next) + " of 200 ms",
                  static_cast<int64_t>((kUnmuteMinShare - next) * kShareWindowUs),
                  StallsIn(stalls, nextUs - kShareWindowUs, nextUs));
  Conclude(log, &result);
  return result;
}

CallScenarioResult RunCallScenario(const CallScenarioOptions& options) {
  CallScenarioResult result;
  if (sodium_init() < 0) {
    result.why = "libsodium did not initialise";
    return result;
  }
  if (options.mergeBurst > 0)
    return RunMergeBurst(options);
  if (options.unmute)
    return RunUnmute();
  std::vector<Leg> legs;
  if (options.jitterMs > 0) {
    // Long enough for B's jitter buffer to settle, short enough to keep the
    // whole run within a few seconds.
    CallScenarioOptions plain = options;
    plain.seconds = std::min(options.seconds, 3);
    plain.jitterMs = 0;
    plain.lossPercent = 0.0;
    plain.deafen = false;
    legs.push_back(Leg{.name = "baseline", .options = plain, .log = {}, .delays = {}, .stalls = {}, .stallsAtB = {}});
  }
  legs.push_back(Leg{.name = "call", .options = options, .log = {}, .delays = {}, .stalls = {}, .stallsAtB = {}});

  result.summary["options"] = OptionsJson(options);
  result.summary["legs"] = Json::Value(Json::arrayValue);
  FailureLog log;
  for (Leg& leg : legs) {
    RunLeg(leg);
    result.summary["legs"].append(leg.summary);
    log.Add(leg.log);
  }
  const Json::Value& call = legs.back().summary;
  if (options.jitterMs > 0) {
    // B's jitter buffer grows to absorb the relay's delays. On a loaded
    // machine the baseline's own scheduling delays can grow it as much, so
    // holding half the jitter counts as grown too (an unadapted one holds
    // about 20 ms).
    const int64_t plain = legs.front().summary["b"]["statisticsOfA"]["jitterBufferMidBurst"].asInt64();
    const int64_t jittered = call["b"]["statisticsOfA"]["jitterBufferMidBurst"].asInt64();
    const bool grown = plain >= 0 && (jittered > plain || jittered >= options.jitterMs / 2);
    // A baseline that fell behind holds as much without jitter: load.
    if (!grown)
      log.TimedMiss("B's jitter buffer holds " + std::to_string(jittered) + " ms with " +
                        std::to_string(options.jitterMs) + " ms of jitter, " + std::to_string(plain) +
                        " ms without (baseline)",
                    kFrameToleranceUs, legs.front().AtB(0, INT64_MAX));
  }
  result.summary["onsetLatencyMs"] = call["onsetLatencyMs"];
  result.summary["inputMode"] = options.ptt ? "push to talk" : "voice activity";
  // Push to talk sends at once; voice activity holds vadLeading - 1 packets.
  result.summary["expectedVadGapMs"] = Json::Int64((kVadLeading - 1) * 20);
  Conclude(log, &result);
  return result;
}

std::string CallScenarioUsage() {
  return "usage: corvane_call_scenario [options]\n"
         "  --seconds N      length of the call in A's microphone time, 3 to 60 (default 6)\n"
         "  --loss PERCENT   the relay drops this share of datagrams, 0 to 100\n"
         "  --jitter-ms N    the relay delays datagrams by 0 to N ms, up to 500 (more reorders\n"
         "                   a talk spurt past what B's speaking and playout show); a plain\n"
         "                   baseline call (3 s at most) runs first\n"
         "  --seed N         seed of the relay's loss and delays (default 1)\n"
         "  --ptt            A pushes to talk for each burst instead of voice activity\n"
         "  --video          A also sends its camera\n"
         "  --deafen         B deafens itself across the second burst\n"
         "  --merge-burst N  instead: A holds push to talk with N replayed speakers and\n"
         "                   merges, then destroys, N video users as the voice module\n"
         "                   does; prints the longest send gaps and receive drops\n"
         "  --unmute         instead: B mutes A in a burst, unmutes it in the pause after\n"
         "                   and must stay silent until the next burst\n"
         "  --fault KIND     a fault put in for the checks to find: b-volume-0 (B plays A\n"
         "                   at volume 0), b-volume-0-half (at volume 0 for half the second\n"
         "                   burst; needs --seconds 4 or more) or relay-drops-video (the\n"
         "                   relay forwards none of A's primary video source)\n"
         "  --help, -h       this text\n"
         "Prints a JSON summary, then \"RESULT ok\" (exit 0), \"RESULT fail: <why>\" (exit 1)\n"
         "or, when only checks on timing failed while the machine fell behind by more than\n"
         "they allow, \"RESULT inconclusive: <why>\" (exit 3): the run tells nothing.\n";
}

bool ParseCallScenarioArguments(const std::vector<std::string>& args, CallScenarioOptions* options,
                                bool* help, std::string* error) {
  CallScenarioOptions parsed;
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool takesValue = arg == "--seconds" || arg == "--loss" || arg == "--jitter-ms" || arg == "--seed" ||
                            arg == "--merge-burst" || arg == "--fault";
    if (takesValue && i + 1 == args.size()) {
      *error = arg + " needs a value";
      return false;
    }
    const char* value = takesValue ? args[++i].c_str() : nullptr;
    long long n = 0;
    auto number = [&](long long min, long long max) {
      if (tools::ParseNumberArgument(value, min, max, &n))
        return true;
      *error = arg + " takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
               ", not " + value;
      return false;
    };
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return true;
    } else if (arg == "--seconds") {
      if (!number(3, 60))
        return false;
      parsed.seconds = static_cast<int>(n);
    } else if (arg == "--loss") {
      if (!tools::ParsePercentArgument(value, &parsed.lossPercent)) {
        *error = std::string("--loss takes a percentage from 0 to 100, not ") + value;
        return false;
      }
    } else if (arg == "--jitter-ms") {
      if (!number(0, kMaxCheckedJitterMs))
        return false;
      parsed.jitterMs = static_cast<int>(n);
    } else if (arg == "--seed") {
      if (!number(0, INT64_MAX))
        return false;
      parsed.seed = static_cast<uint64_t>(n);
    } else if (arg == "--ptt") {
      parsed.ptt = true;
    } else if (arg == "--video") {
      parsed.video = true;
    } else if (arg == "--deafen") {
      parsed.deafen = true;
    } else if (arg == "--unmute") {
      parsed.unmute = true;
    } else if (arg == "--fault") {
      if (std::string(value) == "b-volume-0") {
        parsed.fault = CallScenarioOptions::Fault::kBVolumeZero;
      } else if (std::string(value) == "b-volume-0-half") {
        parsed.fault = CallScenarioOptions::Fault::kBVolumeZeroHalf;
      } else if (std::string(value) == "relay-drops-video") {
        parsed.fault = CallScenarioOptions::Fault::kRelayDropsVideo;
      } else {
        *error = std::string("--fault takes b-volume-0, b-volume-0-half or relay-drops-video, not ") + value;
        return false;
      }
    } else if (arg == "--merge-burst") {
      if (!number(1, tools::kMaxReplaySenders))
        return false;
      parsed.mergeBurst = static_cast<int>(n);
    } else {
      *error = "unknown argument " + arg;
      return false;
    }
  }
  if (parsed.fault == CallScenarioOptions::Fault::kRelayDropsVideo && !parsed.video) {
    *error = "--fault relay-drops-video needs --video";
    return false;
  }
  // The half-silent burst must end, and B's checks of it with it.
  if (parsed.fault == CallScenarioOptions::Fault::kBVolumeZeroHalf && parsed.seconds < 4) {
    *error = "--fault b-volume-0-half needs --seconds 4 or more";
    return false;
  }
  // The burst after the deafened one must be heard in full.
  if (parsed.deafen && parsed.seconds < 6) {
    *error = "--deafen needs --seconds 6 or more";
    return false;
  }
  *options = parsed;
  return true;
}

}  // namespace corvane::e2e
