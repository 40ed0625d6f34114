/*
 * Provides H.264 encoder and decoder factories on WebRTC's own H.264 codecs, and ordered factory
 * lists that pick, for each codec name, the first factory listing it. The default lists try the
 * H.264 factory first, when this build supports it, and WebRTC's internal factory after it, so
 * H.264 requests reach the dedicated factory first. Every lookup asks the factories for their
 * formats again.
 */
#include "src/media/video_codec_factories.h"

#include <algorithm>

#include "media/base/codec.h"
#include "media/engine/internal_decoder_factory.h"
#include "media/engine/internal_encoder_factory.h"
#include "modules/video_coding/codecs/h264/include/h264.h"

namespace corvane::media {
namespace {

class H264EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return webrtc::SupportedH264Codecs();
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    // The requested format, turned into a codec description, configures the encoder.
    return webrtc::H264Encoder::Create(cricket::VideoCodec(format));
  }
};

class H264DecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return webrtc::SupportedH264DecoderCodecs();
  }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(
      const webrtc::SdpVideoFormat& format) override {
    // The format is not used: every H.264 format gets the same decoder.
    return webrtc::H264Decoder::Create();
  }
};

// The first factory listing the name decides.
template <typename Factory>
Factory* FirstListing(const std::vector<std::unique_ptr<Factory>>& factories,
                      const std::string& name) {
  for (const auto& factory : factories) {
    // Formats are fetched on every lookup and never cached.
    const auto formats = factory->GetSupportedFormats();
    // Names must match exactly, so "h264" does not find a factory listing "H264".
    if (std::any_of(formats.begin(), formats.end(),
                    [&](const webrtc::SdpVideoFormat& f) { return f.name == name; }))
      return factory.get();
  }
  // Null when no factory lists the name, including when the list is empty.
  return nullptr;
}

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> CreateH264EncoderFactory() {
  if (!webrtc::H264Encoder::IsSupported())
    return nullptr;
  return std::make_unique<H264EncoderFactory>();
}

std::unique_ptr<webrtc::VideoDecoderFactory> CreateH264DecoderFactory() {
  if (!webrtc::H264Decoder::IsSupported())
    return nullptr;
  return std::make_unique<H264DecoderFactory>();
}

VideoEncoderFactoryList::VideoEncoderFactoryList() {
  // Without H.264 support the list holds only the internal factory.
  if (auto h264 = CreateH264EncoderFactory())
    factories_.push_back(std::move(h264));
  factories_.push_back(std::make_unique<webrtc::InternalEncoderFactory>());
}

// Factories are tried in the given order; an empty vector lists nothing and creates no encoder.
VideoEncoderFactoryList::VideoEncoderFactoryList(
    std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories)
    : factories_(std::move(factories)) {}

std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactoryList::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  auto* factory = FirstListing(factories_, format.name);
  // The chosen factory's answer is returned as it is, even null; later factories are not asked.
  return factory ? factory->CreateVideoEncoder(format) : nullptr;
}

bool VideoEncoderFactoryList::Lists(const std::string& name) const {
  return FirstListing(factories_, name) != nullptr;
}

VideoDecoderFactoryList::VideoDecoderFactoryList() {
  if (auto h264 = CreateH264DecoderFactory())
    factories_.push_back(std::move(h264));
  factories_.push_back(std::make_unique<webrtc::InternalDecoderFactory>());
}

VideoDecoderFactoryList::VideoDecoderFactoryList(
    std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> factories)
    : factories_(std::move(factories)) {}

std::unique_ptr<webrtc::VideoDecoder> VideoDecoderFactoryList::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  auto* factory = FirstListing(factories_, format.name);
  // Same rule as for encoders: a null decoder from the first listing factory is not retried
  // elsewhere.
  return factory ? factory->CreateVideoDecoder(format) : nullptr;
}

bool VideoDecoderFactoryList::Lists(const std::string& name) const {
  return FirstListing(factories_, name) != nullptr;
}

}  // namespace corvane::media
