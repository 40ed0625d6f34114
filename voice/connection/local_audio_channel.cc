/*
 * Runs a loopback audio call on the engine: a send stream encodes captured audio into a transport
 * that holds back a few packets and then posts each one to the libuv loop. There the packet is fed
 * into the same call's receiver and decoded by a receive stream that has the same SSRC. Without
 * playback, the send stream uses PCMU and every packet is dropped. The engine's signals rebuild
 * the send stream when the input device changes, rebuild the receive stream when the output device
 * changes, and reapply the gain when the volume changes. Setup runs call, transport, receive
 * stream, send stream, then registration with the engine; the destructor unregisters first and
 * tears the rest down in reverse.
 */
#include "voice/connection/local_audio_channel.h"

#include "native/core/check.h"
#include "rtc_base/logging.h"
#include "voice/connection/audio_send_codec.h"
#include "voice/engine/engine.h"

namespace corvane::media {

LocalAudioChannelTransport::LocalAudioChannelTransport(std::shared_ptr<LocalAudioChannelCall> call,
                                                       uv_loop_t* loop, bool playback,
                                                       Deliver deliver)
    : call_(std::move(call)), deliver_(std::move(deliver)), queue_(loop),
      playback_(playback) {}

LocalAudioChannelTransport::~LocalAudioChannelTransport() = default;

bool LocalAudioChannelTransport::SendRtp(const uint8_t* packet, size_t length,
                                         const webrtc::PacketOptions& /*options*/) {
  // Without playback nothing is decoded, so every packet is reported as sent and thrown away.
  if (!playback_)
    return true;
  rtc::CopyOnWriteBuffer due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied once: the delivery takes the same buffer.
    packets_.emplace_back(packet, length);
    // The first kDelayPackets packets only fill the queue; after that each new packet releases the
    // oldest. If kDelayPackets were 5, the sixth packet would send the first.
    if (packets_.size() <= kDelayPackets)
      return true;
    while (packets_.size() > kMaxQueuedPackets)
      packets_.pop_front();
    due = std::move(packets_.front());
    packets_.pop_front();
  }
  // The post is made after the lock is released. The task holds a weak reference, so a queued
  // delivery does not keep the transport alive.
  queue_.Post([weak = weak_from_this(), buffer = std::move(due)] {
    // A channel gone since the post delivers nothing.
    auto transport = weak.lock();
    if (!transport)
      return;
    // A Deliver callback, when one is given, replaces delivery into the call's receiver.
    if (transport->deliver_)
      transport->deliver_(buffer);
    else
      transport->call_->call->Receiver()->DeliverPacket(webrtc::MediaType::AUDIO, buffer,
                                                        rtc::TimeMicros());
  });
  return true;
}

// RTCP is accepted and discarded in both modes; the loopback has no remote end for reports.
bool LocalAudioChannelTransport::SendRtcp(const uint8_t* /*packet*/, size_t /*length*/) {
  return true;
}

LocalAudioChannel::LocalAudioChannel(Engine* engine, uv_loop_t* loop, bool playback)
    : engine_(engine), call_(std::make_shared<LocalAudioChannelCall>()), playback_(playback) {
  // Created before the config because the config takes its pointer.
  call_->eventLog = std::make_unique<webrtc::RtcEventLogNull>();
  engine_->SignalInputDeviceChanged.connect(this, &LocalAudioChannel::OnInputDeviceChanged);
  engine_->SignalOutputDeviceChanged.connect(this, &LocalAudioChannel::OnOutputDeviceChanged);
  engine_->SignalOutputVolumeChanged.connect(this, &LocalAudioChannel::OnOutputVolumeChanged);

  webrtc::CallConfig config(call_->eventLog.get());
  // The engine's field trials, task queues and audio state, as for every call.
  engine_->ConfigureCall(config);
  call_->call.reset(webrtc::Call::Create(config));
  CORVANE_CHECK(call_->call);
  // The loopback call has no socket to report network state, so audio is marked up here.
  call_->call->SignalChannelNetworkState(webrtc::MediaType::AUDIO, webrtc::kNetworkUp);

  // The transport shares ownership of call_, so a posted delivery can still reach the call.
  transport_ = std::make_shared<LocalAudioChannelTransport>(call_, loop, playback_);
  CreateReceiveStream();
  CreateSendStream();
  // Registered only after both streams exist; the destructor unregisters before destroying them.
  engine_->AddAudioSender(this);
}

