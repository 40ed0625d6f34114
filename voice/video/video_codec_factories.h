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

// An ordered list of encoder factories, itself a WebRTC encoder factory, so a
// video send stream's settings can point at it. The first factory that lists
// the requested codec name (exact, case-sensitive) makes the encoder, and its
// answer stands even when empty; a name no factory lists gives no encoder and
// a log line. The supported formats are the factories' in order, leaving out
// those whose name an earlier factory already serves.
//
// Not thread-safe beyond what its factories allow; WebRTC calls it on the
// stream's encoder queue.
class VideoEncoderFactoryList : public webrtc::VideoEncoderFactory {
 public:
  // The H.264 factory (when available), then WebRTC's internal factory.
  VideoEncoderFactoryList();
  explicit VideoEncoderFactoryList(std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories);

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override;
  // Whether some factory lists the codec name.
  bool Lists(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories_;
};

// The same for decoders; a video receive stream's config points at it.
class VideoDecoderFactoryList : public webrtc::VideoDecoderFactory {
 public:
  VideoDecoderFactoryList();
  explicit VideoDecoderFactoryList(std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> factories);

  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override;
  bool Lists(const std::string& name) const;

 private:
  std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> factories_;
};

}  // namespace corvane::media
