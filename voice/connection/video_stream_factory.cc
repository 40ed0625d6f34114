/*
 * Answers WebRTC's per-size request with one layer. The layer takes the frame size given, the
 * frame rate and target bit rate fixed at construction, and the minimum and maximum bit rates of
 * the encoder configuration.
 */
#include "voice/connection/video_stream_factory.h"

#include "native/core/check.h"

namespace corvane::media {

std::vector<webrtc::VideoStream> VideoStreamFactory::CreateEncoderStreams(
    int width, int height, const webrtc::VideoEncoderConfig& config) {
  CORVANE_CHECK(config.number_of_streams == 1);
  webrtc::VideoStream stream;
  stream.width = static_cast<size_t>(width);
  stream.height = static_cast<size_t>(height);
  stream.max_framerate = frameRate_;
  stream.min_bitrate_bps = config.min_transmit_bitrate_bps;
  stream.target_bitrate_bps = bitRate_;
  stream.max_bitrate_bps = config.max_bitrate_bps;
  stream.bitrate_priority = 1.0;
  stream.max_qp = kMaxQp;
  stream.num_temporal_layers = 1;
  stream.active = true;
  return {stream};
}

}  // namespace corvane::media
