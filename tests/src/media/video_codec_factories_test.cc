/*
 * Tests the encoder and decoder factory lists. A fake encoder factory lists fixed format names and
 * logs each create request under its first name. This shows that only the first factory listing a
 * name is asked, that its null answer stands, and that names match case-sensitively. The second
 * test uses default-constructed lists of real factories and checks H264 only when
 * CreateH264EncoderFactory returns a factory.
 */
#include "src/media/video_codec_factories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/video_coding/include/video_error_codes.h"

namespace corvane::media {
namespace {

// Encode always returns an error; the encoder serves only as a non-null result from a factory.
class NullEncoder : public webrtc::VideoEncoder {
 public:
  void SetFecControllerOverride(webrtc::FecControllerOverride*) override {}
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
  int32_t Encode(const webrtc::VideoFrame&, const std::vector<webrtc::VideoFrameType>*) override {
    return WEBRTC_VIDEO_CODEC_ERROR;
  }
  void SetRates(const RateControlParameters&) override {}
};

// Lists fixed names and records what it is asked to make.
class FakeEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  FakeEncoderFactory(std::vector<std::string> names, bool makes, std::vector<std::string>* log)
      : names_(std::move(names)), makes_(makes), log_(log) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    for (const auto& n : names_)
      formats.emplace_back(n);
    return formats;
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    // Logging under the first listed name shows which factory received the request.
    log_->push_back(names_.front() + ":" + format.ToString());
    return makes_ ? std::make_unique<NullEncoder>() : nullptr;
  }

 private:
  std::vector<std::string> names_;
  bool makes_;
  std::vector<std::string>* log_;
};

TEST(VideoEncoderFactoryListTest, FirstListingFactoryDecidesByExactName) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories;
  factories.push_back(std::make_unique<FakeEncoderFactory>(
      std::vector<std::string>{"H264"}, /*makes=*/false, &log));
  factories.push_back(std::make_unique<FakeEncoderFactory>(
      std::vector<std::string>{"VP8", "H264"}, /*makes=*/true, &log));
  VideoEncoderFactoryList list(std::move(factories));

  const webrtc::SdpVideoFormat h264("H264", {{"profile-level-id", "42e01f"}});
  // The first factory lists it and fails: its empty answer stands.
  EXPECT_FALSE(list.CreateVideoEncoder(h264));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "H264:" + h264.ToString());

  // VP8 is listed only by the second factory, which makes an encoder.
  EXPECT_TRUE(list.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")));
  // Lowercase "h264" and the unknown name reach no factory, so the log stays at two entries.
  EXPECT_FALSE(list.CreateVideoEncoder(webrtc::SdpVideoFormat("h264")));
  EXPECT_FALSE(list.CreateVideoEncoder(webrtc::SdpVideoFormat("AV1X")));
  EXPECT_EQ(log.size(), 2u);
}

TEST(VideoCodecFactoryListsTest, RealFactoriesMakeWhatTheyList) {
  VideoEncoderFactoryList encoders;
  VideoDecoderFactoryList decoders;
  EXPECT_TRUE(encoders.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")));
  EXPECT_TRUE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat("VP8")));
  EXPECT_FALSE(encoders.CreateVideoEncoder(webrtc::SdpVideoFormat("vp8")));
  EXPECT_FALSE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat("h264")));
  EXPECT_FALSE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat("NOPE")));
  // The H264 checks run only when an H264 encoder factory is available in this build.
  if (CreateH264EncoderFactory()) {
    const webrtc::SdpVideoFormat h264(
        "H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"},
                 {"level-asymmetry-allowed", "1"}});
    EXPECT_TRUE(encoders.CreateVideoEncoder(h264));
    EXPECT_TRUE(decoders.CreateVideoDecoder(h264));
  }
}

}  // namespace
}  // namespace corvane::media