LocalAudioChannel::~LocalAudioChannel() {
  engine_->RemoveAudioSender(this);
  DestroySendStream();
  DestroyReceiveStream();
  transport_.reset();
  call_.reset();
}

void LocalAudioChannel::OnInputDeviceChanged(Engine* /*engine*/) {
  CreateSendStream();
}

void LocalAudioChannel::OnOutputDeviceChanged(Engine* /*engine*/) {
  CreateReceiveStream();
}

void LocalAudioChannel::OnOutputVolumeChanged(Engine* /*engine*/) {
  UpdateOutputVolume();
}

void LocalAudioChannel::CreateSendStream() {
  // The old stream is destroyed first, so a device change replaces the stream instead of adding a
  // second one.
  DestroySendStream();
  webrtc::AudioSendStream::Config config(transport_.get());
  config.rtp.ssrc = kSsrc;
  config.encoder_factory = engine_->GetAudioEncoderFactory();
  // Playback sends mono Opus at 48 kHz without FEC or DTX, under the payload type the receive
  // stream's decoder map expects.
  if (playback_) {
    config.send_codec_spec = webrtc::AudioSendStream::Config::SendCodecSpec(
        kOpusPayloadType,
        MakeAudioSendFormat(AudioSendCodec{.payloadType = kOpusPayloadType,
                                           .name = kOpusCodecName,
                                           .clockRate = 48000,
                                           .channels = 1},
                            /*fec=*/false, /*dtx=*/false));
  } else {
    // Thrown away by the transport: the cheapest codec.
    config.send_codec_spec = webrtc::AudioSendStream::Config::SendCodecSpec(
        kPcmuPayloadType, webrtc::SdpAudioFormat("pcmu", 8000, 1));
  }
  SetSendBitRateRange(config);
  sendStream_ = GetCall()->CreateAudioSendStream(config);
  sendStream_->SetMuted(false);
  // Captured frames reach the stream through the engine's frame processor.
  sendStream_->Start();
}

void LocalAudioChannel::DestroySendStream() {
  if (!sendStream_)
    return;
  sendStream_->Stop();
  GetCall()->DestroyAudioSendStream(sendStream_);
  sendStream_ = nullptr;
}

void LocalAudioChannel::CreateReceiveStream() {
  DestroyReceiveStream();
  // Without playback no receive stream exists, so UpdateOutputVolume finds none and returns.
  if (!playback_)
    return;
  webrtc::AudioReceiveStreamInterface::Config config;
  config.rtp.remote_ssrc = kSsrc;
  config.rtcp_send_transport = transport_.get();
  config.decoder_factory = engine_->GetAudioDecoderFactory();
  config.decoder_map = {{kOpusPayloadType, webrtc::SdpAudioFormat(kOpusCodecName, 48000, 2)}};
  receiveStream_ = GetCall()->CreateAudioReceiveStream(config);
  // The gain is applied before Start, so the first decoded audio already has the current volume.
  UpdateOutputVolume();
  receiveStream_->Start();
}

void LocalAudioChannel::DestroyReceiveStream() {
  if (!receiveStream_)
    return;
  receiveStream_->Stop();
  GetCall()->DestroyAudioReceiveStream(receiveStream_);
  receiveStream_ = nullptr;
}

void LocalAudioChannel::UpdateOutputVolume() {
  if (!receiveStream_)
    return;
  // For example, volume 0.5 gives gain 0.5, a volume above kMaxGain is capped to it, and zero,
  // negative values and NaN give 0.
  const float volume = engine_->GetOutputVolume();
  // Written so that NaN lands on 0.
  gain_ = volume > 0.0f ? std::min(volume, kMaxGain) : 0.0f;
  receiveStream_->SetGain(gain_);
}

}  // namespace corvane::media
