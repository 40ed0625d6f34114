/*
 * Makes the audio the relay replays: Make encodes two looping Opus tones once, and WritePacket
 * writes a sender's n-th RTP packet with an audio-level extension. Make fills frames_ and
 * WritePacket reads it; until Make has succeeded, and for silent senders at any time, WritePacket
 * sends the fixed silence frame. Sequence number and timestamp follow from the ssrc and n alone.
 */
#include "tools/voice_server/lib/replay.h"

#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "native/transport/big_endian.h"
#include "native/transport/packets.h"

namespace corvane::tools {
namespace {

constexpr int kSampleRateHz = 48000;
// Peak amplitude; with the sine's RMS 3 dB lower, kToneLevel is round(-20·log10(0.1/√2)) =
// round(23.01) = 23 dBov.
constexpr double kAmplitude = 0.1;  // -20 dBFS
constexpr int kBitRate = 64000;
// Four bytes of one-byte-header marker and length, then one element byte, one level byte and two
// bytes of padding.
constexpr size_t kExtensionLength = 8;  // header word and one padded element
// Both tones' audio level (dBov, 0 to 127): a sine's RMS lies 3 dB under its
// peak.
const uint8_t kToneLevel =
    static_cast<uint8_t>(std::lround(-20.0 * std::log10(kAmplitude / std::numbers::sqrt2)));

}  // namespace

// One mono 48 kHz encoder per tone; the sample counter runs on across frames, so the tone keeps
// its phase from one frame to the next.
bool ReplaySequence::Make(std::string* error) {
  for (int t = 0; t < 2; ++t) {
    int status = OPUS_OK;
    OpusEncoder* encoder = opus_encoder_create(kSampleRateHz, 1, OPUS_APPLICATION_VOIP, &status);
    if (status != OPUS_OK || encoder == nullptr) {
      *error = std::string("opus encoder: ") + opus_strerror(status);
      return false;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kBitRate));
    std::vector<float> pcm(kReplaySamplesPerPacket);
    std::vector<std::vector<uint8_t>> frames;
    size_t sample = 0;
    for (size_t f = 0; f < kFrames && status == OPUS_OK; ++f) {
      for (float& s : pcm) {
        s = static_cast<float>(kAmplitude *
                               std::sin(2.0 * std::numbers::pi * kTones[t] * static_cast<double>(sample++) /
                                        kSampleRateHz));
      }
      // The frame can be at most what is left of kMaxPacketSize after the RTP header and
      // extension, so a written packet never goes over that size.
      std::vector<uint8_t> frame(kMaxPacketSize - kRtpHeaderLength - kExtensionLength);
      const opus_int32 bytes = opus_encode_float(encoder, pcm.data(), static_cast<int>(pcm.size()),
                                                 frame.data(), static_cast<opus_int32>(frame.size()));
      // A negative result is an Opus error code; putting it into status ends the loop and gives
      // the message below.
      if (bytes <= 0) {
        status = bytes;
        break;
      }
      frame.resize(static_cast<size_t>(bytes));
      frames.push_back(std::move(frame));
    }
    opus_encoder_destroy(encoder);
    if (status != OPUS_OK) {
      *error = std::string("opus encoding: ") + opus_strerror(status);
      return false;
    }
    // Stored only when the whole tone has been encoded.
    frames_[t] = std::move(frames);
  }
  return true;
}

// `out` must hold the header, the extension and the largest frame. The sequence wraps modulo 2^16
// and the timestamp modulo 2^32, and the timestamp advances by kReplaySamplesPerPacket each packet
// from the ssrc's first value.
size_t ReplaySequence::WritePacket(uint32_t ssrc, bool silent, uint64_t n, uint8_t* out) const {
  // No padding and no CSRCs, so the extension starts right after the fixed header.
  out[0] = 0x90;  // version 2, extension
  out[1] = kReplayPayloadType;
  WriteBe16(out + 2, static_cast<uint16_t>(FirstSequence(ssrc) + n));
  WriteBe32(out + 4, static_cast<uint32_t>(FirstTimestamp(ssrc) + n * kReplaySamplesPerPacket));
  WriteBe32(out + 8, ssrc);
  uint8_t* extension = out + kRtpHeaderLength;
  // Extension length 1 word; element byte with the id and a length field of 0, meaning one data
  // byte; level 127 (the quietest) for silence, else kToneLevel, with the voice-activity bit left
  // clear.
  const uint8_t words[] = {0xBE, 0xDE, 0x00, 0x01,
                           static_cast<uint8_t>(kReplayAudioLevelId << 4),
                           silent ? uint8_t{127} : kToneLevel, 0x00, 0x00};
  std::memcpy(extension, words, sizeof(words));
  uint8_t* payload = extension + kExtensionLength;
  if (silent || !made()) {
    std::memcpy(payload, kSilenceFrame, sizeof(kSilenceFrame));
    return kRtpHeaderLength + kExtensionLength + sizeof(kSilenceFrame);
  }
  const std::vector<std::vector<uint8_t>>& frames = frames_[ToneIndex(ssrc)];
  // Frames loop: packet n uses frame n modulo the sequence length.
  const std::vector<uint8_t>& frame = frames[n % frames.size()];
  std::memcpy(payload, frame.data(), frame.size());
  return kRtpHeaderLength + kExtensionLength + frame.size();
}

}  // namespace corvane::tools
