/*
 * Runs the local user's sending side on the worker loop. The constructor wires up four pieces: a
 * shaping transport around the connection's transport, a capture gate, a capture stub, and an
 * encoder factory that shares one control with the stream's encoders. It then starts a repeating
 * 10 ms timer and builds the audio stream. Each tick calls UpdateSpeaking, which turns the input
 * mode into speaking flags and hands them to the host, the shaping transport and the capture gate.
 * Device, codec and option changes rebuild or reconfigure the audio send stream, while the video
 * send stream follows broadcasting and the camera, each new one reported to the host under a
 * freshly registered id.
 */
#include "voice/connection/local_user.h"

#include <algorithm>
#include <cstdlib>

#include "api/make_ref_counted.h"
#include "native/core/check.h"
#include "native/core/webrtc_enums.h"
#include "platform/foundation/log.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_route.h"
#include "rtc_base/time_utils.h"
#include "voice/audio/input_mode.h"
#include "voice/connection/connection_stats.h"
#include "voice/connection/user_host.h"
#include "voice/connection/video_send_config.h"
#include "voice/engine/engine.h"
#include "voice/video/video_codec_factories.h"

namespace corvane::media {
namespace {

// Close callback for the timer the constructor takes from malloc. It runs only once libuv is done
// with the handle, so the memory cannot be freed in the destructor itself.
void FreeTimer(uv_handle_t* handle) {
  std::free(handle);
}

}  // namespace

LocalCaptureGate::LocalCaptureGate(AudioPipeline* pipeline) : pipeline_(pipeline) {
  // Registered as kind 0 for the gate's whole life; the destructor dereferences pipeline_ to undo
  // it, so the pipeline must outlive the gate.
  pipeline_->AddObserver(this, 0);
}

LocalCaptureGate::~LocalCaptureGate() {
  pipeline_->RemoveObserver(this);
}

// The shaping transport and the video gate's check both hold the connection's transport by shared
// pointer, so it lives as long as they do. The shaping transport's sequence numbers start from a
// random value taken from the engine.
LocalUser::LocalUser(UserHost* host, std::string userId, uint32_t audioSsrc,
                     uint32_t videoSsrc, uint32_t rtxSsrc)
    : User(host, std::move(userId), audioSsrc, videoSsrc, rtxSsrc),
      transport_(std::make_shared<LocalUserTransport>(
          host_->GetTransport(), host_->GetEngine()->RandomUint16(),
          [connection = host_->GetTransport()] { return connection->CanSend(); })),
      connectionTransport_(host_->GetTransport()),
      captureGate_(std::make_unique<LocalCaptureGate>(host_->GetEngine()->GetAudioPipeline())),
      audioEncoding_(kDefaultAudioEncodingOptions),
      videoEncoding_(kDefaultVideoEncodingOptions),
      captureStubSettings_(kDefaultSpareGroup),
      captureStub_(std::make_unique<LocalCaptureStub>(
          host_->GetLoop(), host_->GetEngine()->GetAudioPipeline())),
      encoderControl_(std::make_shared<AudioEncoderControl>()),
      encoderFactory_(rtc::make_ref_counted<ControlledAudioEncoderFactory>(
          host_->GetEngine()->GetAudioEncoderFactory(), encoderControl_)) {
  Engine* engine = host_->GetEngine();

  // Kept on the heap because libuv needs the handle until the close callback, which runs after
  // this object is gone.
  timer_ = static_cast<uv_timer_t*>(std::malloc(sizeof(uv_timer_t)));
  CORVANE_CHECK(timer_ != nullptr);
  uv_timer_init(host_->GetLoop(), timer_);
  timer_->data = this;
  // Fires every kSpeakingIntervalMs (10 ms), the first time after one interval; data carries this
  // for OnTimerTick.
  uv_timer_start(timer_, &LocalUser::OnTimerTick, kSpeakingIntervalMs, kSpeakingIntervalMs);

  videoSource_ = engine->GetVideoInputDevice();

  engine->SignalInputDeviceChanged.connect(this, &LocalUser::OnInputDeviceChanged);
  engine->SignalVideoInputDeviceChanged.connect(this, &LocalUser::OnVideoInputDeviceChanged);
  captureStub_->SignalActiveChanged.connect(this, &LocalUser::OnCaptureStageActive);
  captureStub_->SignalStopped.connect(this, &LocalUser::OnCaptureStageInactive);

  // Built before any options arrive; it also registers the user as an audio sender, which
  // DestroyAudioStream undoes.
  CreateAudioStream();
}

LocalUser::~LocalUser() {
  // A pending expiry finds no user.
  timer_->data = nullptr;
  uv_timer_stop(timer_);
  // Closing is asynchronous: FreeTimer frees the memory on a later loop turn, and the null data
  // keeps a tick still in flight away from this object.
  uv_close(reinterpret_cast<uv_handle_t*>(timer_), &FreeTimer);
  timer_ = nullptr;

  // The stub goes first, so its signals cannot reach the capture-stage slots during teardown. The
  // streams go before the gate and the transports they use.
  captureStub_.reset();
  DestroyVideoStream(/*notify=*/true);
  DestroyAudioStream();
  captureGate_.reset();
  transport_.reset();
  connectionTransport_.reset();
  // The engine's signals are disconnected by has_slots, the User base last.
}

// Static trampoline for libuv; a null data pointer means the user is gone, and the tick is
// ignored.
void LocalUser::OnTimerTick(uv_timer_t* timer) {
  if (!timer || !timer->data)
    return;
  static_cast<LocalUser*>(timer->data)->UpdateSpeaking();
}

// Dereferences the stored audio codec and the fec and dtx options, so all three must be set
// whenever a stream is built or reconfigured.
webrtc::AudioSendStream::Config::SendCodecSpec LocalUser::MakeSendCodecSpec() const {
  const AudioSendCodec& codec = *codecOptions_.audioCodec;
  return webrtc::AudioSendStream::Config::SendCodecSpec(
      codec.payloadType, MakeAudioSendFormat(codec, *audioEncoding_.fec, *audioEncoding_.dtx));
}

// Always starts from nothing: the old stream is destroyed and the sender registration renewed.
// Source 0 yields no stream. No input device and no active capture stage also yields none. No
// input device but an active capture stage starts silent capture and builds the stream on it.
void LocalUser::CreateAudioStream() {
  DestroyAudioStream();
  Engine* engine = host_->GetEngine();
  // A sender keeps the microphone running, stream or not.
  engine->AddAudioSender(this);
  if (audioSsrc_ == 0)
    return;
  const bool hasInputDevice = engine->HasAudioInputDevice();
  if (captureStageActive_ && !hasInputDevice)
    engine->GetAudioPipeline()->StartSilentCapture(host_->GetLoop());
  if (!hasInputDevice && !captureStageActive_)
    return;

  webrtc::AudioSendStream::Config config(transport_.get());
  config.rtp.ssrc = audioSsrc_;
  config.rtp.extensions.emplace_back(kAudioLevelExtensionUri, kAudioLevelExtensionId);
  // WebRTC does not know the speaker element and never writes it: the
  // transport does. Listed for whoever reads the configuration.
  config.rtp.extensions.emplace_back(kSpeakerExtensionUri,
                                     LocalUserTransport::kSpeakerExtensionId);
  config.encoder_factory = encoderFactory_;
  config.send_codec_spec = MakeSendCodecSpec();
  // See SetSendBitRateRange for the one "Config is invalid" a new stream logs.
  SetSendBitRateRange(config);
  // ApplyMute runs right after creation and before Start, so a muted user's stream never starts
  // unmuted.
  audioStream_ = host_->GetCall()->CreateAudioSendStream(config);
  ApplyMute();
  // Captured frames reach the stream through the engine's frame processor:
  // nothing to install per stream.
  audioStream_->Start();
  // Each new stream gets a fresh route. ReconfigureAudioStream then applies the voice bit rate and
  // the loss floor, which the creation config does not carry.
  UpdateNetworkRoute();
  ReconfigureAudioStream();
}

// Works with no stream too: the sender registration is always dropped and silent capture always
// stopped, whether or not CreateAudioStream started it.
void LocalUser::DestroyAudioStream() {
  Engine* engine = host_->GetEngine();
  engine->RemoveAudioSender(this);
  if (audioStream_) {
    audioStream_->Stop();
    host_->GetCall()->DestroyAudioSendStream(audioStream_);
    audioStream_ = nullptr;
  }
  engine->GetAudioPipeline()->StopSilentCapture();
}

// Works in two steps. First come the codec and bit-rate range from the current options. Then, only
// for a voice bit rate of at least 1, the target is set on top of the config the stream reports
// back. A voice bit rate of 0 leaves the target as MakeSendCodecSpec gives it.
void LocalUser::ReconfigureAudioStream() {
  if (!audioStream_)
    return;
  webrtc::AudioSendStream::Config config = audioStream_->GetConfig();
  config.send_codec_spec = MakeSendCodecSpec();
  SetSendBitRateRange(config);
  audioStream_->Reconfigure(config);
  if (voiceBitRate_ >= 1) {
    config = audioStream_->GetConfig();
    config.send_codec_spec->target_bitrate_bps = voiceBitRate_;
    audioStream_->Reconfigure(config);
  }
  // A floor under the loss that RTCP reports; the encoders read it with the
  // next frame.
  encoderControl_->SetPacketLossPercent(PacketLossPercent(*audioEncoding_.packetLossRate));
}

// Unmuted while either transmitting_ or an active capture stage allows it, so with self-mute on
// and the capture stage active the stream still sends.
void LocalUser::ApplyMute() {
  if (audioStream_)
    audioStream_->SetMuted(!IsTransmitting());
}

// Each option present is applied on its own, in this order, and absent ones leave stored state
// untouched. Self-mute is stored inverted as transmitting_.
void LocalUser::SetEncodingOptions(const EncodingOptions& options) {
  if (options.selfMute) {
    transmitting_ = !*options.selfMute;
    ApplyMute();
  }
  if (options.voiceBitRate) {
    voiceBitRate_ = *options.voiceBitRate;
    if (audioStream_) {
      webrtc::AudioSendStream::Config config = audioStream_->GetConfig();
      // Example: 64000 sets the target to 64000 bps, while 0 or any negative value clears the
      // target and resets the encoder control's target as well.
      if (voiceBitRate_ >= 1) {
        config.send_codec_spec->target_bitrate_bps = voiceBitRate_;
      } else {
        // No rate means the codec's own: a target of 0 would starve it.
        config.send_codec_spec->target_bitrate_bps.reset();
        encoderControl_->ResetTargetBitRate();
      }
      audioStream_->Reconfigure(config);
    }
  }
  if (options.attenuation) {
    attenuation_ = *options.attenuation;
    // Passes the whole stored attenuation, with this user's attenuationId_, each time an
    // attenuation option arrives.
    host_->GetEngine()->GetAttenuationController()->SetAttenuation(
        attenuation_.enabled, attenuation_.factor, attenuation_.flags, attenuationId_);
  }
  if (options.audioEncoding) {
    AudioEncodingOptions::Merge(audioEncoding_, *options.audioEncoding);
    ReconfigureAudioStream();
  }
  if (options.videoEncoding) {
    // Bit rates and the degradation preference wait for the next stream.
    if (MergeVideoEncodingOptions(videoEncoding_, *options.videoEncoding))
      RecreateVideoStream();
  }
  if (options.spareGroup) {
    // After the merge, every stored value is passed to the stub again, not only those in this
    // update. An intValue of 0 clears instead of setting.
    EncodingOptions::MergeSpareGroup(captureStubSettings_, *options.spareGroup);
    if (captureStubSettings_.valueA)
      captureStub_->SetValueA(*captureStubSettings_.valueA);
    if (captureStubSettings_.valueB)
      captureStub_->SetValueB(*captureStubSettings_.valueB);
    if (captureStubSettings_.intValue) {
      if (*captureStubSettings_.intValue != 0)
        captureStub_->SetIntValue(*captureStubSettings_.intValue);
      else
        captureStub_->ClearIntValue();
    }
  }
}

// The base stores the options first, so the rebuilds below read the new codecs. A new video codec
// rebuilds only a running video stream; a new audio codec always rebuilds the audio stream.
void LocalUser::SetCodecOptions(const CodecOptions& options) {
  User::SetCodecOptions(options);
  if (options.videoCodec)
    RecreateVideoStream();
  if (options.audioCodec)
    CreateAudioStream();
}

// Local and remote both carry the current id, and then the id moves on. It is a uint16_t, so 65535
// wraps to 0; either way the call sees a changed route each time.
void LocalUser::UpdateNetworkRoute() {
  rtc::NetworkRoute route;
  route.connected = true;
  route.local = rtc::RouteEndpoint::CreateWithNetworkId(networkRouteId_);
  route.remote = rtc::RouteEndpoint::CreateWithNetworkId(networkRouteId_);
  route.last_sent_packet_id = -1;
  route.packet_overhead = 0;
  host_->GetCall()->GetTransportControllerSend()->OnNetworkRouteChanged("transport", route);
  ++networkRouteId_;
}

// Flags are 0 when not transmitting or not speaking, 1 when speaking, or 5 when priority speaking
// (1 plus 4). Another 2 is added when the stub's state is 4 or 5, so a priority speaker with stub
// state 4 gives 7. A null input mode counts as not speaking.
void LocalUser::UpdateSpeaking() {
  InputMode* mode = host_->GetInputMode();
  const bool active = mode && mode->IsSpeaking();
  SpeakingFlags flags = 0;
  if (transmitting_ && active)
    flags = mode->IsPrioritySpeaking() ? 5 : 1;
  const int32_t stage = captureStub_->state();
  if (stage == 4 || stage == 5)
    flags += 2;
  // Before the report, so a change between 1 and 5 carries its priority.
  SetPrioritySpeaking((flags & 4) != 0);
  SetSpeaking(flags);
  // While speakingFlags_ is nonzero the transport's silence run starts over, so each stop in
  // speech gets a full run of silence packets.
  if (speakingFlags_ != 0)
    transport_->ResetSilence();
  transport_->SetFlags(flags);
  captureStub_->SetTransmitHint(active && transmitting_);
  // Capture is wanted until the transport has sent its limit of silence packets; after that the
  // gate stops asking while the user stays silent.
  captureGate_->SetWantsCapture(transport_->SilenceBelowLimit());
}

// Tells the host only on a change, keyed by the audio source.
void LocalUser::SetPrioritySpeaking(bool priority) {
  if (priority == priority_)
    return;
  priority_ = priority;
  host_->SetPrioritySpeaking(audioSsrc_, priority);
}

void LocalUser::OnInputDeviceChanged(Engine* /*engine*/) {
  CreateAudioStream();
}

// The old stream is reported gone with an empty id because it reads from the old camera. A new one
// is built only while broadcasting and the engine has a camera.
void LocalUser::OnVideoInputDeviceChanged(Engine* engine) {
  DestroyVideoStream(/*notify=*/true);
  videoSource_ = engine->GetVideoInputDevice();
  UpdateVideoStream();
}

void LocalUser::SetVideoBroadcast(bool broadcasting) {
  broadcasting_ = broadcasting;
  UpdateVideoStream();
}

void LocalUser::UpdateVideoStream() {
  // Example: broadcasting with no camera destroys a running stream, while broadcasting with a
  // camera and a stream already running changes nothing.
  const bool wanted = broadcasting_ && videoSource_;
  if (wanted && !videoStream_)
    CreateVideoStream();
  else if (!wanted && videoStream_)
    DestroyVideoStream(/*notify=*/true);
}

// A stopped stream stays stopped; option and codec changes take effect the next time one is
// created.
void LocalUser::RecreateVideoStream() {
  if (broadcasting_ && videoSource_ && videoStream_)
    CreateVideoStream();
}

void LocalUser::CreateVideoStream() {
  // Destroyed without notify, so the host next hears the new id rather than an empty one first.
  DestroyVideoStream(/*notify=*/false);
  if (videoSsrc_ == 0) {
    // Audio source 4294967295 wraps the video source to 0, which WebRTC
    // cannot send from.
    RTC_LOG(LS_WARNING) << "No video send stream for user " << foundation::EscapeForLog(userId_) << ": video source 0";
    return;
  }
  Engine* engine = host_->GetEngine();
  // The camera is set to the encoding's size and frame rate before registering, and each
  // registration yields a new stream id.
  videoSource_->SetOutputFormat(*videoEncoding_.width, *videoEncoding_.height,
                                *videoEncoding_.frameRate);
  videoStreamId_ = engine->RegisterVideoStream(videoSource_);

  const VideoCodecDescription& codec = *codecOptions_.videoCodec;
  VideoEncoderFactoryList& encoders = host_->GetVideoEncoderFactory();
  // The stream makes its encoder on its own queue; a codec no factory lists
  // would leave it without one. The script cannot choose the codec.
  CORVANE_CHECK(encoders.Lists(codec.name));
  // Video goes through the connection's transport directly, not through the shaping transport the
  // audio stream uses.
  webrtc::VideoSendStream::Config config =
      MakeVideoSendConfig(connectionTransport_.get(), videoSsrc_, rtxSsrc_, codec, &encoders,
                          engine->GetVideoBitrateAllocatorFactory());
  webrtc::VideoEncoderConfig encoderConfig = MakeVideoEncoderConfig(codec, videoEncoding_);
  videoStream_ =
      host_->GetCall()->CreateVideoSendStream(std::move(config), std::move(encoderConfig));
  // Installed as the stream's source so frames wait until the connection can send.
  videoGate_ = std::make_unique<LocalUserVideoGate>(
      videoSource_, [connection = connectionTransport_] { return connection->CanSend(); });
  videoStream_->SetSource(videoGate_.get(),
                          DegradationPreferenceToWebRtc(*videoEncoding_.degradationPreference));
  videoStream_->Start();
  host_->NotifyVideo(userId_, videoSsrc_, videoStreamId_);
  // A fresh route for the new stream, as for audio.
  UpdateNetworkRoute();
}

void LocalUser::DestroyVideoStream(bool notify) {
  if (!videoStream_)
    return;
  videoStream_->Stop();
  host_->GetCall()->DestroyVideoSendStream(videoStream_);
  videoStream_ = nullptr;
  // The gate goes only after the call has destroyed the stream that reads from it.
  videoGate_.reset();
  ReleaseVideoStreamId(notify);
}

// Without an input device the stream follows the capture stage. Here it is rebuilt, on silent
// capture when active is true and not at all when false, and OnCaptureStageInactive destroys it.
// With a device, only the mute changes.
void LocalUser::OnCaptureStageActive(bool active) {
  captureStageActive_ = active;
  ApplyMute();
  if (!host_->GetEngine()->HasAudioInputDevice())
    CreateAudioStream();
}

void LocalUser::OnCaptureStageInactive() {
  captureStageActive_ = false;
  ApplyMute();
  if (!host_->GetEngine()->HasAudioInputDevice())
    DestroyAudioStream();
}

// The transport clamps the count to its range and logs when it does.
void LocalUser::SetVadLeading(int64_t holdBack) {
  transport_->SetHoldBack(holdBack);
}

// bytesSent and packetsSent count only what the connection's transport accepted, after holding
// back, silence and renumbering.
void LocalUser::GetStats(Json::Value& root) const {
  Json::Value outbound(Json::objectValue);
  outbound["id"] = userId_;
  if (audioStream_) {
    Json::Value audio = AudioSendStatsToJson(audioStream_->GetStats(/*has_remote_tracks=*/false));
    audio["speaking"] = Json::UInt(speakingFlags_);
    audio["bytesSent"] = Json::Value(static_cast<Json::UInt64>(transport_->GetBytesSent()));
    audio["packetsSent"] = Json::Value(static_cast<Json::UInt64>(transport_->GetPacketsSent()));
    outbound["audio"] = audio;
  }
  if (videoStream_)
    outbound["video"] = VideoSendStatsToJson(videoStream_->GetStats(), *codecOptions_.videoCodec);
  root["outbound"] = outbound;
}

}  // namespace corvane::media
