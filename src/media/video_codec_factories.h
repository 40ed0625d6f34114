#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"

namespace corvane::media {

// H.264 factories over WebRTC's own H.264 codecs; null when this WebRTC was
// built without them.
std::unique_ptr<webrtc::VideoEncoderFactory> CreateH264EncoderFactory();
std::unique_ptr<webrtc::VideoDecoderFactory> CreateH264DecoderFactory();

// An ordered list of encoder factories: the first factory that lists the
// requested codec name (exact, case-sensitive) makes the encoder, and its
// answer stands even when empty.
class VideoEncoderFactoryList {
 public:
  // The H.264 factory (when available), then WebRTC's internal factory.
  VideoEncoderFactoryList();
  explicit VideoEncoderFactoryList(std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories);

  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format);
  // Whether some factory lists the codec name.
  bool Lists(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories_;
};

// The same for decoders.
class VideoDecoderFactoryList {
 public:
  VideoDecoderFactoryList();
  explicit VideoDecoderFactoryList(std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> factories);

  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format);
  bool Lists(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> factories_;
};

}  // namespace corvane::media
