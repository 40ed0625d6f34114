#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Replayed speakers for load tests: Opus frames of two tones, encoded with
// libopus when the replay is made (nothing recorded is shipped), and the RTP
// packets of each sender, 20 ms apart.
namespace corvane::tools {

inline constexpr double kReplayToneHz = 440.0;
// The tone of senders with an odd ssrc.
inline constexpr double kReplayOddToneHz = 660.0;
inline constexpr uint8_t kReplayPayloadType = 120;
inline constexpr uint32_t kReplaySamplesPerPacket = 960;
inline constexpr int kReplayPacketIntervalUs = 20000;
// Audio level element (one-byte form, id 1), as a client writes it.
inline constexpr uint8_t kReplayAudioLevelId = 1;

class ReplaySequence {
 public:
  // One second of each tone at -20 dBFS (whole periods, so the loop joins
  // without a click).
  static constexpr size_t kFrames = 50;

  // Encodes the tones; false with a reason when libopus refuses.
  bool Make(std::string* error);
  bool made() const { return !frames_[0].empty(); }

  // The clear RTP packet number `n` of sender `ssrc` into `out` (at least
  // kMaxPacketSize bytes); returns its length. Sequence numbers count up by
  // one and timestamps by 960 from a start of the ssrc's own; a silent
  // sender's payload is the silence frame.
  static constexpr size_t kMaxPacketSize = 1500;
  size_t WritePacket(uint32_t ssrc, bool silent, uint64_t n, uint8_t* out) const;

  // The tone a sender's packets carry.
  static double ToneOf(uint32_t ssrc) { return kTones[ToneIndex(ssrc)]; }
  static uint16_t FirstSequence(uint32_t ssrc) { return static_cast<uint16_t>(ssrc * 7919u); }
  static uint32_t FirstTimestamp(uint32_t ssrc) { return ssrc * 2654435761u; }

 private:
  static constexpr double kTones[2] = {kReplayToneHz, kReplayOddToneHz};
  static int ToneIndex(uint32_t ssrc) { return ssrc % 2 != 0 ? 1 : 0; }

  // One per tone, in kTones' order.
  std::vector<std::vector<uint8_t>> frames_[2];
};

}  // namespace corvane::tools
