/*
 * Tests the option layer: Optional's presence rules, each option record's Merge, the default
 * tables, validation of connection retries, building encryption settings from script numbers, and
 * the mapping of degradation preference numbers to WebRTC's enum. The merges shown follow one
 * rule: a field present in the source overwrites the target's, an absent one never clears it, and
 * presence rather than value decides, so a present zero or false still overwrites.
 */
#include "native/core/options.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "native/core/optional.h"
#include "native/core/webrtc_enums.h"
#include "tests/support/log_capture.h"

namespace corvane {
namespace {

TEST(OptionalTest, PresenceAndMergeRules) {
  Optional<int> absent;
  EXPECT_FALSE(absent);

  Optional<int> target = 7;
  target.Merge(absent);  // absent never clears
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, 7);

  target.Merge(Optional<int>(0));  // presence, not the value, decides
  EXPECT_EQ(*target, 0);

  // Merging two absent values leaves the target absent rather than default-constructing it.
  Optional<int> empty;
  empty.Merge(Optional<int>());
  EXPECT_FALSE(empty);
}

// Moving out of an Optional leaves the source absent, not holding an empty string, so a later
// Merge from it keeps the target's value; move assignment does the same.
TEST(OptionalTest, MovedFromIsAbsentAndMergesNothing) {
  Optional<std::string> source = std::string("key");
  Optional<std::string> moved(std::move(source));
  EXPECT_FALSE(source);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, "key");
  EXPECT_EQ(moved->size(), 3u);

  Optional<std::string> target = std::string("kept");
  target.Merge(source);
  EXPECT_EQ(*target, "kept");

  Optional<std::string> assigned;
  assigned = std::move(moved);
  EXPECT_FALSE(moved);
  EXPECT_EQ(*assigned, "key");
}

// Reading an absent value through * or -> is a fatal check whose death message contains has_.
TEST(OptionalDeathTest, ReadingAbsentValueIsFatal) {
  Optional<int> absent;
  EXPECT_DEATH((void)*absent, "has_");
  Optional<std::string> text;
  EXPECT_DEATH((void)text->size(), "has_");
}

