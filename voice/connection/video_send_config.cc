/*
 * Builds WebRTC's configuration for the local user's video send stream and for its encoder. Both
 * builders take the same codec description, so the payload name and the codec type always agree.
 * The send header extensions are the shared list without id 2. The encoder's layer list comes from
 * a VideoStreamFactory that carries the option's rates.
 */
#include "voice/connection/video_send_config.h"

#include "api/make_ref_counted.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_codec.h"
#include "api/video_codecs/video_encoder.h"
#include "voice/connection/video_stream_factory.h"

namespace corvane::media {

std::vector<webrtc::RtpExtension> VideoHeaderExtensions() {
  return {
      {webrtc::RtpExtension::kTimestampOffsetUri, 2},
      {webrtc::RtpExtension::kAbsSendTimeUri, 3},
      {webrtc::RtpExtension::kVideoRotationUri, 4},
      {webrtc::RtpExtension::kTransportSequenceNumberUri, 5},
      {webrtc::RtpExtension::kPlayoutDelayUri, 6},
  };
}

std::vector<webrtc::RtpExtension> VideoSendHeaderExtensions() {
  std::vector<webrtc::RtpExtension> extensions = VideoHeaderExtensions();
  // Only the id 2 entry goes; the other four keep ids 3 to 6, matching what receivers register.
  std::erase_if(extensions, [](const webrtc::RtpExtension& e) {
    return e.uri == webrtc::RtpExtension::kTimestampOffsetUri;
  });
  return extensions;
}

webrtc::VideoSendStream::Config MakeVideoSendConfig(
    webrtc::Transport* transport, uint32_t ssrc, uint32_t rtxSsrc,
    const VideoCodecDescription& codec, webrtc::VideoEncoderFactory* encoderFactory,
    webrtc::VideoBitrateAllocatorFactory* allocatorFactory) {
  webrtc::VideoSendStream::Config config(transport);
  config.encoder_settings.encoder_factory = encoderFactory;
  config.encoder_settings.bitrate_allocator_factory = allocatorFactory;
  config.rtp.payload_name = codec.name;
  config.rtp.payload_type = codec.payloadType;
  config.rtp.ssrcs = {ssrc};
  config.rtp.rtcp_mode = webrtc::RtcpMode::kCompound;
  config.rtp.max_packet_size = kVideoMaxPacketSize;
  config.rtp.extensions = VideoSendHeaderExtensions();
  config.rtp.nack.rtp_history_ms = kVideoNackHistoryMs;
  // With rtxSsrc 0 the rtx fields keep their defaults, so no separate retransmission source or
  // payload type is configured.
  if (rtxSsrc != 0) {
    config.rtp.rtx.payload_type = codec.rtxPayloadType;
    config.rtp.rtx.ssrcs = {rtxSsrc};
  }
  return config;
}

webrtc::VideoEncoderConfig MakeVideoEncoderConfig(const VideoCodecDescription& codec,
                                                  const VideoEncodingOptions& encoding) {
  webrtc::VideoEncoderConfig config;
  config.codec_type = webrtc::PayloadStringToCodecType(codec.name);
  config.video_format = webrtc::SdpVideoFormat(
      codec.name, webrtc::SdpVideoFormat::Parameters(codec.params.begin(), codec.params.end()));
  config.video_stream_factory =
      rtc::make_ref_counted<VideoStreamFactory>(*encoding.bitRate, *encoding.frameRate);
  config.number_of_streams = 1;
  // WebRTC reads one layer record per stream, and this build leaves the
  // configuration's maximum QP uninitialised.
  config.simulcast_layers.resize(1);
  // The factory also writes kMaxQp into its one stream, so the configuration and the layer agree
  // on 56.
  config.max_qp = VideoStreamFactory::kMaxQp;
  config.content_type = webrtc::VideoEncoderConfig::ContentType::kRealtimeVideo;
  // Padding keeps the stream at least at the minimum bit rate.
  config.min_transmit_bitrate_bps = *encoding.minBitRate;
  config.max_bitrate_bps = *encoding.maxBitRate;
  // Frame dropping moved from the codec settings to the configuration.
  config.frame_drop_enabled = true;
  // The match is exact and case-sensitive: "vp8" or "H264" leave encoder_specific_settings empty.
  if (codec.name == "VP8") {
    webrtc::VideoCodecVP8 vp8 = webrtc::VideoEncoder::GetDefaultVp8Settings();
    vp8.denoisingOn = true;
    vp8.automaticResizeOn = true;
    config.encoder_specific_settings =
        rtc::make_ref_counted<webrtc::VideoEncoderConfig::Vp8EncoderSpecificSettings>(vp8);
  } else if (codec.name == "VP9") {
    webrtc::VideoCodecVP9 vp9 = webrtc::VideoEncoder::GetDefaultVp9Settings();
    // Unlike VP8, VP9 keeps denoising off; both allow automatic resizing.
    vp9.denoisingOn = false;
    vp9.automaticResizeOn = true;
    config.encoder_specific_settings =
        rtc::make_ref_counted<webrtc::VideoEncoderConfig::Vp9EncoderSpecificSettings>(vp9);
  }
  // H.264 has no settings record in this WebRTC.
  return config;
}

}  // namespace corvane::media
