#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/audio_codecs/audio_format.h"
#include "api/scoped_refptr.h"
#include "call/audio_send_stream.h"
#include "native/core/options.h"

namespace corvane::media {

// The format an audio send stream asks its encoder for. Opus is always
// 48000 Hz with 2 channels on the wire (its encoder refuses anything else);
// "stereo" says whether it really encodes two. Other codecs keep their own
// rate and channel count. Every format carries "stereo", "useinbandfec" and
// "usedtx".
webrtc::SdpAudioFormat MakeAudioSendFormat(const AudioSendCodec& codec, bool fec, bool dtx);

// Gives a send stream's configuration the bit-rate range of the codec it
// names, as its encoder factory reports it: WebRTC warns about the default
// range (-1) on every change to the stream.
// A new stream still logs "Config is invalid" once, expected: WebRTC's
// constructor checks the range of its default configuration before storing ours.
void SetSendBitRateRange(webrtc::AudioSendStream::Config& config);

// A packet-loss fraction as a whole percentage: limited to 0..1 (NaN is 0)
// before it is scaled, then truncated.
int PacketLossPercent(double fraction);

// What the local side asks of the encoders one send stream makes, and what
// they last did. The stream's encoders read the requests on WebRTC's
// encoding queue; the setters run on the worker loop.
class AudioEncoderControl {
 public:
  // What the encoders were last asked to do; read by tests.
  struct Record {
    int encodersMade = 0;
    int payloadType = -1;
    webrtc::SdpAudioFormat format{"", 0, 0};
    // The encoder's own target after the last change (its default until a
    // target is given).
    int targetBitRate = -1;
    // The loss fraction last handed to the encoder; -1 before the first.
    float packetLoss = -1.0f;
  };

  // A floor under the loss that the receivers report through RTCP: the
  // encoder plans for at least this much. Applied with the next frame.
  void SetPacketLossPercent(int percent);
  int GetPacketLossPercent() const { return lossPercent_.load(std::memory_order_relaxed); }
  uint64_t GetLossGeneration() const { return lossGeneration_.load(std::memory_order_acquire); }
  // The stream's encoder goes back to its own default bit rate with the next
  // frame (WebRTC never tells an encoder that a target was taken away); a
  // target given afterwards wins.
  void ResetTargetBitRate();
  uint64_t GetResetGeneration() const { return resetGeneration_.load(std::memory_order_acquire); }

  Record GetRecord() const;
  void RecordEncoder(int payloadType, const webrtc::SdpAudioFormat& format, int targetBitRate);
  void RecordTargetBitRate(int bitRate);
  void RecordPacketLoss(float fraction);

 private:
  std::atomic<int> lossPercent_{0};
  std::atomic<uint64_t> lossGeneration_{0};
  std::atomic<uint64_t> resetGeneration_{0};
  mutable std::mutex mutex_;
  Record record_;
};

// Wraps the engine's audio encoder factory for one send stream: every
// encoder it makes is decorated so that the stream's packet-loss floor and
// bit-rate reset reach it, and is recorded in the control.
class ControlledAudioEncoderFactory : public webrtc::AudioEncoderFactory {
 public:
  ControlledAudioEncoderFactory(rtc::scoped_refptr<webrtc::AudioEncoderFactory> base,
                                std::shared_ptr<AudioEncoderControl> control);

  std::vector<webrtc::AudioCodecSpec> GetSupportedEncoders() override;
  absl::optional<webrtc::AudioCodecInfo> QueryAudioEncoder(
      const webrtc::SdpAudioFormat& format) override;
  std::unique_ptr<webrtc::AudioEncoder> MakeAudioEncoder(
      int payloadType, const webrtc::SdpAudioFormat& format,
      absl::optional<webrtc::AudioCodecPairId> codecPairId) override;

 private:
  const rtc::scoped_refptr<webrtc::AudioEncoderFactory> base_;
  const std::shared_ptr<AudioEncoderControl> control_;
};

}  // namespace corvane::media
