/*
 * Shapes what one audio send stream asks of its encoders. The worker loop writes requests into
 * AudioEncoderControl as a loss percent plus two generation counters;
 * ControlledAudioEncoderFactory records each encoder the engine's factory makes and wraps it in
 * ControlledAudioEncoder, which compares the counters before every frame and applies a changed
 * loss floor or a bit-rate reset to the wrapped encoder. The loss handed on is the larger of the
 * reported fraction and the floor, and each value handed on is written back into the control's
 * record.
 */
#include "voice/connection/audio_send_codec.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/match.h"
#include "api/audio_codecs/audio_encoder.h"

namespace corvane::media {
namespace {

constexpr int kOpusRateHz = 48000;

// Forwards everything to the encoder it wraps, and applies the control's
// loss floor and bit-rate reset. WebRTC calls it under its coding module's
// lock (frames on the encoding queue, changes from other threads), so its
// own members need none.
class ControlledAudioEncoder : public webrtc::AudioEncoder {
 public:
  // Taking the current generations as seen means requests made before this encoder existed are not
  // replayed by EncodeImpl; only a floor already above zero is applied at once.
  ControlledAudioEncoder(std::unique_ptr<webrtc::AudioEncoder> base,
                         std::shared_ptr<AudioEncoderControl> control)
      : base_(std::move(base)),
        control_(std::move(control)),
        defaultTarget_(base_->GetTargetBitrate()),
        lossSeen_(control_->GetLossGeneration()),
        resetSeen_(control_->GetResetGeneration()) {
    if (control_->GetPacketLossPercent() > 0)
      ApplyLoss();
  }

  int SampleRateHz() const override { return base_->SampleRateHz(); }
  size_t NumChannels() const override { return base_->NumChannels(); }
  int RtpTimestampRateHz() const override { return base_->RtpTimestampRateHz(); }
  size_t Num10MsFramesInNextPacket() const override { return base_->Num10MsFramesInNextPacket(); }
  size_t Max10MsFramesInAPacket() const override { return base_->Max10MsFramesInAPacket(); }
  int GetTargetBitrate() const override { return base_->GetTargetBitrate(); }
  void Reset() override { base_->Reset(); }
  bool SetFec(bool enable) override { return base_->SetFec(enable); }
  bool SetDtx(bool enable) override { return base_->SetDtx(enable); }
  bool GetDtx() const override { return base_->GetDtx(); }
  bool SetApplication(Application application) override {
    return base_->SetApplication(application);
  }
  void SetMaxPlaybackRate(int frequencyHz) override { base_->SetMaxPlaybackRate(frequencyHz); }
  bool EnableAudioNetworkAdaptor(const std::string& config,
                                 webrtc::RtcEventLog* eventLog) override {
    return base_->EnableAudioNetworkAdaptor(config, eventLog);
  }
  void DisableAudioNetworkAdaptor() override { base_->DisableAudioNetworkAdaptor(); }
  // The reported fraction is kept so a later floor change can be combined with it again.
  void OnReceivedUplinkPacketLossFraction(float fraction) override {
    reportedLoss_ = fraction;
    ApplyLoss();
  }
  void OnReceivedTargetAudioBitrate(int targetBps) override {
    // A target given after a reset request supersedes it.
    resetSeen_ = control_->GetResetGeneration();
    base_->OnReceivedTargetAudioBitrate(targetBps);
    // The wrapped encoder's own resulting target is recorded, not targetBps as given.
    control_->RecordTargetBitRate(base_->GetTargetBitrate());
  }
  void OnReceivedUplinkBandwidth(int targetBps, absl::optional<int64_t> periodMs) override {
    base_->OnReceivedUplinkBandwidth(targetBps, periodMs);
  }
  void OnReceivedUplinkAllocation(webrtc::BitrateAllocationUpdate update) override {
    base_->OnReceivedUplinkAllocation(update);
  }
  void OnReceivedRtt(int rttMs) override { base_->OnReceivedRtt(rttMs); }
  void OnReceivedOverhead(size_t bytes) override { base_->OnReceivedOverhead(bytes); }
  void SetReceiverFrameLengthRange(int minMs, int maxMs) override {
    base_->SetReceiverFrameLengthRange(minMs, maxMs);
  }
  webrtc::ANAStats GetANAStats() const override { return base_->GetANAStats(); }
  absl::optional<std::pair<webrtc::TimeDelta, webrtc::TimeDelta>> GetFrameLengthRange()
      const override {
    return base_->GetFrameLengthRange();
  }

 protected:
  EncodedInfo EncodeImpl(uint32_t rtpTimestamp, rtc::ArrayView<const int16_t> audio,
                         rtc::Buffer* encoded) override {
    // Read with acquire before GetPacketLossPercent, pairing with the release in
    // SetPacketLossPercent, so a changed generation comes with a percent at least that new.
    const uint64_t loss = control_->GetLossGeneration();
    if (loss != lossSeen_) {
      lossSeen_ = loss;
      ApplyLoss();
    }
    const uint64_t reset = control_->GetResetGeneration();
    // A reset moves the encoder back to the target it reported when this wrapper was built, before
    // the frame is encoded.
    if (reset != resetSeen_) {
      resetSeen_ = reset;
      base_->OnReceivedTargetAudioBitrate(defaultTarget_);
      control_->RecordTargetBitRate(base_->GetTargetBitrate());
    }
    return base_->Encode(rtpTimestamp, audio, encoded);
  }

