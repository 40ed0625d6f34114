#pragma once

#include <vector>

#include "video/config/video_encoder_config.h"

namespace corvane::media {

// The encoder's layer list: always one stream of the size WebRTC is about to
// encode, with the frame rate and target bit rate fixed when the factory was
// made and the minimum and maximum of the encoder configuration. New option
// values reach the encoder only through a new factory (a new send stream).
//
// Threads: made on the worker loop, called on WebRTC's encoder queue; holds
// only values fixed at construction.
class VideoStreamFactory : public webrtc::VideoEncoderConfig::VideoStreamFactoryInterface {
 public:
  static constexpr int kMaxQp = 56;

  VideoStreamFactory(int bitRate, int frameRate) : bitRate_(bitRate), frameRate_(frameRate) {}

  // A configuration asking for other than one stream is a fatal check.
  std::vector<webrtc::VideoStream> CreateEncoderStreams(
      int width, int height, const webrtc::VideoEncoderConfig& config) override;

 private:
  const int bitRate_;
  const int frameRate_;
};

}  // namespace corvane::media
