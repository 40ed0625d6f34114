#pragma once

#include <jsoncpp/json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/machine_delays.h"
#include "tools/voice_server/lib/voice_server.h"

// Checks one sender's audio as the relay captured it: tone bursts shaped by
// the local user's transport into talk spurts, each followed by ten silence
// frames and then nothing until the next burst.
namespace corvane::e2e {

enum class PacketKind {
  kTone,   // decoded level above the floor
  kQuiet,  // below it: the hold-back before the tone, the trailing window after
};

struct AudioExpectations {
  int payloadType = 120;
  double toneHz = 440.0;
  // Decoded RMS (fraction of full scale) that separates tone from quiet.
  double floorRms = 0.02;
  // Tone power over its neighbours at least this (linear power).
  double minToneRatio = 100.0;
  // Quiet frames before and after the tone of each spurt, and the tone
  // frames of a whole burst, each within `tolerance`; the first spurt is
  // exempt (it starts with the microphone).
  int leadingQuiet = 0;
  int trailingQuiet = 0;
  int burstFrames = 50;
  // Frames of the microphone's pause between bursts.
  int pauseFrames = 50;
  int tolerance = 2;
  // Between the last silence frame and the next spurt at least this long.
  int minGapMs = 100;
  // When the microphone's first block was due (steady clock; 0: unknown):
  // its first burst's tone ends `burstFrames` later.
  int64_t microphoneStartUs = 0;
};

// One talk spurt: from the change to speaking to the transport's silence
// frames.
struct TalkSpurt {
  size_t firstIndex = 0;  // into the captured packets
  int leadingQuiet = 0;
  int tone = 0;
  int trailingQuiet = 0;
  // Trailing frames the encoder made of digital silence: the same three
  // bytes as a silence frame, but sent as audio.
  int trailingEncoderSilence = 0;
  int silenceFrames = 0;  // the transport's, after the spurt
  bool complete = false;  // followed by its ten silence frames
  int64_t firstArrivalUs = 0;
  int64_t firstVoiceUs = 0;  // the first packet that is not F8 FF FE
  int64_t firstToneUs = 0;
  int64_t lastToneUs = 0;
  // How much of the tone the stream carried as it reached the relay: from
  // its first tone packet to its last, less the gaps in which none came (a
  // stalled capture sends nothing, then what it held at once, or starts
  // afresh without it).
  int64_t toneCarriedUs = 0;
  int64_t firstSilenceAfterToneUs = 0;  // encoder's or transport's, 0 before any
  int64_t firstSilenceUs = 0;  // 0 while incomplete
  int64_t lastSilenceUs = 0;
};

// A miss the machine explains, and the stall (or kernel drop) that does.
struct TimedFailure {
  std::string text;
  Stall stall;
};

struct AudioStreamCheck {
  std::vector<TalkSpurt> spurts;
  // Faults: wrong packets, and misses no stall or drop of the machine
  // explains.
  std::vector<std::string> failures;
  // Misses the machine explains: how many frames a spurt's parts hold (the
  // trailing window runs on the clock, capture catches up in bursts) and
  // how soon a spurt follows the silence frames, off by no more frames than
  // the stalls took of that spurt or pause; a pause's rules where the
  // machine stalled in that pause; packets missing in sequence no more than
  // the relay's socket dropped in the kernel.
  std::vector<TimedFailure> timingFailures;
  size_t packets = 0;
  // Packets missing in sequence (each gap's numbers skipped).
  uint64_t missingInSequence = 0;
  // Where a spurt the stream's end cut off in its first marked packets
  // arrived (0: none); it is not among `spurts`.
  int64_t unfinishedFromUs = 0;

