/*
 * Tests the lists that combine several video encoder or decoder factories. A list offers the
 * factories' formats in order, and a later factory's format is left out if an earlier factory
 * already lists that name, whatever its parameters. A create call goes to the first factory that
 * lists the format's exact, case-sensitive name, and that factory's answer stands even when it is
 * empty. Fake factories supply fixed formats, and the fake encoder factory logs each request so a
 * test can tell which factory was asked. Default-constructed lists are checked to list and make
 * VP8, and an unknown name gives no codec plus a warning line.
 */
#include "voice/video/video_codec_factories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "modules/video_coding/include/video_error_codes.h"
#include "tests/support/log_capture.h"

namespace corvane::media {
namespace {

// Accepts every setup call and fails each Encode with WEBRTC_VIDEO_CODEC_ERROR; the tests only
// check that a non-null encoder came back.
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
  // makes decides whether CreateVideoEncoder returns an encoder or null. log is stored as a raw
  // pointer, so the vector must outlive the factory.
  FakeEncoderFactory(std::vector<std::string> names, bool makes, std::vector<std::string>* log)
      : names_(std::move(names)), makes_(makes), log_(log) {}
  // Gives one format per listed name, with no parameters.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override {
    std::vector<webrtc::SdpVideoFormat> formats;
    for (const auto& n : names_)
      formats.emplace_back(n);
    return formats;
  }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(
      const webrtc::SdpVideoFormat& format) override {
    // Logs this factory's first name and the format's text, for example "H264:" followed by the
    // H264 format's ToString(), so a test can tell which factory was asked. names_ must not be
    // empty because front() is read.
    log_->push_back(names_.front() + ":" + format.ToString());
    return makes_ ? std::make_unique<NullEncoder>() : nullptr;
  }

 private:
  std::vector<std::string> names_;
  bool makes_;
  std::vector<std::string>* log_;
};

// Lists fixed formats and makes nothing.
class FakeDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit FakeDecoderFactory(std::vector<webrtc::SdpVideoFormat> formats)
      : formats_(std::move(formats)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat&) override {
    return nullptr;
  }

 private:
  std::vector<webrtc::SdpVideoFormat> formats_;
};

// Turns formats into strings so that EXPECT_EQ can compare and print whole lists.
std::vector<std::string> Texts(const std::vector<webrtc::SdpVideoFormat>& formats) {
  std::vector<std::string> texts;
  for (const auto& f : formats)
    texts.push_back(f.ToString());
  return texts;
}

// The formats offered are the factories' in order; a later factory's format
// whose name an earlier factory lists is left out, since it would never be
// asked to make it.
TEST(VideoCodecFactoryListsTest, FormatsAreTheOrderedUnionByName) {
  const webrtc::SdpVideoFormat h264a("H264", {{"profile-level-id", "42e01f"}});
  const webrtc::SdpVideoFormat h264b("H264", {{"profile-level-id", "640c1f"}});
  const webrtc::SdpVideoFormat vp8("VP8"), vp9("VP9"), av1("AV1");
  std::vector<std::unique_ptr<webrtc::VideoDecoderFactory>> factories;
  factories.push_back(std::make_unique<FakeDecoderFactory>(
      std::vector<webrtc::SdpVideoFormat>{h264a, vp9}));
  factories.push_back(std::make_unique<FakeDecoderFactory>(
      std::vector<webrtc::SdpVideoFormat>{vp8, h264b, vp9, av1}));
  VideoDecoderFactoryList decoders(std::move(factories));
  // Worked trace: the first factory gives h264a and vp9. From the second, vp8 is new, and h264b is
  // dropped because "H264" is already listed despite its other profile. vp9 is dropped as a repeat
  // and av1 is new, giving h264a, vp9, vp8, av1.
  EXPECT_EQ(Texts(decoders.GetSupportedFormats()), Texts({h264a, vp9, vp8, av1}));
  EXPECT_TRUE(decoders.Lists("AV1"));
  // Names are matched case-sensitively, so "av1" is not the listed "AV1".
  EXPECT_FALSE(decoders.Lists("av1"));

  // The real lists: "VP8" always; whatever they list, each name comes from
  // one factory only and makes a codec.
  VideoEncoderFactoryList encoders;
  VideoDecoderFactoryList realDecoders;
  // Both real lists must include a format named VP8.
  for (const auto& formats : {encoders.GetSupportedFormats(), realDecoders.GetSupportedFormats()}) {
    std::vector<std::string> names;
    for (const auto& f : formats)
      names.push_back(f.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "VP8"), names.end());
  }
  // Each format the real encoder list offers must yield an encoder; the format text is printed on
  // failure.
  for (const auto& format : encoders.GetSupportedFormats())
    EXPECT_TRUE(encoders.CreateVideoEncoder(format)) << format.ToString();
}