 private:
  // Example: a 5 percent floor gives 0.05; a reported 0.02 is raised to 0.05, a reported 0.10
  // passes as is.
  void ApplyLoss() {
    const float floor = static_cast<float>(control_->GetPacketLossPercent()) / 100.0f;
    const float fraction = std::max(reportedLoss_, floor);
    base_->OnReceivedUplinkPacketLossFraction(fraction);
    control_->RecordPacketLoss(fraction);
  }

  const std::unique_ptr<webrtc::AudioEncoder> base_;
  const std::shared_ptr<AudioEncoderControl> control_;
  // The encoder's own bit rate before any target was given.
  const int defaultTarget_;
  float reportedLoss_ = 0.0f;
  uint64_t lossSeen_;
  uint64_t resetSeen_;
};

}  // namespace

// Example: "OPUS" with 1 channel becomes OPUS/48000/2 with stereo=0, the name matched without case
// and kept as given; a non-Opus codec with 0 channels gets 1.
webrtc::SdpAudioFormat MakeAudioSendFormat(const AudioSendCodec& codec, bool fec, bool dtx) {
  webrtc::SdpAudioFormat::Parameters parameters = {
      {"stereo", codec.channels >= 2 ? "1" : "0"},
      {"useinbandfec", fec ? "1" : "0"},
      {"usedtx", dtx ? "1" : "0"},
  };
  if (absl::EqualsIgnoreCase(codec.name, "opus"))
    return webrtc::SdpAudioFormat(codec.name, kOpusRateHz, 2, std::move(parameters));
  return webrtc::SdpAudioFormat(codec.name, codec.clockRate,
                                static_cast<size_t>(std::max(codec.channels, 1)),
                                std::move(parameters));
}

void SetSendBitRateRange(webrtc::AudioSendStream::Config& config) {
  // Without a factory or a codec spec, or for a format the factory does not know, the range is
  // left as it was.
  if (!config.encoder_factory || !config.send_codec_spec)
    return;
  absl::optional<webrtc::AudioCodecInfo> info =
      config.encoder_factory->QueryAudioEncoder(config.send_codec_spec->format);
  if (!info)
    return;
  config.min_bitrate_bps = info->min_bitrate_bps;
  config.max_bitrate_bps = info->max_bitrate_bps;
}

int PacketLossPercent(double fraction) {
  // Written so that NaN lands on 0.
  const double limited = fraction > 0.0 ? std::min(fraction, 1.0) : 0.0;
  // Example: 0.257 gives 25, 1.7 gives 100, -0.1 gives 0.
  return static_cast<int>(limited * 100.0);
}

void AudioEncoderControl::SetPacketLossPercent(int percent) {
  lossPercent_.store(percent, std::memory_order_relaxed);
  // Incremented after the store with release, so an encoder that sees the new generation also sees
  // this percent.
  lossGeneration_.fetch_add(1, std::memory_order_release);
}

void AudioEncoderControl::ResetTargetBitRate() {
  // Only the counter changes; the target to return to is each encoder's own, held by its wrapper.
  resetGeneration_.fetch_add(1, std::memory_order_release);
}

AudioEncoderControl::Record AudioEncoderControl::GetRecord() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned by copy under the lock, so the caller gets one snapshot of all fields.
  return record_;
}

void AudioEncoderControl::RecordEncoder(int payloadType, const webrtc::SdpAudioFormat& format,
                                        int targetBitRate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts every encoder made; the other fields describe only the latest.
  ++record_.encodersMade;
  record_.payloadType = payloadType;
  record_.format = format;
  record_.targetBitRate = targetBitRate;
}

void AudioEncoderControl::RecordTargetBitRate(int bitRate) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.targetBitRate = bitRate;
}

void AudioEncoderControl::RecordPacketLoss(float fraction) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.packetLoss = fraction;
}

ControlledAudioEncoderFactory::ControlledAudioEncoderFactory(
    rtc::scoped_refptr<webrtc::AudioEncoderFactory> base,
    std::shared_ptr<AudioEncoderControl> control)
    : base_(std::move(base)), control_(std::move(control)) {}

std::vector<webrtc::AudioCodecSpec> ControlledAudioEncoderFactory::GetSupportedEncoders() {
  return base_->GetSupportedEncoders();
}

absl::optional<webrtc::AudioCodecInfo> ControlledAudioEncoderFactory::QueryAudioEncoder(
    const webrtc::SdpAudioFormat& format) {
  return base_->QueryAudioEncoder(format);
}

std::unique_ptr<webrtc::AudioEncoder> ControlledAudioEncoderFactory::MakeAudioEncoder(
    int payloadType, const webrtc::SdpAudioFormat& format,
    absl::optional<webrtc::AudioCodecPairId> codecPairId) {
  std::unique_ptr<webrtc::AudioEncoder> encoder =
      base_->MakeAudioEncoder(payloadType, format, codecPairId);
  // A failed creation passes through as null and leaves the record untouched.
  if (!encoder)
    return nullptr;
  // Recorded with the encoder's default target, before the wrapper applies any loss floor; each
  // wrapper shares control_, keeping the control alive as long as it.
  control_->RecordEncoder(payloadType, format, encoder->GetTargetBitrate());
  return std::make_unique<ControlledAudioEncoder>(std::move(encoder), control_);
}

}  // namespace corvane::media