  size_t CompleteSpurts() const;
  Json::Value ToJson() const;
};

// Classifies every packet (decoding all of them in order) and checks the
// rules above; failures name the packet or spurt, each in its list. A
// stream whose first spurt carries no tone, or runs into its stop at the
// start, is timing when A began speaking after the first burst's tone had
// ended, by no more than the stalls since the microphone started. A
// pause's rules (its silence frames, the marked packets between spurts,
// bursts kept apart) are faults unless one of `stalls` (the machine fell
// behind, on the clock of the packets' arrival) came near that pause and
// lasted longer than the room the pause leaves its silence frames: a
// stalled sender learns late that A stopped speaking, so the pause it
// sends is shorter than the microphone's, by at most the stall.
// `kernelDrops`: datagrams the receiving socket's kernel dropped with its
// buffer full (they never arrived to be captured).
AudioStreamCheck CheckSentAudio(const std::vector<tools::CapturedRtpPacket>& packets,
                                const AudioExpectations& expected, const std::vector<Stall>& stalls = {},
                                uint64_t kernelDrops = 0);

// The share of B's rendered 10 ms blocks (levels as RMS, block k from
// `speaker`'s origin) from `fromUs` to `toUs` above `floorRms`; -1 when the
// span holds no block.
double LoudShare(const std::vector<double>& rendered, const BlockClock& speaker, double floorRms, int64_t fromUs,
                 int64_t toUs);

// One of B's reports of A's speaking: when, and whether it speaks.
struct SpeakingReport {
  int64_t atUs = 0;
  bool speaking = false;
};

// Where B's reports of a spurt are read. They follow the packets as they
// arrive: `slackUs` after them (B's 100 ms speaking step, its way in), up
// to the relay's jitter later, and `extraUs` later still where stalls may
// have delayed them; whether A still speaks is read before `untilUs` (the
// next spurt's first packet at the relay).
struct SpeakingWindows {
  int64_t slackUs = 350'000;
  int64_t jitterUs = 0;
  int64_t untilUs = INT64_MAX;
  int64_t extraUs = 0;
  // Where a stall at B held its reports past `untilUs`: the first report
  // after it, before this, still tells whether this spurt's speaking ended
  // (a stop; a start is the next spurt's).
  int64_t heldUntilUs = 0;
};

// How B reported A's speaking around a spurt. B cannot tell the encoder's
// frames of digital silence from the transport's: A speaks from the first
// other frame (one start) and stops at the first of either after the tone
// (an encoder frame may restart it once more); after the transport's
// silence frames it is silent.
struct SpeakingReports {
  int starts = 0;
  int stops = 0;
  bool stillSpeaks = true;
  bool Right() const { return starts == 1 && stops != 0 && !stillSpeaks; }
};
SpeakingReports SpeakingAround(const TalkSpurt& spurt, const std::vector<SpeakingReport>& reports,
                               const SpeakingWindows& windows);

// Fails B's reports around a spurt unless Right. Only the stalls from the
// spurt's first voice packet to where its reports are read (`stalls` on
// the same clock; one that spans that end counts whole, the reading
// extended by it) excuse them: read as much later as they took, or, where
// they took as long as B's speaking `holdUs` (which may end A's speaking
// inside the spurt and start it again), split in several starts.
// `prefix` leads the failure's text.
void CheckSpeakingAtSpurt(const std::string& prefix, const TalkSpurt& spurt,
                          const std::vector<SpeakingReport>& reports, const SpeakingWindows& windows, int64_t holdUs,
                          const std::vector<Stall>& stalls, FailureLog& log);

// Fails the first report of A speaking outside every spurt's window (each
// from its first packet to where its reports are read; `windows` in the
// order sent). One after a window is as late as the stalls since that
// window's start allow; one before the first is as early as the stalls up
// to it allow (a stall at the stream's start holds A's first spurt back).
void CheckSpeakingInsideSpurts(const std::string& prefix, const std::vector<SpeakingReport>& reports,
                               const std::vector<std::pair<int64_t, int64_t>>& windows,
                               const std::vector<Stall>& stalls, FailureLog& log);

// While B was deafened (from `fromUs` to `untilUs`, when it was asked),
// it must have dropped a burst's packets. Fewer are short by their time
// (20 ms each), weighed against the stalls from the deafening's start to
// the first spurt after its end (`endUs` if none): a stall holds a burst's
// packets back past the deafening, and they reach B up to the next spurt.
void CheckDeafenedDrops(const std::string& prefix, uint64_t drops, uint64_t burstPackets, int64_t fromUs,
                        int64_t untilUs, const std::vector<TalkSpurt>& spurts, int64_t endUs,
                        const std::vector<Stall>& stalls, FailureLog& log);

// A report of A speaking around a spurt B was deafened for (read where
// `windows` says, without stalls) is a fault by as long as it came after
// the deafening took effect on B (`tookEffectUs`): only packets B took
// in before that can start A's speaking. The stalls from then to the next
// spurt (`windows.untilUs`) may excuse as much.
void CheckSpeakingWhileDeafened(const std::string& text, const TalkSpurt& spurt,
                                const std::vector<SpeakingReport>& reports, const SpeakingWindows& windows,
                                int64_t tookEffectUs, const std::vector<Stall>& stalls, FailureLog& log);

// Where B's playout of a spurt's tone is read.
struct TonePlayoutWindow {
  // How long the tone may still play after its last packet with no jitter.
  int64_t drainUs = 450'000;
  int64_t jitterUs = 0;
  double floorRms = 0.02;
};

// How much of a spurt's tone B played (1 is all of it), over how long, and
// where B's playout was read; where its silence lies (`missUs`, spans in
// order): B's quiet blocks from its first loud one for the tone's length
// (from the read's start when none is loud), and that length's part past
// the read.
struct PlayedTone {
  double share = -1;
  int64_t windowUs = 0;
  int64_t fromUs = 0;
  int64_t untilUs = 0;
  std::vector<std::pair<int64_t, int64_t>> missUs;
};

// B's jitter buffer plays the tone as late as it holds: up to the relay's
// jitter, more while it learns the delays (it grows by expanding wherever a
// packet comes late, with gaps), and for seconds after a stall made it grow.
// So each spurt is read whole, from its first tone packet through the
// jitter and the drain after its last (not past `untilUs`, the next spurt),
// as its loud time over the tone the stream carried; a tone played too late
// shows as sound in the pause after it.
PlayedTone PlayedToneOf(const TalkSpurt& spurt, int64_t untilUs, const std::vector<double>& rendered,
                        const BlockClock& speaker, const TonePlayoutWindow& window);

// Fails `text` (with the share) when B played a fifth of a spurt's tone or
// more as silence beyond `lostUs`, the tone the relay or B's way in lost
// (its packets never reached B). The silent time less that loss is weighed
// against `silencing`: only what can silence B's playout (B's speaker
// falling behind, A's packets reaching B later than its buffer held), not
// a thread that delays nothing B plays, and only as far as it overlaps the
// silence (StallsOver the played tone's `missUs`).
void CheckTonePlayout(const std::string& text, const PlayedTone& played, int64_t lostUs,
                      const std::vector<Stall>& silencing, FailureLog& log);

}  // namespace corvane::e2e