TEST(VideoCodecFactoryListsTest, UnknownNameGivesNoCodecAndALogLine) {
  // Captures log output, set up with warning severity, so the missing-codec lines can be searched;
  // the log text is printed when a check fails.
  corvane::testing::LogCapture log(rtc::LS_WARNING);
  VideoEncoderFactoryList encoders;
  VideoDecoderFactoryList decoders;
  EXPECT_FALSE(encoders.CreateVideoEncoder(webrtc::SdpVideoFormat("NOPE")));
  EXPECT_FALSE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat("")));
  EXPECT_TRUE(log.Contains("No video encoder for codec 'NOPE'")) << log.Text();
  // The name is quoted in the log line even when it is empty.
  EXPECT_TRUE(log.Contains("No video decoder for codec ''")) << log.Text();
}

TEST(VideoEncoderFactoryListTest, FirstListingFactoryDecidesByExactName) {
  std::vector<std::string> log;
  std::vector<std::unique_ptr<webrtc::VideoEncoderFactory>> factories;
  factories.push_back(std::make_unique<FakeEncoderFactory>(
      std::vector<std::string>{"H264"}, /*makes=*/false, &log));
  factories.push_back(std::make_unique<FakeEncoderFactory>(
      std::vector<std::string>{"VP8", "H264"}, /*makes=*/true, &log));
  // The first factory lists only H264 and makes nothing; the second lists VP8 and H264 and does
  // make encoders.
  VideoEncoderFactoryList list(std::move(factories));

  const webrtc::SdpVideoFormat h264("H264", {{"profile-level-id", "42e01f"}});
  // The first factory lists it and fails: its empty answer stands.
  EXPECT_FALSE(list.CreateVideoEncoder(h264));
  // Only the first factory was asked; the second, which could have made H264, never was.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "H264:" + h264.ToString());

  // VP8 is listed only by the second factory, so that factory is asked and adds a second log
  // entry. "h264" and "AV1X" match no listed name exactly, so no factory is asked and the log
  // stays at two entries.
  EXPECT_TRUE(list.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")));
  EXPECT_FALSE(list.CreateVideoEncoder(webrtc::SdpVideoFormat("h264")));
  EXPECT_FALSE(list.CreateVideoEncoder(webrtc::SdpVideoFormat("AV1X")));
  EXPECT_EQ(log.size(), 2u);
}

TEST(VideoCodecFactoryListsTest, RealFactoriesMakeWhatTheyList) {
  VideoEncoderFactoryList encoders;
  VideoDecoderFactoryList decoders;
  EXPECT_TRUE(encoders.CreateVideoEncoder(webrtc::SdpVideoFormat("VP8")));
  EXPECT_TRUE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat("VP8")));
  // Lowercase "vp8" does not match the listed "VP8", so no encoder is made.
  EXPECT_FALSE(encoders.CreateVideoEncoder(webrtc::SdpVideoFormat("vp8")));
  EXPECT_FALSE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat("h264")));
  EXPECT_FALSE(decoders.CreateVideoDecoder(webrtc::SdpVideoFormat("NOPE")));
  // H264 is checked only when CreateH264EncoderFactory returns a factory, since a build may have
  // none.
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
