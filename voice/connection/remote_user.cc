#include "voice/connection/remote_user.h"

#include <algorithm>
#include <cmath>

#include "api/rtp_parameters.h"
#include "api/video_codecs/sdp_video_format.h"
#include "native/core/log_limit.h"
#include "native/transport/packets.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"
#include "voice/connection/connection_stats.h"
#include "voice/connection/local_user.h"
#include "voice/connection/user_host.h"
#include "voice/connection/video_send_config.h"
#include "voice/engine/engine.h"
#include "voice/video/video_codec_factories.h"

namespace corvane::media {
namespace {

constexpr const char kAudioLevelUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr int kAudioLevelId = 1;
// This WebRTC's default is 200; 50 packets is one second of 20 ms audio.
constexpr size_t kJitterBufferMaxPackets = 50;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;
// Video that decodes to nothing for this long (what the sender keeps for
// retransmission) needs a key frame; a gap in the video this long starts
// the watch afresh.
constexpr int64_t kDecodeStallUs = 1'000'000;
constexpr int64_t kDecodeLookUs = 250'000;

}  // namespace

RemoteUser::RemoteUser(UserHost* host, std::string userId, uint32_t audioSsrc,
                       uint32_t videoSsrc, uint32_t rtxSsrc)
    : User(host, std::move(userId), audioSsrc, videoSsrc, rtxSsrc),
      transport_(std::make_shared<RemoteUserTransport>(host_->GetTransport())),
      guard_(codecOptions_) {
  CreateVideoReceiveStream();
  CreateAudioReceiveStream();
  host_->GetEngine()->SignalOutputVolumeChanged.connect(this,
                                                              &RemoteUser::OnOutputVolumeChanged);
}

RemoteUser::~RemoteUser() {
  DestroyVideoReceiveStream();
  DestroyAudioReceiveStream();
}

std::shared_ptr<RemoteVideoSource> RemoteUser::GetRemoteVideoSource() const {
  return std::static_pointer_cast<RemoteVideoSource>(videoSource_);
}

void RemoteUser::CreateVideoReceiveStream() {
  if (videoSsrc_ == 0 || videoReleased_)
    return;
  // A new stream has seen nothing yet.
  guard_.ResetVideo();
  keyFrameAsked_ = false;
  VideoDecoderFactoryList& factory = host_->GetVideoDecoderFactory();
  webrtc::VideoReceiveStreamInterface::Config config(transport_.get(), &factory);
  for (const VideoCodecDescription& codec : *codecOptions_.videoCodecs) {
    if (!factory.Lists(codec.name)) {
      RTC_LOG(LS_WARNING) << "No video decoder for codec '" << codec.name << "', user "
                          << foundation::EscapeForLog(userId_) << " receives without it";
      continue;
    }
    webrtc::SdpVideoFormat::Parameters params(codec.params.begin(), codec.params.end());
    config.decoders.emplace_back(webrtc::SdpVideoFormat(codec.name, params), codec.payloadType);
  }
  if (config.decoders.empty()) {
    // A receive stream needs at least one decoder.
    RTC_LOG(LS_WARNING) << "No video codec to decode for user " << foundation::EscapeForLog(userId_)
                        << ": no video receive stream";
    return;
  }

  auto source = std::make_shared<RemoteVideoSource>();
  videoSource_ = source;
  framesSeen_ = 0;
  lastVideoArrivalUs_ = INT64_MIN / 2;
  videoStreamId_ = host_->GetEngine()->RegisterVideoStream(source);

  config.rtp.remote_ssrc = videoSsrc_;
  // The local video source wraps to 0 for audio source 4294967295, and
  // WebRTC aborts on a local source of 0.
  if (LocalUser* local = host_->GetLocalUser()) {
    config.rtp.local_ssrc =
        local->GetVideoSsrc() != 0 ? local->GetVideoSsrc() : local->GetAudioSsrc();
  }
  config.rtp.transport_cc = true;
  config.rtp.nack.rtp_history_ms = kVideoNackHistoryMs;
  config.rtp.extensions = VideoHeaderExtensions();
  if (rtxSsrc_ != 0) {
    config.rtp.rtx_ssrc = rtxSsrc_;
    // A later entry with the same retransmission type wins.
    for (const VideoCodecDescription& codec : *codecOptions_.videoCodecs)
      config.rtp.rtx_associated_payload_types[codec.rtxPayloadType] = codec.payloadType;
  }
  config.renderer = source.get();
  config.sync_group = userId_;

  videoStream_ = host_->GetCall()->CreateVideoReceiveStream(std::move(config));
  videoStream_->Start();
  host_->NotifyVideo(userId_, videoSsrc_, videoStreamId_);
}

void RemoteUser::DestroyVideoReceiveStream() {
  if (!videoStream_)
    return;
  videoStream_->Stop();
  host_->GetCall()->DestroyVideoReceiveStream(videoStream_);
  videoStream_ = nullptr;
  ReleaseVideoStreamId(/*notify=*/true);
}

void RemoteUser::CreateAudioReceiveStream() {
  if (audioSsrc_ == 0 || audioReleased_)
    return;
  webrtc::AudioReceiveStreamInterface::Config config;
  config.rtp.remote_ssrc = audioSsrc_;
  if (LocalUser* local = host_->GetLocalUser())
    config.rtp.local_ssrc = local->GetAudioSsrc();
  config.rtp.extensions = {{kAudioLevelUri, kAudioLevelId}};
  config.rtp.transport_cc = false;
  config.rtp.nack.rtp_history_ms = 0;
  config.rtcp_send_transport = transport_.get();
  config.sync_group = userId_;
  config.decoder_factory = host_->GetEngine()->GetAudioDecoderFactory();
  config.jitter_buffer_max_packets = kJitterBufferMaxPackets;
  config.jitter_buffer_fast_accelerate = false;
  for (const AudioCodecDescription& codec : *codecOptions_.audioCodecs) {
    // The first entry of a payload type wins.
    webrtc::SdpAudioFormat::Parameters params(codec.params.begin(), codec.params.end());
    config.decoder_map.try_emplace(codec.payloadType, codec.name, codec.clockRate,
                                   codec.channels, std::move(params));
  }
  decoderMap_ = config.decoder_map;

  audioStream_ = host_->GetCall()->CreateAudioReceiveStream(config);
  audioStream_->Start();
  if (minimumOutputDelayMs_ >= 0)
    audioStream_->SetBaseMinimumPlayoutDelayMs(minimumOutputDelayMs_);
  ApplyGain();
}

void RemoteUser::DestroyAudioReceiveStream() {
  if (!audioStream_)
    return;
  audioStream_->Stop();
  host_->GetCall()->DestroyAudioReceiveStream(audioStream_);
  audioStream_ = nullptr;
  // A new stream plays unmuted from silence; nobody is told.
  muted_ = false;
  priority_ = false;
  priorityGate_ = false;
  speakingFlags_ = 0;
}

void RemoteUser::ReleaseSsrc(uint32_t ssrc) {
  if (ssrc == 0)
    return;
  if (ssrc == audioSsrc_) {
    audioReleased_ = true;
    DestroyAudioReceiveStream();
  }
  if (ssrc == videoSsrc_ || ssrc == rtxSsrc_) {
    videoReleased_ = true;
    DestroyVideoReceiveStream();
  }
}

void RemoteUser::SetLocalVolume(float volume) {
  localVolume_ = volume;
  ApplyGain();
}

void RemoteUser::SetLocalPan(float left, float right) {
  panLeft_ = left;
  panRight_ = right;
  ApplyGain();
}

void RemoteUser::SetLocalMute(bool muted) {
  if (muted == muted_)
    return;
  muted_ = muted;
  if (!audioStream_)
    return;
  if (muted) {
    audioStream_->Stop();
    return;
  }
  // Packets kept entering while muted, and a flush would still leave the
  // decoded audio from before the mute for concealment to stretch: a new
  // stream plays none of it.
  RenewAudioReceiveStream();
}

void RemoteUser::RenewAudioReceiveStream() {
  const bool priority = priority_;
  const bool priorityGate = priorityGate_;
  const SpeakingFlags speakingFlags = speakingFlags_;
  DestroyAudioReceiveStream();
  CreateAudioReceiveStream();
  priority_ = priority;
  priorityGate_ = priorityGate;
  speakingFlags_ = speakingFlags;
}

void RemoteUser::SetAttenuation(float attenuation) {
  attenuation_ = attenuation;
  ApplyGain();
}

void RemoteUser::SetMinimumOutputDelay(int milliseconds) {
  minimumOutputDelayMs_ = milliseconds;
  if (audioStream_ && !audioStream_->SetBaseMinimumPlayoutDelayMs(milliseconds))
    RTC_LOG(LS_WARNING) << "Minimum output delay " << milliseconds << " ms refused for user "
                        << foundation::EscapeForLog(userId_);
}

void RemoteUser::SetCodecOptions(const CodecOptions& options) {
  User::SetCodecOptions(options);
  guard_.SetCodecs(codecOptions_);
  if (options.audioCodecs) {
    DestroyAudioReceiveStream();
    CreateAudioReceiveStream();
  }
  if (options.videoCodecs) {
    DestroyVideoReceiveStream();
    CreateVideoReceiveStream();
  }
}

void RemoteUser::ApplyGain() {
  float gain = host_->GetEngine()->GetOutputVolume() * localVolume_ * attenuation_;
  // WebRTC skips scaling for a gain it cannot use and plays at full volume.
  if (!std::isfinite(gain) || gain < 0.0f)
    gain = 0.0f;
  else if (gain > kMaxGain)
    gain = kMaxGain;
  gain_ = gain;
  if (audioStream_)
    audioStream_->SetGain(gain);
}

void RemoteUser::OnOutputVolumeChanged(Engine*) {
  ApplyGain();
}

bool RemoteUser::CheckHeader(const uint8_t* packet, size_t length) {
  if (GetRtpHeaderLength(packet, length) != 0)
    return true;
  if (ShouldLogOccurrence(++malformedPackets_)) {
    RTC_LOG(LS_WARNING) << "Dropped an RTP packet of user " << foundation::EscapeForLog(userId_) << ": header longer than "
                        << length << " bytes (" << malformedPackets_ << " so far)";
  }
  return false;
}

bool RemoteUser::Guard(ReceiveGuard::Verdict verdict) {
  if (verdict != ReceiveGuard::Verdict::kDrop)
    return true;
  if (ShouldLogOccurrence(++guardedPackets_)) {
    RTC_LOG(LS_WARNING) << "Dropped a packet of user " << foundation::EscapeForLog(userId_)
                        << " that WebRTC cannot take (payload type "
                        << guard_.GetDropped(ReceiveGuard::kPayloadType) << ", sequence "
                        << guard_.GetDropped(ReceiveGuard::kSequence) << ", timestamp "
                        << guard_.GetDropped(ReceiveGuard::kTimestamp) << ", frame size "
                        << guard_.GetDropped(ReceiveGuard::kFrameSize) << " so far)";
  }
  return false;
}

void RemoteUser::Deliver(webrtc::MediaType type, rtc::CopyOnWriteBuffer packet,
                         int64_t arrivalUs) {
  host_->GetCall()->Receiver()->DeliverPacket(type, std::move(packet), arrivalUs);
}

bool RemoteUser::OnAudioPacket(const uint8_t* packet, size_t length, const ReceiveTimes& times,
                               bool deafened) {
  if (!CheckHeader(packet, length) || !Guard(guard_.CheckAudio(packet, length)))
    return false;
  if (deafened) {
    ++deafenedDrops_;
    return false;
  }
  // The call takes a copy anyway: the renumbering is written into it.
  rtc::CopyOnWriteBuffer copy(packet, length);
  const uint16_t sequenceNumber =
      static_cast<uint16_t>(GetRtpSequenceNumber(packet, length) - deafenedDrops_);
  SetRtpSequenceNumber(copy.MutableData(), length, sequenceNumber);

  if (HasRtpExtension(packet)) {
    // An element that does not fit ends the walk; the packet still goes on.
    for (RtpExtensionReader reader(FindRtpHeaderExtension(packet, length), packet + length);
         reader.IsValid(); reader.Next()) {
      if (reader.Id() == kSpeakerExtensionId && reader.Length() == 1)
        SetPrioritySpeaking((reader.Data()[0] & 1) != 0);
    }
  }

  if (IsSilencePacket(packet, length)) {
    // A late one, reordered on the way, is older than the voice already here.
    if (!recentAudio_ || static_cast<int16_t>(sequenceNumber - lastVoiceSequence_) > 0)
      recentAudio_ = false;
  } else {
    lastVoiceNs_ = host_->Now();
    lastVoiceSequence_ = sequenceNumber;
    recentAudio_ = true;
  }

  if (GetRtpSsrc(packet) == audioSsrc_)
    receiveCounter_.Update(sequenceNumber);

  Deliver(webrtc::MediaType::AUDIO, std::move(copy), times.receivedAtUs);
  return true;
}

bool RemoteUser::OnVideoPacket(const uint8_t* packet, size_t length, const ReceiveTimes& times) {
  if (!CheckHeader(packet, length) || !videoStream_)
    return false;
  const bool rtx = rtxSsrc_ != videoSsrc_ && GetRtpSsrc(packet) == rtxSsrc_;
  const int64_t arrivalUs = times.receivedAtUs;
  const uint64_t renewals = guard_.GetRenewals();
  const ReceiveGuard::Verdict verdict = guard_.CheckVideo(packet, length, rtx, arrivalUs);
  if (!Guard(verdict))
    return false;
  if (verdict == ReceiveGuard::Verdict::kRestartVideo) {
    // Fed across the jump, WebRTC would mix numbers of both laps; a stream
    // due for renewal is remade at a key frame.
    if (guard_.GetRenewals() != renewals) {
      RTC_LOG(LS_INFO) << "User " << foundation::EscapeForLog(userId_)
                       << ": video receive stream renewed (" << guard_.GetRenewals() << " so far)";
    } else {
      RTC_LOG(LS_INFO) << "User " << foundation::EscapeForLog(userId_)
                       << " restarted its video numbering: new receive stream ("
                       << guard_.GetRestarts() << " so far)";
    }
    DestroyVideoReceiveStream();
    CreateVideoReceiveStream();
    if (!videoStream_)
      return false;
    // The packets kept for the new stream anchor its windows: a restarted
    // sender's run begins with its key frame.
    return guard_.HandOver([&](const uint8_t* held, size_t heldLength, int64_t heldArrivalUs) {
      ++videoPackets_;
      Deliver(webrtc::MediaType::VIDEO, rtc::CopyOnWriteBuffer(held, heldLength), heldArrivalUs);
    });
  }
  if (!keyFrameAsked_ && guard_.RenewalDue(arrivalUs)) {
    // The next key frame starts the stream's successor without a freeze.
    keyFrameAsked_ = true;
    videoStream_->GenerateKeyFrame();
  }
  ++videoPackets_;
  Deliver(webrtc::MediaType::VIDEO, rtc::CopyOnWriteBuffer(packet, length), arrivalUs);
  WatchDecoding(arrivalUs);
  return true;
}

void RemoteUser::WatchDecoding(int64_t arrivalUs) {
  if (arrivalUs - lastVideoArrivalUs_ >= kDecodeStallUs)
    undecodedSinceUs_ = arrivalUs;
  lastVideoArrivalUs_ = std::max(lastVideoArrivalUs_, arrivalUs);
  if (arrivalUs < nextDecodeLookUs_)
    return;
  nextDecodeLookUs_ = arrivalUs + kDecodeLookUs;
  const uint64_t frames = GetRemoteVideoSource()->GetDecodedFrames();
  if (frames != framesSeen_) {
    framesSeen_ = frames;
    undecodedSinceUs_ = arrivalUs;
  } else if (arrivalUs - undecodedSinceUs_ >= kDecodeStallUs) {
    // Once a second until a frame comes: a key frame takes a while to
    // arrive, and each ask makes the sender send another.
    undecodedSinceUs_ = arrivalUs;
    videoStream_->GenerateKeyFrame();
  }
}

void RemoteUser::OnTimer(int64_t nowNs) {
  // A participant with video is never reported speaking from here.
  if (videoSsrc_ != 0) {
    SetSpeaking(0);
    return;
  }
  if (!recentAudio_) {
    SetSpeaking(0);
    SetPrioritySpeaking(false);
    return;
  }
  const float sinceVoice =
      static_cast<float>(nowNs - lastVoiceNs_) / static_cast<float>(kNanosecondsPerSecond);
  const SpeakingFlags speaking = sinceVoice < 1.0f ? 1 : 0;
  SetSpeaking(speaking);
  SetPrioritySpeaking(priority_ && speaking != 0);
}

void RemoteUser::SetPrioritySpeaking(bool priority) {
  if (priority == priority_)
    return;
  priority_ = priority;
  // A peer's speaker bit is its own claim: it ducks others only once the
  // gate is open, which nothing does.
  host_->SetPrioritySpeaking(audioSsrc_, priority && priorityGate_);
}

void RemoteUser::OnSpeakingStopped() {
  if (!audioStream_)
    return;
  // No flush call exists: an empty decoder map drops the stream's buffered
  // packets, and the saved map restores decoding.
  audioStream_->SetDecoderMap({});
  audioStream_->SetDecoderMap(decoderMap_);
}

Json::Value RemoteUser::GetStats() const {
  Json::Value inbound(Json::objectValue);
  inbound["id"] = userId_;
  if (audioStream_) {
    Json::Value audio = AudioReceiveStatsToJson(audioStream_->GetStats());
    audio["speaking"] = Json::UInt(speakingFlags_);
    audio["packetsReceived"] = Json::UInt(receiveCounter_.GetReceived());
    audio["packetsLost"] = receiveCounter_.GetPacketsLost();
    inbound["audio"] = audio;
  }
  if (videoStream_)
    inbound["video"] = VideoReceiveStatsToJson(videoStream_->GetStats(), *codecOptions_.videoCodecs);
  return inbound;
}

}  // namespace corvane::media
