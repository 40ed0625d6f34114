#pragma once

#include <cstdint>
#include <vector>

#include "api/rtp_parameters.h"
#include "api/video/video_bitrate_allocator_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "call/video_send_stream.h"
#include "native/core/options.h"
#include "video/config/video_encoder_config.h"

namespace corvane::media {

// The video header extensions, ids 2 to 6, one-byte form; senders and
// receivers use the same ids.
std::vector<webrtc::RtpExtension> VideoHeaderExtensions();
// The same without the transmission time offset (id 2), which this WebRTC
// cannot send: a packet without a capture time (early padding) gets the
// whole clock reading as its offset, and the extension's writer aborts when
// that, cut to 32 bits, is positive and over 24 bits (about half of every
// 13.3 hours of the monotonic clock).
// Receivers still read it from peers that send it.
std::vector<webrtc::RtpExtension> VideoSendHeaderExtensions();

// The NACK history of video streams, both directions.
inline constexpr int kVideoNackHistoryMs = 1000;
// Room for the encryption trailer within a typical path MTU.
inline constexpr size_t kVideoMaxPacketSize = 1200;

// The local user's video send stream configuration: one source, compound
// RTCP, NACK, and retransmissions on their own source only when there is one
// (`rtxSsrc` not 0). The stream makes its encoder from `encoderFactory`.
webrtc::VideoSendStream::Config MakeVideoSendConfig(
    webrtc::Transport* transport, uint32_t ssrc, uint32_t rtxSsrc,
    const VideoCodecDescription& codec, webrtc::VideoEncoderFactory* encoderFactory,
    webrtc::VideoBitrateAllocatorFactory* allocatorFactory);

// One real-time stream through our VideoStreamFactory, with the option's
// bit rates and frame rate and the codec's own settings (VP8, VP9).
webrtc::VideoEncoderConfig MakeVideoEncoderConfig(const VideoCodecDescription& codec,
                                                  const VideoEncodingOptions& encoding);

}  // namespace corvane::media
