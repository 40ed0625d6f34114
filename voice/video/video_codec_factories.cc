/*
 * Combines ordered encoder or decoder factories into one factory of each kind. A lookup by codec
 * name walks the factories in order, and the first one listing that name owns it. UnionOfFormats
 * builds the offered formats by the same rule, so each offered format comes from the factory a
 * request for its name would reach. The default lists put WebRTC's H.264 factory first when the
 * build supports it, ahead of the internal factory.
 */
#include "voice/video/video_codec_factories.h"

#include <algorithm>

#include "media/base/codec.h"
#include "media/engine/internal_decoder_factory.h"
#include "media/engine/internal_encoder_factory.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "rtc_base/logging.h"

namespace corvane::media {
namespace {

class H264EncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    return webrtc::SupportedH264Codecs();
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    // The encoder is set up from a codec built from the negotiated SDP format, parameters
    // included.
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
    // The format is not passed on; every H.264 format listed here gets the same kind of decoder.
    return webrtc::H264Decoder::Create();
  }
};

bool ListsName(const std::vector<webrtc::SdpVideoFormat>& formats, const std::string& name) {
  // Only names are compared, so formats that differ only in parameters count as the same codec
  // here.
  return std::any_of(formats.begin(), formats.end(),
                     [&](const webrtc::SdpVideoFormat& f) { return f.name == name; });
}

// The first factory listing the name decides.
template <typename Factory>
Factory* FirstListing(const std::vector<std::unique_ptr<Factory>>& factories,
                      const std::string& name) {
  // Each factory up to the match is asked for its formats afresh on every call; nothing is cached.
  for (const auto& factory : factories) {
    if (ListsName(factory->GetSupportedFormats(), name))
      return factory.get();
  }
  return nullptr;
}

// A later factory's format whose name an earlier one lists would never be
// made by it, so it is not offered.
template <typename Factory>
std::vector<webrtc::SdpVideoFormat> UnionOfFormats(
    const std::vector<std::unique_ptr<Factory>>& factories) {
  std::vector<webrtc::SdpVideoFormat> all;
  for (const auto& factory : factories) {
    // A snapshot of the earlier factories' formats keeps all of one factory's same-named entries.
    // Example: A offers H264 twice with different parameters, and B offers VP8 and H264; the
    // result is A's two H264 entries, then VP8.
    const std::vector<webrtc::SdpVideoFormat> earlier = all;
    for (auto& format : factory->GetSupportedFormats()) {
      // Exact duplicates, with equal name and parameters, are dropped even within one factory.
      if (!ListsName(earlier, format.name) &&
          std::find(all.begin(), all.end(), format) == all.end())
        all.push_back(std::move(format));
    }
  }
  return all;
}

// Runs `make` on the first factory listing the format's name; an unknown
// name is logged, since WebRTC would otherwise fail quietly later on.
template <typename Factory, typename Make>
auto CreateWithFirstListing(const std::vector<std::unique_ptr<Factory>>& factories,
                            const webrtc::SdpVideoFormat& format, const char* kind, Make make)
    -> decltype(make(static_cast<Factory*>(nullptr))) {
  // The chosen factory's answer is returned even when null; later factories are not tried.
  if (Factory* factory = FirstListing(factories, format.name))
    return make(factory);
  RTC_LOG(LS_WARNING) << "No video " << kind << " for codec '" << format.name << "'";
  return nullptr;
}

}  // namespace

std::unique_ptr<webrtc::VideoEncoderFactory> CreateH264EncoderFactory() {
  // A null here makes the default list constructors skip H.264 and use the internal factory alone.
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
  // Placed first, the H.264 factory wins the H264 name over any later factory that also lists it.
  if (auto h264 = CreateH264EncoderFactory())
    factories_.push_back(std::move(h264));
  factories_.push_back(std::make_unique<webrtc::InternalEncoderFactory>());
}

// The order is taken as given; an empty list offers no formats, and every request logs a warning
// and returns null.
VideoEncoderFactoryList::VideoEncoderFactoryList(
    std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories)
    : factories_(std::move(factories)) {}

std::vector<webrtc::SdpVideoFormat> VideoEncoderFactoryList::GetSupportedFormats() const {
  return UnionOfFormats(factories_);
}

std::unique_ptr<webrtc::VideoEncoder> VideoEncoderFactoryList::CreateVideoEncoder(
    const webrtc::SdpVideoFormat& format) {
  return CreateWithFirstListing(factories_, format, "encoder",
                                [&](webrtc::VideoEncoderFactory* factory) {
                                  return factory->CreateVideoEncoder(format);
                                });
}

bool VideoEncoderFactoryList::Lists(const std::string& name) const {
  // Uses the same first-match walk as creation, so true means a request for the name reaches a
  // factory, even though that factory may still return null.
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

std::vector<webrtc::SdpVideoFormat> VideoDecoderFactoryList::GetSupportedFormats() const {
  return UnionOfFormats(factories_);
}

std::unique_ptr<webrtc::VideoDecoder> VideoDecoderFactoryList::CreateVideoDecoder(
    const webrtc::SdpVideoFormat& format) {
  return CreateWithFirstListing(factories_, format, "decoder",
                                [&](webrtc::VideoDecoderFactory* factory) {
                                  return factory->CreateVideoDecoder(format);
                                });
}

bool VideoDecoderFactoryList::Lists(const std::string& name) const {
  return FirstListing(factories_, name) != nullptr;
}

}  // namespace corvane::media