TEST(OptionRecordsTest, VadMergeCopiesOnlyPresentFields) {
  int calls = 0;
  VadOptions target = kDefaultVadOptions;
  VadOptions source;
  source.levelCallback = [&](float, unsigned) { ++calls; };
  source.vadThreshold = -30.0f;
  source.vadAutoThreshold = 0;
  VadOptions::Merge(target, source);

  // levelCallback is an Optional holding a function: this checks that the copied function is
  // callable, not just present, and the call reaching calls proves the source's lambda was copied.
  ASSERT_TRUE(*target.levelCallback);
  (*target.levelCallback)(0.0f, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(*target.vadThreshold, -30.0f);
  EXPECT_EQ(*target.vadLeading, 10);  // untouched
  EXPECT_EQ(*target.vadTrailing, 40);
  EXPECT_EQ(*target.vadAutoThreshold, 0);
}

// Merging into a record without sub-records creates each sub-record the source has, holding only
// the source's present fields: vadLeading stays absent rather than taking its default of 10, and
// an empty PttOptions still creates ptt with active absent.
TEST(OptionRecordsTest, InputModeMergeCreatesMissingSubRecords) {
  InputModeOptions target;  // neither vad nor ptt
  InputModeOptions source;
  source.vad = VadOptions{.vadTrailing = 5};
  source.ptt = PttOptions{};  // present with nothing inside
  InputModeOptions::Merge(target, source);

  ASSERT_TRUE(target.vad);
  EXPECT_FALSE(target.vad->levelCallback);
  EXPECT_FALSE(target.vad->vadLeading);
  EXPECT_EQ(*target.vad->vadTrailing, 5);
  ASSERT_TRUE(target.ptt);
  EXPECT_FALSE(target.ptt->active);

  // An all-absent source changes nothing in a record that starts from the defaults.
  InputModeOptions kept = kDefaultInputModeOptions;
  InputModeOptions::Merge(kept, InputModeOptions{});
  EXPECT_EQ(*kept.vad->vadLeading, 10);
  EXPECT_FALSE(*kept.ptt->active);

  InputModeOptions press;
  press.ptt = PttOptions{.active = true};
  // Only active is present, so priority and pttReleaseDelay keep their defaults.
  InputModeOptions::Merge(kept, press);
  EXPECT_TRUE(*kept.ptt->active);
  EXPECT_FALSE(*kept.ptt->priority);
  EXPECT_EQ(*kept.ptt->pttReleaseDelay, 0u);
}

// dtx and width are the only present fields, so fec, packetLossRate and height keep their
// defaults; the spare group and priority attenuation merge the same way.
TEST(OptionRecordsTest, EncodingMergesKeepAbsentFields) {
  AudioEncodingOptions audio = kDefaultAudioEncodingOptions;
  AudioEncodingOptions::Merge(audio, AudioEncodingOptions{.dtx = true});
  EXPECT_FALSE(*audio.fec);
  EXPECT_TRUE(*audio.dtx);
  EXPECT_EQ(*audio.packetLossRate, 0.0);

  VideoEncodingOptions video = kDefaultVideoEncodingOptions;
  VideoEncodingOptions::Merge(video, VideoEncodingOptions{.width = 1280, .degradationPreference = 1});
  EXPECT_EQ(*video.width, 1280);
  EXPECT_EQ(*video.height, 480);
  EXPECT_EQ(*video.degradationPreference, 1);

  EncodingSpareGroup spare = kDefaultSpareGroup;
  EncodingOptions::MergeSpareGroup(spare, EncodingSpareGroup{.intValue = 3});
  EXPECT_EQ(*spare.valueA, 1.0f);
  EXPECT_EQ(*spare.intValue, 3);

  PrioritySpeakerOptions priority{.attenuation = kDefaultPriorityAttenuation};
  PrioritySpeakerOptions::Merge(priority, PrioritySpeakerOptions{});
  EXPECT_FLOAT_EQ(*priority.attenuation, 0.1f);
  PrioritySpeakerOptions::Merge(priority, PrioritySpeakerOptions{.attenuation = 0.5f});
  EXPECT_FLOAT_EQ(*priority.attenuation, 0.5f);
}

// Codec lists and chosen codecs merge as whole values: a present empty video list replaces the
// default one, and the new audio codec replaces the default entirely, so channels becomes 2
// instead of 1, while the absent videoCodec keeps VP8.
TEST(OptionRecordsTest, CodecMergeReplacesWholeFields) {
  CodecOptions codecs = kDefaultCodecOptions;
  CodecOptions source;
  source.videoCodecs = std::vector<VideoCodecDescription>{};  // present and empty
  source.audioCodec = AudioSendCodec{.payloadType = 111, .name = "opus", .channels = 2};
  CodecOptions::Merge(codecs, source);

  EXPECT_TRUE(codecs.videoCodecs->empty());
  EXPECT_EQ(codecs.videoCodec->name, "VP8");
  EXPECT_EQ(codecs.audioCodecs->size(), 1u);
  EXPECT_EQ(codecs.audioCodec->payloadType, 111);
  EXPECT_EQ(codecs.audioCodec->channels, 2);
}

TEST(OptionDefaultsTest, Table) {
  EXPECT_FALSE(*kDefaultAudioEncodingOptions.fec);
  EXPECT_FALSE(*kDefaultAudioEncodingOptions.dtx);
  EXPECT_EQ(*kDefaultAudioEncodingOptions.packetLossRate, 0.0);

  const auto& v = kDefaultVideoEncodingOptions;
  EXPECT_EQ(*v.bitRate, 2500000);
  EXPECT_EQ(*v.minBitRate, 400000);
  EXPECT_EQ(*v.maxBitRate, 2500000);
  EXPECT_EQ(*v.width, 640);
  EXPECT_EQ(*v.height, 480);
  EXPECT_EQ(*v.frameRate, 30);
  EXPECT_EQ(*v.degradationPreference, 4);

  EXPECT_EQ(*kDefaultSpareGroup.valueA, 1.0f);
  EXPECT_EQ(*kDefaultSpareGroup.valueB, 0.0f);
  EXPECT_EQ(*kDefaultSpareGroup.intValue, 0);

  const auto& vad = kDefaultVadOptions;
  ASSERT_TRUE(vad.levelCallback);  // present ...
  EXPECT_FALSE(*vad.levelCallback);  // ... but holds no function
  EXPECT_EQ(*vad.vadLeading, 10);
  EXPECT_EQ(*vad.vadTrailing, 40);
  EXPECT_EQ(*vad.vadThreshold, 0.0f);
  EXPECT_EQ(*vad.vadAutoThreshold, 0);

  EXPECT_FALSE(*kDefaultPttOptions.active);
  EXPECT_FALSE(*kDefaultPttOptions.priority);
  EXPECT_EQ(*kDefaultPttOptions.pttReleaseDelay, 0u);

  ASSERT_TRUE(kDefaultInputModeOptions.vad);
  ASSERT_TRUE(kDefaultInputModeOptions.ptt);
  EXPECT_EQ(*kDefaultInputModeOptions.vad->vadTrailing, 40);
  EXPECT_EQ(*kDefaultInputModeOptions.ptt->pttReleaseDelay, 0u);

  const auto& c = kDefaultCodecOptions;
  ASSERT_EQ(c.videoCodecs->size(), 1u);
  const VideoCodecDescription& vp8 = c.videoCodecs->front();
  EXPECT_EQ(vp8.payloadType, 101);
  EXPECT_EQ(vp8.rtxPayloadType, 102);
  EXPECT_EQ(vp8.name, "VP8");
  // The VP8 description's params hold one entry with an empty key and value, not an empty map.
  EXPECT_EQ(vp8.params, (std::map<std::string, std::string>{{"", ""}}));
  EXPECT_EQ(c.videoCodec->name, "VP8");
  EXPECT_EQ(c.videoCodec->params.size(), 1u);
  ASSERT_EQ(c.audioCodecs->size(), 1u);
  const AudioCodecDescription& opus = c.audioCodecs->front();
  EXPECT_EQ(opus.payloadType, 120);
  EXPECT_EQ(opus.name, "opus");
  EXPECT_EQ(opus.clockRate, 48000);
  EXPECT_EQ(opus.channels, 2);
  EXPECT_EQ(opus.params, (std::map<std::string, std::string>{{"stereo", "1"}}));
  EXPECT_EQ(c.audioCodec->payloadType, 120);
  EXPECT_EQ(c.audioCodec->name, "opus");
  // The send codec is mono although the opus description lists 2 channels with stereo set to 1.
  EXPECT_EQ(c.audioCodec->channels, 1);

  EXPECT_FLOAT_EQ(*kDefaultPriorityAttenuation, 0.1f);
}

// In these cases a retry setting is valid only with a positive base delay, a maximum no lower than
// the base and at least one attempt; each rejection logs ConfigureConnectionRetries error and
// accepted ones log no such line.
TEST(ConnectionRetriesTest, Validation) {
  struct Case {
    ConnectionRetries retries;
    bool valid;
  } cases[] = {
      {{1000, 3000, 3}, true},
      {{1, 1, 1}, true},
      {{0, 3000, 3}, false},     // zero gap: libuv would not repeat
      {{-5, 3000, 3}, false},
      {{1000, 999, 3}, false},   // maximum below base
      {{1000, 3000, 0}, false},  // no attempt
      {{1000, 3000, -1}, false},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each case's log check sees only its own lines.
    testing::LogCapture log;
    EXPECT_EQ(ValidateConnectionRetries(c.retries), c.valid)
        << c.retries.baseDelayMs << "/" << c.retries.maxDelayMs << "/" << c.retries.maxAttempts;
    EXPECT_EQ(log.Contains("ConfigureConnectionRetries error"), !c.valid);
  }
}

// Thirty-two numbers from 0 to 255 become key bytes in order: values i*8 put 8 at index 1, and
// index 31 is set to 255 to reach the top of the byte range.
TEST(EncryptionSettingsTest, AcceptsExactlyThirtyTwoBytes) {
  std::vector<double> values(32);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i * 8);
  values[31] = 255;
  Optional<EncryptionSettings> settings = MakeEncryptionSettings("xsalsa20_poly1305_lite", values);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->mode, "xsalsa20_poly1305_lite");
  ASSERT_EQ(settings->secretKey.size(), 32u);
  EXPECT_EQ(settings->secretKey[1], 8);
  EXPECT_EQ(settings->secretKey[31], 255);
}

