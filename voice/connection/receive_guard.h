#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "native/core/options.h"
#include "voice/connection/frame_clock_model.h"
#include "voice/connection/nacked_packets.h"

namespace corvane::media {

// What a remote user's packets must be before WebRTC sees them. This
// WebRTC keeps its debug checks, so any check a packet reaches inside it
// aborts the app, and the server hands every participant's packets to the
// others as they came. The guard keeps true what those checks assume:
// - RTP goes in as RTP: never a payload type WebRTC reads as RTCP (64-95),
//   only the ones negotiated for the source's kind.
// - Video sequence numbers (of retransmissions: the original's) move within
//   a window, so WebRTC's own unwrapping agrees with ours, and one frame's
//   packets (one timestamp) never span more than its packet buffer holds:
//   a frame is never put together from packets unwrapped in two laps.
// - Video timestamps follow the arrival clock from the stream's first
//   packet (2 s plus 1 % of the time since).
// - WebRTC's timing filter, run here on the frames as they complete, keeps
//   a slope and offset that put every frame near its arrival: the packet
//   that would complete a frame the filter would place far from now, or
//   that would leave the filter placing frames the window still admits
//   far before now, is dropped (the frame stays incomplete there too).
// A sender that truly restarted its numbering (a run of packets that agree
// with each other but not with the window) gets a new video receive stream:
// the caller remakes it on kRestartVideo.
//
// Threads: the owner's (the worker loop); no lock.
class ReceiveGuard {
 public:
  enum class Verdict { kDeliver, kDrop, kRestartVideo };
  enum Reason { kPayloadType, kSequence, kTimestamp, kTiming, kFrameSize, kReasonCount };

  // Video sequence numbers more than this behind the highest, or ahead of
  // it, leave the window; a frame spans at most this many.
  static constexpr int64_t kSequenceWindow = 2048;
  // Packets outside the window in a row, agreeing with each other, that
  // make a restart.
  static constexpr int kRestartRun = 16;
  static constexpr int64_t kMinRestartIntervalUs = 1'000'000;
  // Frames remembered; older ones are dropped rather than forgotten.
  static constexpr size_t kMaxFrames = 4096;
  // How far from its arrival the timing filter may put a complete frame:
  // well inside the 10 s past which WebRTC starts its timing over.
  static constexpr int64_t kMaxFrameSkewUs = 5'000'000;
  // How far before now it may put the oldest timestamp the window admits,
  // beyond twice the window.
  static constexpr int64_t kMaxLagUs = 30'000'000;
  // WebRTC may be fed fewer of the frames than the model (one whose
  // reference never came is never fed), and a fresh filter given two frames
  // takes their slope: every pair of frames fed within the filter's reach
  // must move at least this many ticks a millisecond (a twentieth of the
  // 90 kHz clock; only a delay spike of over half a second between two
  // frames comes near it).
  static constexpr int64_t kMinPairTicksPerMs = 4;
  // The largest key frame taken, in pixels (4096 x 4096): a 50-byte VP8
  // key frame may claim 16383 x 16383, which the decoder then spends
  // seconds and hundreds of megabytes on.
  static constexpr int64_t kMaxFramePixels = 4096 * 4096;

  explicit ReceiveGuard(const CodecOptions& codecs) { SetCodecs(codecs); }

  // The payload types of each kind, from the lists that are present.
  void SetCodecs(const CodecOptions& codecs);

  // `packet` holds a whole RTP header (checked before).
  Verdict CheckAudio(const uint8_t* packet, size_t length);
  // A packet of the video source or, with `rtx`, of its retransmission
  // source; `arrivalUs` on the receive clock, `frameClockUs` the time
  // WebRTC stamps a frame with when the packet completes it (its own clock,
  // read as the packet goes in: later than the arrival when packets queue).
  Verdict CheckVideo(const uint8_t* packet, size_t length, bool rtx, int64_t arrivalUs,
                     int64_t frameClockUs);
  Verdict CheckVideo(const uint8_t* packet, size_t length, bool rtx, int64_t arrivalUs) {
    return CheckVideo(packet, length, rtx, arrivalUs, arrivalUs);
  }
  // The video receive stream is new: the next packet anchors the windows.
  void ResetVideo();
  // Where the numbers the receive stream asked for again are noted: WebRTC
  // does not time a frame by a packet it asked for. None: nothing asked.
  void SetNackedPackets(NackedPackets* nacked) { nacked_ = nacked; }

