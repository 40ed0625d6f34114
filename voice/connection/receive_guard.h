#pragma once

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "native/core/options.h"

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
//   packet: at most 2 s ahead of it, plus 1 % of the time since and however
//   much the path's delay fell since (those two together up to 30 s), and
//   30 s more behind it, for bursts after a stall. So every frame a receive
//   stream is given sits within a bounded span of its arrival.
// - A receive stream lives at most an hour (and a minute, waiting for a key
//   frame to start the next one on): whatever WebRTC holds of it is that
//   young. With the band, that bounds how far back WebRTC's timing can put
//   any frame, however a sender steers it, far short of where WebRTC's
//   clock starts (native/core/clock.h; docs/architecture.md says why).
// - After a pause that leaves WebRTC's timing where it does not recover by
//   itself (a held link's burst; a lap off after crossing the wrap), the
//   stream is remade at the sender's next key frame.
// A sender that truly restarted its numbering (a run of packets that agree
// with each other but not with the window) gets a new video receive stream:
// the caller remakes it on kRestartVideo, as it does when a stream is due,
// and hands it the run (a restarting sender begins with a key frame).
//
// Threads: the owner's (the worker loop); no lock.
class ReceiveGuard {
 public:
  enum class Verdict { kDeliver, kDrop, kRestartVideo };
  enum Reason { kPayloadType, kSequence, kTimestamp, kFrameSize, kReasonCount };

  // Video sequence numbers more than this behind the highest, or ahead of
  // it, leave the window; a frame spans at most this many.
  static constexpr int64_t kSequenceWindow = 2048;
  // Packets outside the window in a row, agreeing with each other, that
  // make a restart.
  static constexpr int kRestartRun = 16;
  static constexpr int64_t kMinRestartIntervalUs = 1'000'000;
  // Frames remembered; older ones are dropped rather than forgotten.
  static constexpr size_t kMaxFrames = 4096;
  // A receive stream older than this is remade at the next key frame, or
  // once it is older by kKeyFrameWaitUs whatever comes.
  static constexpr int64_t kMaxStreamAgeUs = 3600LL * 1'000'000;
  static constexpr int64_t kKeyFrameWaitUs = 60'000'000;
  // A pause in the video this long or longer, and under kTimingResetUs,
  // remakes the stream at the sender's next key frame if it begins within
  // kHoldRecoveryUs of the pause's end. WebRTC asks for a key frame itself
  // after 3 s without a decodable frame; after a held link's burst, its
  // answer decoded and then nothing did for seconds more: the burst had
  // bent WebRTC's timing, which a new stream does not inherit.
  static constexpr int64_t kHoldPauseUs = 3'000'000;
  static constexpr int64_t kHoldRecoveryUs = 3'000'000;
  // After this long without video WebRTC starts its timing afresh; from a
  // stream whose timestamps crossed the 32-bit wrap it keeps the old lap,
  // and resets it again at every frame. Such a stream is remade at the next
  // key frame (asked for).
  static constexpr int64_t kTimingResetUs = 10'000'000;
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
  // source; `arrivalUs` on the receive clock. On kRestartVideo the packet
  // is kept for HandOver.
  Verdict CheckVideo(const uint8_t* packet, size_t length, bool rtx, int64_t arrivalUs);
  // The video receive stream is new: the next packet anchors the windows.
  void ResetVideo();
  // Once the stream is remade on kRestartVideo: checks the packets kept for
  // it (a restart's run, or the renewal's key frame packet), in arrival
  // order, the one that brought the verdict last, and gives each that
  // passes to `deliver` with its arrival time. Whether that last one did.
  using Deliver = absl::FunctionRef<void(const uint8_t* packet, size_t length, int64_t arrivalUs)>;
  bool HandOver(Deliver deliver);
  // The stream is old enough, or a pause left it timed a lap off, to be
  // remade at its next key frame: a good time to ask the sender for one.
  bool RenewalDue(int64_t nowUs) const {
    return anchored_ && (nowUs - originArrivalUs_ >= kMaxStreamAgeUs || timingLapped_);
  }

  // A compound RTCP packet that WebRTC reads as RTCP and whose blocks all
  // parse, end to end.
  static bool CheckRtcp(const uint8_t* packet, size_t length);


  uint64_t GetDropped(Reason reason) const { return dropped_[reason]; }
  uint64_t GetRestarts() const { return restarts_; }
  uint64_t GetRenewals() const { return renewals_; }

 private:
  // The sequence numbers one timestamp's packets span.
  struct Frame {
    int64_t firstSequence = 0;
    int64_t lastSequence = 0;
  };
  using FrameMap = std::map<int64_t, Frame>;
  enum class Codec { kOther, kVp8, kVp9 };
  // A packet kept for a new stream; the buffers keep their capacity.
  struct Held {
    std::vector<uint8_t> bytes;
    bool rtx = false;
    int64_t arrivalUs = 0;
  };
  using HeldRun = std::array<Held, kRestartRun>;
  // Packets outside the window that agree with each other.
  struct Run {
    int length = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    int64_t arrivalUs = 0;
  };

  Verdict Drop(Reason reason);
  // The size a VP8 key frame's first packet claims, in pixels; nullopt for
  // any other packet.
  static std::optional<int64_t> Vp8KeyFramePixels(const uint8_t* payload, size_t size);
  // Whether the packet begins a key frame, by its codec's payload header.
  bool BeginsKeyFrame(uint8_t type, const uint8_t* payload, size_t size) const;
  void Anchor(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs);
  void AddFrame(int64_t timestamp, Frame frame);
  void ForgetFrame(FrameMap::iterator frame);
  // Keeps the packet in the run's `slot`.
  void Hold(size_t slot, const uint8_t* packet, size_t length, bool rtx, int64_t arrivalUs);
  // The held packets go to HandOver and the windows wait for them.
  Verdict Restart(size_t count);
  // Whether the packet carries on the run of packets outside the window.
  bool ExtendsRun(uint16_t sequence, uint32_t timestamp, int64_t arrivalUs) const;
  // How far ahead of the arrival clock a timestamp may be, in 90 kHz ticks,
  // `elapsedUs` after the anchor, once the delay fell by `leadTicks` since;
  // behind it, kLateTicks more.
  static int64_t Tolerance(int64_t elapsedUs, int64_t leadTicks);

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
  int64_t lastArrivalUs_ = INT64_MIN;
  // How far the path's delay fell below the first packet's: the most a
  // packet let through was ahead of where the arrival clock puts it, in
  // ticks.
  int64_t leadTicks_ = 0;
  // By timestamp; those at or below `forgottenTimestamp_` left the map.
  FrameMap frames_;
  // Nodes of forgotten frames, for later ones: after a stream's first
  // frames, no frame allocates on the worker loop.
  std::vector<FrameMap::node_type> spareFrames_;
  int64_t forgottenTimestamp_ = INT64_MIN;
  // A timestamp let through crossed the 32-bit wrap from the first.
  bool wrapped_ = false;
  // After a pause: the next key frame remakes the stream until this time,
  // or, with timingLapped_, whenever it comes.
  int64_t holdRecoveryUntilUs_ = INT64_MIN;
  bool timingLapped_ = false;
  Run run_;
  // The run's first packets, its latest in the last slot; what the next
  // HandOver gives, and how many.
  HeldRun held_;
  HeldRun handOver_;
  size_t handOverCount_ = 0;
  std::optional<int64_t> lastRestartUs_;

  std::array<uint64_t, kReasonCount> dropped_{};
  uint64_t restarts_ = 0;
  uint64_t renewals_ = 0;
};

}  // namespace corvane::media