TEST(EncryptionSettingsTest, RejectsWrongLengthWithKeyLengthText) {
  // Empty, one short and one long are each refused, and the log names the mode, the expected 32
  // and the received length, such as received 31 bytes.
  for (size_t length : {0u, 31u, 33u}) {
    testing::LogCapture log;
    std::vector<double> values(length, 7.0);
    EXPECT_FALSE(MakeEncryptionSettings("xsalsa20_poly1305_lite", values));
    EXPECT_TRUE(log.Contains("SetEncryptionSettings mode: xsalsa20_poly1305_lite error: expected 32 "
                             "byte key, received " +
                             std::to_string(length) + " bytes"))
        << log.Text();
  }
}

TEST(EncryptionSettingsTest, RejectsValuesThatAreNotBytesWithoutLoggingThem) {
  // Values above and below the byte range, fractional, too large for any integer, and NaN are all
  // refused, and the log names only the index.
  for (double bad : {256.0, -1.0, 1.5, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    testing::LogCapture log;
    std::vector<double> values(32, 77.0);
    values[5] = bad;
    EXPECT_FALSE(MakeEncryptionSettings("xsalsa20_poly1305", values)) << bad;
    EXPECT_TRUE(log.Contains("key value at index 5 is not a byte")) << log.Text();
    std::string text = log.Text();
    // Nothing after error: may contain 77, the value of every other key byte, so key material
    // stays out of the log.
    EXPECT_EQ(text.substr(text.find("error:")).find("77"), std::string::npos)
        << "key material in the log: " << text;
  }
}

// Numbers 1 to 4 pick the four preferences in order; 0 and anything out of range, such as 99, fall
// back to BALANCED.
TEST(WebRtcEnumsTest, DegradationPreferenceByName) {
  using webrtc::DegradationPreference;
  EXPECT_EQ(DegradationPreferenceToWebRtc(1), DegradationPreference::DISABLED);
  EXPECT_EQ(DegradationPreferenceToWebRtc(2), DegradationPreference::MAINTAIN_RESOLUTION);
  EXPECT_EQ(DegradationPreferenceToWebRtc(3), DegradationPreference::MAINTAIN_FRAMERATE);
  EXPECT_EQ(DegradationPreferenceToWebRtc(4), DegradationPreference::BALANCED);
  EXPECT_EQ(DegradationPreferenceToWebRtc(0), DegradationPreference::BALANCED);
  EXPECT_EQ(DegradationPreferenceToWebRtc(99), DegradationPreference::BALANCED);
}

}  // namespace
}  // namespace corvane