  // A compound RTCP packet that WebRTC reads as RTCP and whose blocks all
  // parse, end to end.
  static bool CheckRtcp(const uint8_t* packet, size_t length);


  uint64_t GetDropped(Reason reason) const { return dropped_[reason]; }
  uint64_t GetRestarts() const { return restarts_; }

 private:
  // The packets of one frame seen so far, as bits from `base` on: WebRTC
  // completes a frame when every number from a packet that begins it to
  // the one with the marker is there.
  struct Frame {
    int64_t firstSequence = 0;
    int64_t lastSequence = 0;
    std::optional<int64_t> markerSequence = std::nullopt;
    bool complete = false;
    int64_t base = 0;
    // A packet of it was asked for again: WebRTC's filter is not fed it.
    bool delayed = false;
    // Fed: timestamp * 1000 - kMinPairTicksPerMs * time, and the time.
    std::optional<int64_t> pairKey = std::nullopt;
    int64_t fedUs = 0;
    std::vector<uint64_t> seen = {};
    std::vector<uint64_t> begins = {};
  };
  enum class Codec { kOther, kVp8, kVp9 };
  // Packets outside the window that agree with each other.
  struct Run {
    int length = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    int64_t arrivalUs = 0;
  };

  Verdict Drop(Reason reason);
  // Marks the packet in its frame; true when that completes the frame.
  static bool AddPacket(Frame& frame, int64_t sequence, bool begins, bool marker);
  static void RemovePacket(Frame& frame, int64_t sequence);
  // The size a VP8 key frame's first packet claims, in pixels; 0 for any
  // other packet.
  static int64_t Vp8KeyFramePixels(const uint8_t* payload, size_t size);
  // Whether the packet begins a frame, by its codec's payload header.
  bool BeginsFrame(uint8_t type, uint8_t firstPayloadByte) const;
  // Whether WebRTC's timing, given the frame completed now, keeps every
  // frame the window admits near its arrival; updates the model if so.
  bool TimingAdmits(Frame& frame, int64_t timestamp, bool delayed, int64_t nowUs,
                    int64_t lowestAdmitted, int64_t toleranceUs);
  // Whether every frame fed before, of an older timestamp, makes a pair of
  // at least the least slope with this one.
  bool PairsHold(int64_t timestamp, int64_t key) const;
  void Anchor(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs);
  // Whether the packet carries on the run of packets outside the window.
  bool ExtendsRun(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs) const;
  // The arrival-clock tolerance, in 90 kHz ticks, `elapsedUs` after the
  // anchor.
  static int64_t Tolerance(int64_t elapsedUs);

  std::vector<uint8_t> audioTypes_;
  std::vector<uint8_t> videoTypes_;
  std::vector<uint8_t> rtxTypes_;
  // Codec by payload type (of retransmissions: of what they carry).
  std::array<Codec, 128> codecs_{};

  // The video windows; unwrapped values.
  bool anchored_ = false;
  int64_t highestSequence_ = 0;
  int64_t newestTimestamp_ = 0;
  int64_t originTimestamp_ = 0;
  int64_t originArrivalUs_ = 0;
  int64_t lastArrivalUs_ = 0;
  // By timestamp; those at or below `forgottenTimestamp_` left the map.
  std::map<int64_t, Frame> frames_;
  int64_t forgottenTimestamp_ = INT64_MIN;
  Run run_;
  FrameClockModel clock_;
  int64_t lastFrameClockUs_ = INT64_MIN;
  // Of the frames fed since the filter's reach began, the greatest
  // timestamp * 1000 - kMinPairTicksPerMs * time: a newer frame must not
  // fall below it.
  std::optional<int64_t> maxPairKey_;
  int64_t reachStartUs_ = INT64_MIN;
  int64_t lastFedUs_ = INT64_MIN;
  NackedPackets* nacked_ = nullptr;
  int64_t newestFedTimestamp_ = INT64_MIN;
  std::optional<int64_t> lastRestartUs_;

  std::array<uint64_t, kReasonCount> dropped_{};
  uint64_t restarts_ = 0;
};

}  // namespace corvane::media
